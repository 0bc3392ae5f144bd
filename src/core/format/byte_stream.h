// Streams of bytes: what a decoder reads from (InputReader) and what it
// hands on (ByteSource). Neither knows of any format, so that the tar
// reader, the read-ahead and every decoder meet here and nowhere else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"

namespace kuv {

// Raw input, read in order: a file, or bytes in memory for tests and
// fuzzing.
class InputReader {
 public:
  virtual ~InputReader() = default;
  // Copies up to `cap` bytes into `buf`; 0 at the end of the input.
  virtual Result<size_t> read(uint8_t* buf, size_t cap) = 0;
  // Whether the reads may be made on another thread, ahead of what the
  // reader asked for: true where nothing else sees them happen.
  virtual bool readableAhead() const { return false; }
};

// Reads the file open at `fd` from its start, by position, so that several
// readers in turn can read one open file without disturbing each other;
// `fd` must stay open while the reader is used. `path` names the file in
// errors ("read PATH: REASON").
class FileReader : public InputReader {
 public:
  FileReader(const sys::Fd& fd, std::string path, uint64_t from = 0)
      : fd_(fd), path_(std::move(path)), offset_(from) {}
  Result<size_t> read(uint8_t* buf, size_t cap) override;
  bool readableAhead() const override { return true; }

 private:
  const sys::Fd& fd_;
  std::string path_;
  uint64_t offset_;
};

class MemoryReader : public InputReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> bytes) : rest_(bytes) {}
  Result<size_t> read(uint8_t* buf, size_t cap) override;

 private:
  std::span<const uint8_t> rest_;
};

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

  // How much of the underlying input (the package file's bytes, for a
  // decoder) has been used up so far, for a progress display; asked by
  // the thread that reads the stream. None by default.
  virtual uint64_t inputConsumed() const { return 0; }
  // Whether the source already works ahead of its reader on threads of its
  // own, so that another read-ahead in front of it would only add a copy.
  virtual bool readsAhead() const { return false; }
};

// A ByteSource over bytes in memory (tests and fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : all_(bytes), rest_(bytes) {}
  Result<std::span<const uint8_t>> next(size_t max) override;
  uint64_t inputConsumed() const override { return all_.size() - rest_.size(); }

 private:
  std::span<const uint8_t> all_;
  std::span<const uint8_t> rest_;
};

// Reads `source` to its end, discarding the data: success means the whole
// stream was sound.
Result<void> readToEnd(ByteSource& source);

}  // namespace kuv
