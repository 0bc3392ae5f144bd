#include "core/gzip_walk.h"

#include "core/sys_process.h"

namespace kuv {

using namespace gzipFormat;

void GzipWalk::feed(const uint8_t* p, size_t n) {
  while (n > 0 && phase_ != Phase::stopped) {
    if (phase_ == Phase::deflate) {
      size_t took = check_.feed(p, n);
      p += took;
      n -= took;
      at_ += took;
      if (check_.ended() && !endDeflate()) return;
      continue;
    }
    byte(*p++);
    --n;
    ++at_;
  }
}

// The stream ended: a refused header or damage stops the walk, a whole
// stream goes on with its trailer, the start of which the walk has taken.
bool GzipWalk::endDeflate() {
  if (!check_.complete()) {
    refused_ = deflateStart_ + check_.blockAt() / 8;
    phase_ = Phase::stopped;
    return false;
  }
  uint8_t spare[8];
  size_t n = check_.spare(spare);
  phase_ = Phase::skip;
  skip_ = 8;  // the trailer
  afterSkip_ = Phase::id1;
  for (size_t i = 0; i < n && phase_ != Phase::stopped; i++) byte(spare[i]);
  return phase_ != Phase::stopped;
}

// After the fixed part of a header and after each optional field, the
// current byte being the last of it: the next field the flags ask for, or
// the deflate stream from the next byte.
void GzipWalk::nextField() {
  if (flags_ & flagExtra) {
    flags_ &= ~flagExtra;
    phase_ = Phase::xlen1;
  } else if (flags_ & flagName) {
    flags_ &= ~flagName;
    phase_ = Phase::name;
  } else if (flags_ & flagComment) {
    flags_ &= ~flagComment;
    phase_ = Phase::comment;
  } else if (flags_ & flagHcrc) {
    flags_ &= ~flagHcrc;
    phase_ = Phase::skip;
    skip_ = 2;
    afterSkip_ = Phase::flags;
  } else {
    check_.reset();
    deflateStart_ = at_ + 1;
    phase_ = Phase::deflate;
  }
}

void GzipWalk::byte(uint8_t b) {
  switch (phase_) {
    case Phase::id1: phase_ = b == magic1 ? Phase::id2 : Phase::stopped; break;
    case Phase::id2: phase_ = b == magic2 ? Phase::method : Phase::stopped; break;
    case Phase::method: phase_ = b == methodDeflate ? Phase::flags : Phase::stopped; break;
    case Phase::flags:
      if (b & flagReserved) {
        phase_ = Phase::stopped;
        break;
      }
      flags_ = b;
      phase_ = Phase::skip;
      skip_ = 6;  // time, extra flags, system
      afterSkip_ = Phase::flags;
      break;
    case Phase::skip:
      if (--skip_ > 0) break;
      if (afterSkip_ == Phase::flags) {
        nextField();
      } else {
        phase_ = afterSkip_;
      }
      break;
    case Phase::xlen1:
      skip_ = b;
      phase_ = Phase::xlen2;
      break;
    case Phase::xlen2:
      skip_ |= size_t{b} << 8;
      afterSkip_ = Phase::flags;
      if (skip_ == 0) {
        nextField();
      } else {
        phase_ = Phase::skip;
      }
      break;
    case Phase::name:
    case Phase::comment:
      if (b == 0) nextField();
      break;
    case Phase::deflate:
    case Phase::stopped: break;
  }
}

ReadAhead::ReadAhead(InputReader& input, size_t chunkSize, GzipWalk& walk)
    : input_(input), chunkSize_(chunkSize), walk_(walk) {
  for (auto& chunk : chunks_) chunk.data.reset(new uint8_t[chunkSize]);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::start() {
  auto thread = sys::startThread([this] { work(); });
  if (thread) thread_ = std::move(*thread);
  return thread.ok();
}

const ReadAhead::Chunk& ReadAhead::next() {
  std::unique_lock lock(mutex_);
  if (holding_ && chunks_[head_].last()) return chunks_[head_];
  if (holding_) {
    holding_ = false;
    head_ = (head_ + 1) % chunkCount;
    --filled_;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return filled_ > 0; });
  holding_ = true;
  return chunks_[head_];
}

void ReadAhead::work() {
  for (size_t tail = 0;; tail = (tail + 1) % chunkCount) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || filled_ < chunkCount; });
      if (stop_) return;
    }
    // The chunk at `tail` is free: the reader neither holds it nor looks
    // at it before it is published.
    Chunk& chunk = chunks_[tail];
    auto got = input_.read(chunk.data.get(), chunkSize_);
    chunk.size = got ? *got : 0;
    chunk.error.reset();
    if (!got) chunk.error = got.error();
    walk_.feed(chunk.data.get(), chunk.size);
    chunk.refused = walk_.refusedAt();
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (chunk.last()) break;
  }
  // Ends only when told, as a thread that ended by itself would have to be
  // joined even where the process exits without destroying the reader.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_; });
}

}  // namespace kuv
