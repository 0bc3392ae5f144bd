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
#include "core/sys.h"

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
// removal reads them: a missing list (ENOENT) is empty, any other failure
// to open or read it is the file system's error. Lines end as
// FilesListReader ends them.
Result<std::vector<std::string>> readFilesList(const InstallRoot& root, std::string_view entryRel);
// The same lines one at a time, for lists too long to hold at once: the
// list is opened once and can be read again from its start (rewind()).
class FilesListStream {
 public:
  // A missing list (ENOENT) reads as empty; any other failure to open it
  // is the file system's error.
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
// The same for a change, which must not take a failed look for "not
// installed": nothing for an invalid name, a missing entry or `info`
// (ENOENT) or a record the parser refuses; any other failure to open or
// read it is the file system's error.
Result<std::optional<packageInfo>> lookUpPackage(const InstallRoot& root, std::string_view pkg);

}  // namespace kuv
