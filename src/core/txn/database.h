// The installed-package database: one directory of entries below the root.
//
//   installed/NAME/        the entry of package NAME
//   installed/NAME/files   installed paths, one a line, in descending byte order
//   installed/NAME/info    the package's record (record.h)
//
// A valid package name is one path element: not empty, no "/" or NUL,
// neither "." nor "..". An invalid name names no entry and is never looked
// up on disk. Queries change nothing; every path resolves inside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/format/record.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"
#include "core/txn/layout.h"

namespace kuv {

class Journal;
class EntryRecovery;

bool isValidPackageName(std::string_view pkg);
inline constexpr size_t maxFilesLine = 65535;

// What a stopped run's record says of the entry it changed.
struct StoppedEntryChange {
  long pid = 0;          // the run's process
  std::string name;      // the package (empty: none that is valid)
  bool install = false;  // an install or upgrade, not a removal
  // The staged entry's checksum (EntryChange::checksum); empty where an
  // older run recorded none, and then an entry in place stays.
  std::string checksum;
};

// The list `rel` (NAME/files) opened below the open database directory
// `dataDir`: nothing where readFilesListStrict finds no list, the error
// where it fails, and where the list is a link (not followed here).
Result<std::optional<sys::Fd>> openListAt(const sys::Fd& dataDir, const std::string& rel,
                                          const std::string& shown);
// A list read a line at a time (Database::openFilesListStrict), opened
// once and read again from its start after rewind().
class FilesListStream {
 public:
  // What readFilesListStrict reads as no list reads as empty; any other
  // failure to open it is the error.
  static Result<FilesListStream> open(const InstallRoot& root, std::string_view entryRel);
  // The next line, false past the last; a failure to read is the file
  // system's error. The line lasts until the next call.
  Result<bool> next(std::string_view& line);
  void rewind();
  const std::string& shown() const { return shown_; }

 private:
  sys::Fd fd_;
  std::string shown_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t offset_ = 0;  // of the file, where buf_ ends
  bool eof_ = false;     // the last read found the end of the file
  bool done_ = false;    // no more lines
  std::string long_;     // a line that the buffer's end cuts
};

// A list read a line at a time as the lenient queries read it, in memory
// that does not grow with the list.
class FilesListReader {
 public:
  // An invalid name, a missing entry or an unreadable list reads as empty.
  FilesListReader(const InstallRoot& root, std::string_view pkg);
  FilesListReader(const FilesListReader&) = delete;
  FilesListReader& operator=(const FilesListReader&) = delete;
  // The next line, or false at the end of the lines.
  bool next(std::string& line);

 private:
  // Reads the next block; false at the end of the file or on a read
  // error, which sets `failed`.
  bool refill(bool* failed);
  bool endList();

  std::string path_;
  sys::Fd fd_;
  char buf_[16384];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The owner of the entries below one root: where they lie, how they are
// read, and (database_entry.cc) how one is staged, deleted or recovered.
// The lenient lookups keep the documented queries' promise (a failure reads
// as "not there"); the Strict ones are for a change, which must never take a
// failing disk for a missing entry.
class Database {
 public:
  // `root` must outlive it.
  explicit Database(const InstallRoot& root) : root_(root) {}
  const InstallRoot& root() const { return root_; }

  // The database and the entry of `pkg` (valid): relative to the root,
  // where every path resolves, and as messages show them.
  static std::string dataDirRel();
  static std::string pkgDirRel(std::string_view pkg);
  std::string dataDir() const;
  std::string pkgDir(std::string_view pkg) const;
  // The `files` and `info` of the entry at `entry` (any spelling of it).
  static std::string filesOf(std::string_view entry);
  static std::string infoOf(std::string_view entry);

  // True when anything that stat can follow stands at the entry's path.
  bool isPackageInstalled(std::string_view pkg) const;
  // Only a missing entry is false; any other failure is the error.
  Result<bool> isPackageInstalledStrict(std::string_view pkg) const;

  // The parsed `info`, or nothing when it is missing, unreadable or refused.
  std::optional<packageInfo> getPackageInfo(std::string_view pkg) const;
  // Nothing for an invalid name, no regular `info`, one the user may not
  // read (EACCES), or a record the parser refuses; any other failure to
  // open or read it (EIO, ENOMEM, EMFILE, ...) is the error.
  Result<std::optional<packageInfo>> getPackageInfoStrict(std::string_view pkg) const;

  // The `files` lines in file order; empty for a missing entry or an
  // unreadable list, cut short at a read error or a line longer than
  // maxFilesLine.
  std::vector<std::string> getPackageFiles(std::string_view pkg) const;
  // The `files` lines of the entry `entryRel` as a change reads them. No
  // regular file there is no list: the list or entry missing, the entry a
  // plain file, a directory, FIFO or device in the list's place (never
  // waited for). Any failure to open or read an existing list is the
  // error. Lines end as FilesListReader ends them.
  Result<std::vector<std::string>> readFilesListStrict(std::string_view entryRel) const;
  // The same lines one at a time, for lists too long to hold at once.
  Result<FilesListStream> openFilesListStrict(std::string_view entryRel) const;

  // Every entry name in ascending byte order; empty when the database does
  // not exist; the error for any other failure.
  Result<std::vector<std::string>> getInstalledPackages() const;

  // Deletes the entry of `pkg` (valid) for a removal whose record is
  // `journal` (null when none could be written): moved under the parking
  // name first, then deleted there.
  Result<void> deleteEntry(std::string_view pkg, Journal* journal) const;
  // What a stopped run past its point of no return left of its entry change.
  Result<EntryRecovery> recoverEntry(const sys::Fd& pending,
                                     const StoppedEntryChange& change) const;

 private:
  const InstallRoot& root_;
};

}  // namespace kuv
