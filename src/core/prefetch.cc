/*
 * Reads a source ahead on a worker thread, through a ring of slots that the reader empties in the
 * same order. The worker fills a slot without the lock, then publishes it by raising filled_; the
 * reader takes it by lowering filled_ and setting holding_. An error or the end travels in the
 * last slot, behind its bytes.
 */
#include "core/prefetch.h"

#include <algorithm>

#include "core/sys.h"

namespace kuv {

namespace {

constexpr size_t slotCount = 8;
constexpr size_t slotSize = 256 * 1024;

}  // namespace

PrefetchSource::PrefetchSource(ByteSource& inner) : inner_(inner), slots_(slotCount) {
  for (auto& slot : slots_) slot.data.reset(new uint8_t[slotSize]);
  // Without the thread the reader reads `inner` itself: the same bytes,
  // only not ahead.
  if (auto worker = sys::startThread([this] { work(); })) {
    worker_ = std::move(*worker);
  } else {
    slots_.clear();
  }
}

PrefetchSource::~PrefetchSource() {
  if (!worker_.joinable()) return;
  {
    // Set under the mutex, so that the worker cannot miss it between its test and its sleep. It is
    // tested only between slots, so the join waits for a fill under way.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void PrefetchSource::work() {
  size_t tail = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The held slot counts too: seven filled and one held make eight, and the worker waits.
      changed_.wait(lock, [&] { return stop_ || filled_ + (holding_ ? 1 : 0) < slotCount; });
      if (stop_) return;
    }
    // The slot at `tail` is free: the reader is neither holding it nor will
    // it look at it before it is published.
    Slot& slot = slots_[tail];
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
  if (!worker_.joinable()) {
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
      // Reached only once the slot's bytes are handed out. The error is kept because the worker
      // has ended and no further slot will come.
      if (slot.error) {
        failed_ = slot.error;
        return *failed_;
      }
      if (slot.end) {
        ended_ = true;
        return std::span<const uint8_t>();
      }
      {
        // From here the worker may overwrite the slot, so a piece handed out earlier must not be
        // used after a later call.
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
