// The installed-package database: plain files below an install directory
// (the root each query is given), in its data directory (layout.h).
//
//   DATADIR/NAME/        pkgDir: the entry of package NAME
//   DATADIR/NAME/files   installed paths, one a line, in descending byte
//                        order
//   DATADIR/NAME/info    the package's record (record.h)
//
// A package name is valid when it is exactly one path element: not empty,
// no "/", neither "." nor "..". An invalid name names no entry, and no query
// looks at the disk for it. The queries never change anything on disk, and
// resolve every path inside the root (install_root.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/install_root.h"
#include "core/layout.h"
#include "core/record.h"
#include "core/sys_fd.h"

namespace kuv {

bool isValidPackageName(std::string_view pkg);

// dataDir below `root`, as messages show it.
std::string dataDir(const InstallRoot& root);
// The entry directory of `pkg` (which must be valid) below `root`.
std::string pkgDir(const InstallRoot& root, std::string_view pkg);

// True when anything that stat can follow exists at the entry's path.
bool isPackageInstalled(const InstallRoot& root, std::string_view pkg);
// The same question for a change, which must not take a failed look for
// "not installed": only a missing entry (ENOENT) is false, any other
// failure is the file system's error.
Result<bool> packageInstalled(const InstallRoot& root, std::string_view pkg);

// Every entry name of dataDir in ascending byte order; an empty list when
// dataDir does not exist; the file system's error for any other failure.
Result<std::vector<std::string>> getInstalledPackages(const InstallRoot& root);

// The entry's `files` lines in file order; an empty list for a missing entry
// or an unreadable list. Reading stops silently at a read error or at the
// first line longer than maxFilesLine bytes.
std::vector<std::string> getPackageFiles(const InstallRoot& root, std::string_view pkg);
inline constexpr size_t maxFilesLine = 65535;

// The `files` lines of the entry `entryRel` (relative to `root`) as the
// removal reads them. No regular file there is no list, and empty: the
// list or the entry missing, the entry a plain file, a directory, FIFO or
// device in the list's place (never waited for). Any failure to open or
// read an existing list (EIO, EACCES, EMFILE, ...) is the file system's
// error. Lines end as FilesListReader ends them.
Result<std::vector<std::string>> readFilesList(const InstallRoot& root, std::string_view entryRel);
// The same list `rel` (NAME/files) opened below the data directory
// `dataDir`: nothing when readFilesList would find no list, the error when
// it would fail, and when the list is a link (not followed here).
Result<std::optional<sys::Fd>> openListAt(const sys::Fd& dataDir, const std::string& rel,
                                          const std::string& shown);
// The same lines one at a time, for lists too long to hold at once: the
// list is opened once and can be read again from its start (rewind()).
class FilesListStream {
 public:
  // What readFilesList reads as no list reads as empty; any other failure
  // to open it is the file system's error.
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

// The entry of `pkg` (valid) relative to the root.
std::string entryRelOf(std::string_view pkg);

// The same lines one at a time, in memory that does not grow with the
// list: for walking a list of any length.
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

// The entry's parsed `info`, or nothing when it is missing, unreadable or
// refused by the parser.
std::optional<packageInfo> getPackageInfo(const InstallRoot& root, std::string_view pkg);
// The same for a change, and for a command, which must not take a failure
// of the system for "not installed": nothing for an invalid name, no
// regular `info` there (as for readFilesList), one the user may not read
// (EACCES), or a record the parser refuses; any other failure to open or
// read it (EIO, ENOMEM, EMFILE, ...) is the file system's error.
Result<std::optional<packageInfo>> lookUpPackage(const InstallRoot& root, std::string_view pkg);

}  // namespace kuv
