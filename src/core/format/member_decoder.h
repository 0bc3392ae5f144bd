// The deflate decoder under the gzip readers, chosen in this one place:
// ISA-L's igzip (two to three times faster than zlib) in the usual build,
// zlib's inflate in the static build, since no static ISA-L is packaged.
// The gzip container around a member is parsed by the readers
// (gzip_reader.cc); a decoder takes one member's deflate stream and its
// 8-byte trailer (CRC-32 and length of the data, little-endian) and checks
// the trailer. Either refuses what zlib refuses: ISA-L's checks each
// block's header as zlib would before ISA-L reads it (deflate_check.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kuv {

// The CRC-32 of gzip (reflected, polynomial 0xedb88320) of `n` bytes at
// `data`, continuing `crc` (0 to begin).
uint32_t gzipCrc32(uint32_t crc, const uint8_t* data, size_t n);

// One member at a time: reset() before each. Memory that cannot be had
// throws std::bad_alloc, as `new` does.
class MemberDecoder {
 public:
  enum class Status {
    ok,                // went as far as input and room allowed, or finished
    checksumMismatch,  // the trailer holds another CRC-32 or length
    invalid,           // the deflate data are damaged, or a block header
                       // refused (nothing of that block comes out)
  };

  MemberDecoder();
  ~MemberDecoder();
  MemberDecoder(const MemberDecoder&) = delete;
  MemberDecoder& operator=(const MemberDecoder&) = delete;

  void reset();

  // Decodes from [nextIn, nextIn + availIn) into [nextOut, nextOut +
  // availOut), advancing all four as it goes; the input is taken no
  // further than the end of the member's trailer.
  Status step();
  // The member's trailer has been read and matched.
  bool finished() const;
  // The CRC-32 of the data decoded so far in this member.
  uint32_t crc() const;

  const uint8_t* nextIn = nullptr;
  uint32_t availIn = 0;
  uint8_t* nextOut = nullptr;
  uint32_t availOut = 0;

  // Which decoder this binary carries ("isa-l" or "zlib"), for the
  // benchmark's report.
  static const char* name();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kuv
