// The gzip member header's fields, and reading a file ahead on a thread of
// its own, so that the inflating thread never waits for a read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/error.h"
#include "core/format/byte_stream.h"

namespace kuv {

// The gzip member header (RFC 1952), as far as both readers of it need.
namespace gzipFormat {
inline constexpr uint8_t magic1 = 0x1f;
inline constexpr uint8_t magic2 = 0x8b;
inline constexpr uint8_t methodDeflate = 8;
inline constexpr uint8_t flagHcrc = 0x02;
inline constexpr uint8_t flagExtra = 0x04;
inline constexpr uint8_t flagName = 0x08;
inline constexpr uint8_t flagComment = 0x10;
inline constexpr uint8_t flagReserved = 0xe0;
}  // namespace gzipFormat

// Reads `input` ahead on a thread of its own, in chunks of `chunkSize`
// bytes. Chunks come out in order; at most two are read ahead.
class ReadAhead {
 public:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::optional<Error> error;  // instead of data
    bool last() const { return error || size == 0; }
  };
  ReadAhead(InputReader& input, size_t chunkSize);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Whether the thread started; without it, nothing is read.
  bool start();
  // The next chunk, valid until the next call, which gives it back; the
  // last one (an error or the end) again and again.
  const Chunk& next();

 private:
  static constexpr size_t chunkCount = 3;
  void work();

  InputReader& input_;
  const size_t chunkSize_;
  Chunk chunks_[chunkCount];
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;  // published and not given back, the held one included
  size_t head_ = 0;
  bool holding_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kuv
