#include "core/format/prefetch.h"

#include <algorithm>

#include "core/sys/sys_process.h"

namespace kuv {

namespace {

constexpr size_t slotCount = 8;
constexpr size_t slotSize = 256 * 1024;

}  // namespace

PrefetchSource::PrefetchSource(ByteSource& inner) : inner_(inner), slots_(slotCount) {}

PrefetchSource::~PrefetchSource() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

// Reads `inner` into the slot until it is full, the stream ends or fails.
void PrefetchSource::fill(Slot& slot) {
  if (!slot.data) slot.data.reset(new uint8_t[slotSize]);
  slot.size = 0;
  slot.error.reset();
  slot.end = false;
  while (slot.size < slotSize) {
    auto got = inner_.readInto(slot.data.get() + slot.size, slotSize - slot.size);
    consumed_.store(inner_.inputConsumed(), std::memory_order_relaxed);
    if (!got) {
      slot.error = got.error();
      break;
    }
    if (*got == 0) {
      slot.end = true;
      break;
    }
    slot.size += *got;
  }
}

// The first slot, here; a worker for the rest only when there is more.
void PrefetchSource::begin() {
  begun_ = true;
  fill(slots_[0]);
  filled_ = 1;
  if (slots_[0].error || slots_[0].end) return;
  for (auto& slot : slots_)
    if (!slot.data) slot.data.reset(new uint8_t[slotSize]);
  // Without the thread the reader reads `inner` itself once the first slot
  // is used up: the same bytes, only not ahead.
  if (auto worker = sys::startThread([this] { work(1); })) worker_ = std::move(*worker);
}

void PrefetchSource::work(size_t tail) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || filled_ + (holding_ ? 1 : 0) < slotCount; });
      if (stop_) return;
    }
    // The slot at `tail` is free: the reader is neither holding it nor will
    // it look at it before it is published.
    Slot& slot = slots_[tail];
    fill(slot);
    bool last = slot.error || slot.end;
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (last) return;
    tail = (tail + 1) % slotCount;
  }
}

Result<std::span<const uint8_t>> PrefetchSource::next(size_t max) {
  if (!begun_) begin();
  if (direct_) {
    auto piece = inner_.next(max);
    consumed_.store(inner_.inputConsumed(), std::memory_order_relaxed);
    return piece;
  }
  if (failed_) return *failed_;
  if (ended_) return std::span<const uint8_t>();
  for (;;) {
    if (holding_) {
      Slot& slot = slots_[head_];
      if (offset_ < slot.size) {
        size_t n = std::min(max, slot.size - offset_);
        std::span<const uint8_t> piece(slot.data.get() + offset_, n);
        offset_ += n;
        return piece;
      }
      if (slot.error) {
        failed_ = slot.error;
        return *failed_;
      }
      if (slot.end) {
        ended_ = true;
        return std::span<const uint8_t>();
      }
      if (!worker_.joinable()) {
        direct_ = true;
        slots_.clear();
        return next(max);
      }
      {
        std::lock_guard lock(mutex_);
        holding_ = false;
        head_ = (head_ + 1) % slotCount;
      }
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > 0; });
    --filled_;
    holding_ = true;
    offset_ = 0;
  }
}

}  // namespace kuv
