// Streaming gzip (RFC 1952) decompression on ISA-L's inflate.
//
// A gzip file is one or more members, one after another; each is a header,
// a deflate stream and an 8-byte trailer holding the CRC-32 and the length
// (mod 2^32) of the member's data. The reader delivers the data of all
// members as one stream, in pieces that point into its own output buffer,
// so that callers can write them out without another copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/sys.h"

namespace kuv {

// A stream of bytes handed out in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece of the stream, at most `max` bytes, valid until the next
  // call; an empty piece at the regular end of the stream; an error when
  // the stream is damaged or cannot be read. After an error, every later
  // call returns an error too.
  virtual Result<std::span<const uint8_t>> next(size_t max) = 0;

  // As next(), but copies the piece into `buf` (at most `cap` bytes, cap >
  // 0) and returns its size; 0 at the end. Sources that produce their bytes
  // can write them there directly.
  virtual Result<size_t> readInto(uint8_t* buf, size_t cap);
};

// A ByteSource over bytes in memory (tests and fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : rest_(bytes) {}
  Result<std::span<const uint8_t>> next(size_t max) override;

 private:
  std::span<const uint8_t> rest_;
};

class GzipReader : public ByteSource {
 public:
  // Starts decompressing the gzip data read from `fd`, which must stay open
  // while the reader is used; reads and checks the first member's header at
  // once. `path` names the file in error messages ("gzip PATH: REASON", the
  // reasons being "unexpected end of file", "not in gzip format", "unknown
  // compression method", "unsupported header flags", "header checksum
  // mismatch", "invalid compressed data", "checksum mismatch", "length
  // mismatch" and "trailing garbage after compressed data"); a failing read
  // gives the system's error ("read PATH: REASON"). Zero bytes after the
  // last member are padding, not damage.
  static Result<std::unique_ptr<GzipReader>> start(const sys::Fd& fd, std::string path);

  // As ByteSource::next (`max` > 0). Damage is reported only when a caller asks for
  // bytes beyond those already delivered: a bad trailer comes as the error
  // of the call after the member's last data.
  Result<std::span<const uint8_t>> next(size_t max) override;
  // Inflates straight into `buf`, with the same errors at the same points.
  Result<size_t> readInto(uint8_t* buf, size_t cap) override;

  // Reads the rest of the stream, discarding its data, and checks every
  // remaining member's trailer; success means the whole file was sound.
  Result<void> finish();

  // Compressed bytes consumed so far (for progress display).
  uint64_t compressedBytesRead() const;

  ~GzipReader() override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kuv
