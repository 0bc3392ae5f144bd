// A small, strict reader of tar archives: ustar, pax and GNU forms.
//
// It yields each member's header in archive order (full name after pax
// "path" and GNU "L" long-name records are merged, the raw type flag, mode
// and size), then the member's data on request. An old-style member whose
// type flag is NUL is delivered as a regular file ('0'), or as a directory
// ('5') when its name ends with "/". Hard and symbolic links, devices,
// directories and FIFOs ('1' to '6') carry no data: a hard link's or a
// directory's size field is ignored, a symbolic link, device or FIFO
// whose size field is not 0 is refused; every other type, known or not,
// carries as many bytes as its size. Unread data is passed over when the next header is asked for.
// Sizes and record lengths are checked against fixed bounds, so no input
// can make it allocate without limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.h"
#include "core/format/byte_stream.h"

namespace kuv {

struct TarMember {
  std::string name;
  char typeFlag = '0';
  uint32_t mode = 0;  // the header's mode field, all of its bits
  uint64_t size = 0;  // bytes of data that follow
  // A GNU sparse file described by pax records: its data is the stored
  // pieces (after the map, in the newer form), not the file's contents.
  bool sparse = false;
};

class TarReader {
 public:
  // Reads from `source`; `path` names the archive in error messages
  // ("tar PATH: REASON").
  TarReader(ByteSource& source, std::string path);

  // The next member's header; nothing at the regular end of the archive
  // (two zero blocks, or the end of the input at a header boundary, also
  // right after one zero block); an error ("tar PATH: REASON", with "at
  // offset N" naming the header where one is to blame) for a damaged header
  // or a truncated archive, the source's own error unchanged. Refused: bad
  // checksums, unknown magic, malformed numbers or pax records, sizes
  // beyond 2^63 - 1, long-name and pax records over 1 MiB, extension
  // records with no member after them, a zero block followed by a header,
  // and what readers disagree on ("data for a member that carries none:
  // NAME"): a pax size (or, in an archive with pax headers, a hard link's
  // size) for a member that carries no data, the header's size of a
  // symbolic link, device or FIFO or of a file named "NAME/"; a volume
  // label with data; and a pax global header that sets a path, link path
  // or size for every later member ("pax global header that sets KEY").
  // After an error, every later call returns it again.
  Result<std::optional<TarMember>> next();

  // The next piece of the current member's data, at most `max` bytes,
  // valid until the next call; an empty piece at the end of the member's
  // data; an error when the archive ends early or the source fails.
  Result<std::span<const uint8_t>> readData(size_t max = SIZE_MAX);

 private:
  Result<std::optional<TarMember>> readMember();
  Result<bool> readBlock(uint8_t* block);
  Result<void> skip(uint64_t n);
  Result<std::string> readRecord(uint64_t size, uint64_t at, const char* tooLarge);
  Error fail(const std::string& reason) const;
  Error failAt(const std::string& reason, uint64_t at) const;

  ByteSource& source_;
  std::string path_;
  uint64_t dataLeft_ = 0;  // of the current member
  uint64_t padLeft_ = 0;   // to its 512-byte boundary
  uint64_t offset_ = 0;    // of the stream, for messages
  bool paxSeen_ = false;   // any pax header so far
  bool ended_ = false;
  std::optional<Error> failed_;  // repeated by every later call
};

}  // namespace kuv
