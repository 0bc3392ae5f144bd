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

#include "core/base/error.h"
#include "core/format/byte_stream.h"
#include "core/sys/sys_fd.h"

namespace kuv {

class GzipReader : public ByteSource {
 public:
  // Starts decompressing the gzip data that `input` yields; reads and
  // checks the first member's header at once. `path` names the file in
  // error messages ("gzip PATH: REASON", the reasons being "unexpected end
  // of file", "not in gzip format", "unknown compression method",
  // "unsupported header flags", "header checksum mismatch", "invalid
  // compressed data", "checksum mismatch", "length mismatch" and "trailing
  // garbage after compressed data"); a failing read gives the input's own
  // error unchanged. Zero bytes after the last member are padding, not
  // damage.
  static Result<std::unique_ptr<GzipReader>> start(std::unique_ptr<InputReader> input,
                                                   std::string path);
  // The same over the file open at `fd` (read from its start), which must
  // stay open while the reader is used.
  static Result<std::unique_ptr<GzipReader>> start(const sys::Fd& fd, std::string path);

  // As ByteSource::next (`max` > 0). Damage is reported only when a caller
  // asks for bytes beyond those already delivered: a bad trailer comes as
  // the error of the call after the member's last data.
  Result<std::span<const uint8_t>> next(size_t max) override;
  // Inflates straight into `buf`, with the same errors at the same points.
  Result<size_t> readInto(uint8_t* buf, size_t cap) override;

  // Compressed bytes consumed so far.
  uint64_t inputConsumed() const override;

  ~GzipReader() override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kuv
