// A package file, opened once. Everything kuv reads of a package (first
// its record, to show and ask about, then the whole archive, to install)
// comes from this one open file, so that renaming another file over the
// path meanwhile changes nothing, and writing into the file itself is
// found out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/format/byte_stream.h"
#include "core/format/record.h"
#include "core/format/tar_reader.h"
#include "core/sys/sys_fd.h"

namespace kuv {

class PackageFile {
 public:
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return status_.size; }
  // Whether it can be read again from its start without keeping its bytes
  // (a regular file, not a pipe).
  bool readableByPosition() const { return byPosition_; }

  // The archive inside, decoded, from its first byte; each call starts
  // afresh. This is where the file's format is told apart, and the one
  // place a further format or decoder would go. A file that cannot be read
  // by position (a pipe) is read once: what a pass reads of it is kept for
  // the passes after it. `again`: another pass follows, so what it reads
  // is kept, up to maxReplay bytes, past which it fails. `last`: nothing
  // is kept. `single`: meant to be the only pass, but should it fail
  // early another may be wanted; what it reads is kept while it fits
  // within maxReplay bytes and let go, without failing, once it does not.
  enum class Pass { again, last, single };
  Result<std::unique_ptr<ByteSource>> archive(Pass pass = Pass::again);
  // Whether another pass from the start can still be had: always, but for
  // a pipe whose start a `single` pass has let go.
  bool canReadAgain() const { return byPosition_ || replayWhole_; }
  // Says that no pass will follow the one under way after all: a `single`
  // pass of a pipe stops keeping what it reads, and lets go of what it
  // kept, at its next read. Safe to call from another thread than the one
  // that reads.
  void noPassAfterThis() { passAfterThis_.store(false); }

  // "package PATH changed after it was read" when the file has been written
  // to since it was opened: its size, its modification time or its change
  // time moved. A change time that moved with the link count is not
  // counted: another file renamed over the path (this one losing its name)
  // changes no byte. Renaming this file itself, or changing its mode or
  // owner, counts as a change.
  Result<void> checkUnchanged() const;

 private:
  friend Result<std::unique_ptr<PackageFile>> openPackage(const std::string& path);
  PackageFile(std::string path, sys::Fd fd, sys::FileStatus status, bool byPosition)
      : path_(std::move(path)), fd_(std::move(fd)), status_(status), byPosition_(byPosition) {}
  class PipeReader;

  std::string path_;
  sys::Fd fd_;
  sys::FileStatus status_;
  bool byPosition_;
  // Of a pipe: its bytes read so far, for the next pass, while whole.
  std::string replay_;
  bool replayWhole_ = true;
  std::atomic<bool> passAfterThis_{true};
};

inline constexpr size_t maxReplay = size_t{8} << 20;

// Opens the package file at `path`: its stat error when it does not exist,
// else the open's.
Result<std::unique_ptr<PackageFile>> openPackage(const std::string& path);

// "package PATH changed after it was read".
Error packageChangedError(const std::string& path);
// The refusal of a package whose pkg.info members hold different records.
Error twoRecordsError(const std::string& path);

// The largest pkg.info accepted: a record is a few short lines, and its
// text is held in memory whole.
inline constexpr uint64_t maxRecordSize = uint64_t{1} << 20;

// The record in the pkg.info member whose header `tar` has just delivered
// (`member`), of the package at `path`. A pkg.info larger than
// maxRecordSize is refused unread. A damaged member ends the text where
// the damage starts; the archive itself is checked again when the next
// header is read.
Result<packageInfo> readRecordMember(TarReader& tar, const TarMember& member,
                                     const std::string& path);

}  // namespace kuv
