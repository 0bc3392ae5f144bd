// Reading ahead on a second thread, so that inflating a package overlaps
// with writing its files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format/byte_stream.h"

namespace kuv {

// A ByteSource that hands out what `inner` yields, in the same order and
// with the same errors at the same points, while a worker thread fills a
// small ring of buffers ahead of the reader. Memory is bounded by the ring.
// The first buffer is filled on the reader's thread, at its first call:
// a stream that ends within it (a small package) costs no thread and one
// buffer. After that `inner` is used only by the worker until destruction;
// when the system will not start the worker, the reader reads `inner`
// itself.
class PrefetchSource : public ByteSource {
 public:
  explicit PrefetchSource(ByteSource& inner);
  ~PrefetchSource() override;
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;

  Result<std::span<const uint8_t>> next(size_t max) override;
  // What `inner` had consumed after the worker's last read of it.
  uint64_t inputConsumed() const override { return consumed_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::optional<Error> error;  // after the data
    bool end = false;            // after the data
  };
  void begin();
  void fill(Slot& slot);
  void work(size_t tail);

  ByteSource& inner_;
  std::atomic<uint64_t> consumed_{0};
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;     // slots ready for the reader
  size_t head_ = 0;       // the reader's slot
  size_t offset_ = 0;     // within it
  bool holding_ = false;  // the reader still uses slot head_
  bool stop_ = false;
  std::optional<Error> failed_;
  bool ended_ = false;
  bool begun_ = false;
  bool direct_ = false;  // past the first buffer without a worker
  std::thread worker_;
};

}  // namespace kuv
