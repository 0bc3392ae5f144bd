#include "core/format/gzip_walk.h"

#include "core/sys/sys_process.h"

namespace kuv {

ReadAhead::ReadAhead(InputReader& input, size_t chunkSize) : input_(input), chunkSize_(chunkSize) {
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
