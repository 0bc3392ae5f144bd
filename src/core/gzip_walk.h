// Finding, ahead of the inflater, the deflate block headers of a gzip file
// that zlib refuses (deflate_check.h), member after member as the file's
// bytes are read; and reading a file ahead on a thread that walks it
// there, so that the walk costs the inflating thread nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/byte_stream.h"
#include "core/deflate_check.h"
#include "core/error.h"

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

// Follows the members of a gzip file as its bytes come, walking each one's
// deflate stream. It stops at the first header refused, at damage that the
// walk cannot pass (which zlib refuses too: the block it lies in counts as
// refused), and at anything it does not take for a member (padding,
// garbage, a bad header), which the reader reports itself when it gets
// there.
class GzipWalk {
 public:
  // Takes the file's next `n` bytes.
  void feed(const uint8_t* p, size_t n);
  // The file offset of the byte that the first block refused begins in;
  // nothing while none was.
  std::optional<uint64_t> refusedAt() const { return refused_; }

 private:
  enum class Phase { id1, id2, method, flags, skip, xlen1, xlen2, name, comment, deflate, stopped };
  bool endDeflate();
  void nextField();
  void byte(uint8_t b);

  Phase phase_ = Phase::id1;
  uint8_t flags_ = 0;  // the fields still to come
  size_t skip_ = 0;
  // What follows the bytes skipped; `flags` stands for the next field.
  Phase afterSkip_ = Phase::id1;
  uint64_t at_ = 0;  // the file offset of the byte being looked at
  uint64_t deflateStart_ = 0;
  DeflateCheck check_;
  std::optional<uint64_t> refused_;
};

// Reads `input` ahead on a thread of its own, in chunks of `chunkSize`
// bytes, and walks them there with `walk`, which goes on from whatever
// it was fed before (the start of the file, read by the caller) and is
// the thread's until the ReadAhead is destroyed. Chunks come out in
// order, each with what the walk had found by its end; at most two are
// read ahead.
class ReadAhead {
 public:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::optional<Error> error;  // instead of data
    std::optional<uint64_t> refused;
    bool last() const { return error || size == 0; }
  };
  ReadAhead(InputReader& input, size_t chunkSize, GzipWalk& walk);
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
  GzipWalk& walk_;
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
