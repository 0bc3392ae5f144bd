// Inflating a gzip file on several threads, when it is laid out for it.
//
// One deflate stream can only be inflated from its start, but a gzip file
// may hold many members, each starting afresh. Packages made by kuv-gzip
// are cut into members of at most `maxMemberData` bytes of data, and every
// member's header carries an extra field (FEXTRA) with one subfield of our
// own: ID "KP", 4 bytes long, holding the whole member's size in bytes
// (header, deflate data and trailer), little-endian. Readers that do not
// know the subfield skip it, as RFC 1952 asks, and see one ordinary file.
//
// Knowing where every member starts, a reader can hand members to worker
// threads and put their data back in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/error.h"
#include "core/format/gzip_reader.h"
#include "core/sys/sys_fd.h"

namespace kuv {

namespace members {

inline constexpr uint8_t subfieldId1 = 'K';
inline constexpr uint8_t subfieldId2 = 'P';
inline constexpr uint16_t subfieldLength = 4;
// The data one member holds when the writer cuts it.
inline constexpr uint32_t memberData = 1u << 20;
// The most a reader trusts a member to hold: whatever the file says, this
// bounds the memory each member in flight may take.
inline constexpr uint32_t maxMemberData = 4u << 20;
// The most members a reader keeps track of (16 bytes each): 64 GiB of
// data as the writer cuts it. A file of more, or of a hostile number of
// tiny members, is read sequentially.
inline constexpr size_t maxMembers = size_t{1} << 16;

}  // namespace members

// A ByteSource over such a file: the same bytes, and the same errors at the
// same points, as GzipReader would give for it, inflated ahead on worker
// threads in a bounded window of members, which the workers take in
// batches of about one full member's data (so that many tiny members cost
// no more than reading them in one stream).
//
// Nothing in the file is trusted before it is checked: open() walks from
// header to header first, and only a file whose every member carries the
// subfield, whose headers are sound and whose sizes add up exactly to the
// file's size is taken. Each member's data is handed out only after its
// CRC-32 and length have been checked and its deflate stream was found to
// end exactly at its trailer. A member that fails (damage, a file that
// changed under us, a read error) ends the parallel reading: from that
// member's start a GzipReader takes over, so that what follows, including
// the error, is what reading the file from its start would have given.
class MemberInflater : public ByteSource {
 public:
  // A reader for the file open at `fd` (which must stay open while it is
  // used), or null when the file is not laid out this way, cannot be read
  // this way, this process runs on one processor or no worker thread could
  // be started: then read it with GzipReader, which reports any damage in
  // it. `workers` 0 sizes the pool from the processor count, and leaves a
  // file of at most `smallFile` bytes to GzipReader as well: inflating a
  // few KiB on the caller's thread costs less than starting the workers.
  // `path` names the file in messages, as for GzipReader.
  static std::unique_ptr<MemberInflater> open(const sys::Fd& fd, std::string path,
                                              unsigned workers = 0);
  static constexpr uint64_t smallFile = uint64_t{64} << 10;

  ~MemberInflater() override;
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // As ByteSource::next (`max` > 0). Pieces point into the member's own
  // buffer, valid until the next call.
  Result<std::span<const uint8_t>> next(size_t max) override;

  // Compressed bytes handed out so far, as data (for progress display);
  // called from the reading thread.
  uint64_t compressedBytesRead() const;
  uint64_t inputConsumed() const override { return compressedBytesRead(); }
  bool readsAhead() const override { return true; }

  struct State;

 private:
  explicit MemberInflater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kuv
