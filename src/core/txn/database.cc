#include "core/txn/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"
#include "core/txn/install_root.h"

namespace kuv {

// A NUL byte would end every path made from the name before its end.
bool isValidPackageName(std::string_view pkg) {
  return !pkg.empty() && pkg != "." && pkg != ".." &&
         pkg.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string Database::dataDirRel() { return dataDirOf("/"); }
std::string Database::pkgDirRel(std::string_view pkg) { return joinPath(dataDirRel(), pkg); }
std::string Database::filesOf(std::string_view entryRel) { return joinPath(entryRel, "files"); }
std::string Database::infoOf(std::string_view entryRel) { return joinPath(entryRel, "info"); }
std::string Database::dataDir() const { return dataDirOf(root_.dir()); }
std::string Database::pkgDir(std::string_view pkg) const { return joinPath(dataDir(), pkg); }

bool Database::isPackageInstalled(std::string_view pkg) const {
  if (!isValidPackageName(pkg)) return false;
  return root_.open(pkgDirRel(pkg), sys::OpenAs::handle, sys::Follow::yes).ok();
}

Result<bool> Database::isPackageInstalledStrict(std::string_view pkg) const {
  if (!isValidPackageName(pkg)) return false;
  auto entry = root_.open(pkgDirRel(pkg), sys::OpenAs::handle, sys::Follow::yes);
  if (entry) return true;
  if (entry.error().isNotFound()) return false;
  return entry.error();
}

namespace {

// What makes a file of an entry no file at all rather than a failure to
// read one: nothing there, the entry (or a directory above it) not a
// directory, a link loop, no device behind the name.
bool isShapeError(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO || err == ENODEV;
}
bool isDenied(int err) { return err == EACCES || err == EPERM; }

enum class Denied { isError, isAbsent };

// What `opened` (a file of an entry, opened as sys::OpenAs::read opens,
// never waiting) is for its reader: nothing when no regular file stands
// there, and when `denied` says so nothing for one the user may not read;
// the error of any other failure. `handle` opens it as a handle only, to
// tell a FIFO the user may not open from a list that cannot be read.
Result<std::optional<sys::Fd>> regularFile(Result<sys::Fd> opened, Denied denied,
                                           const std::function<Result<sys::Fd>()>& handle,
                                           const std::string& shown) {
  if (!opened) {
    const int err = opened.error().sysErrno();
    if (isShapeError(err) || (isDenied(err) && denied == Denied::isAbsent))
      return std::optional<sys::Fd>();
    if (isDenied(err)) {
      if (auto fd = handle()) {
        auto st = sys::fstat(*fd, shown);
        if (st && !st->isRegular()) return std::optional<sys::Fd>();
      }
    }
    return opened.error();
  }
  KUV_TRY_ASSIGN(auto st, sys::fstat(*opened, shown));
  if (!st.isRegular()) return std::optional<sys::Fd>();
  return std::optional<sys::Fd>(std::move(*opened));
}

Result<std::optional<sys::Fd>> openEntryFile(const InstallRoot& root, const std::string& rel,
                                             Denied denied) {
  return regularFile(
      root.open(rel, sys::OpenAs::read, sys::Follow::yes), denied,
      [&] { return root.open(rel, sys::OpenAs::handle, sys::Follow::yes); }, root.shown(rel));
}

}  // namespace

Result<std::optional<sys::Fd>> openListAt(const sys::Fd& dataDir, const std::string& rel,
                                          const std::string& shown) {
  // A link, which the removal's reader follows inside the root and this
  // one does not, stays an error: the two must read the same list.
  auto opened = sys::openReadAt(dataDir.get(), rel, sys::Follow::no, shown);
  if (!opened && opened.error().sysErrno() == ELOOP) return opened.error();
  return regularFile(
      std::move(opened), Denied::isError,
      [&] { return sys::openHandleAt(dataDir.get(), rel, sys::Follow::no, shown); }, shown);
}

Result<std::vector<std::string>> Database::readFilesListStrict(std::string_view entryRel) const {
  std::vector<std::string> lines;
  const std::string rel = filesOf(entryRel);
  KUV_TRY_ASSIGN(auto fd, openEntryFile(root_, rel, Denied::isError));
  if (!fd) return lines;
  std::string text;
  KUV_TRY(sys::readAll(*fd, text, root_.shown(rel)));
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A line too long ends the list, as it does for the reader below.
    if (end - start > maxFilesLine) break;
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<FilesListStream> FilesListStream::open(const InstallRoot& root, std::string_view entryRel) {
  FilesListStream list;
  const std::string rel = Database::filesOf(entryRel);
  list.shown_ = root.shown(rel);
  KUV_TRY_ASSIGN(auto fd, openEntryFile(root, rel, Denied::isError));
  if (!fd) {
    list.done_ = true;
    return list;
  }
  list.fd_ = std::move(*fd);
  list.buf_.resize(64 * 1024);
  return list;
}

Result<FilesListStream> Database::openFilesListStrict(std::string_view entryRel) const {
  return FilesListStream::open(root_, entryRel);
}

void FilesListStream::rewind() {
  start_ = end_ = 0;
  offset_ = 0;
  eof_ = false;
  done_ = !fd_.valid();
}

// Lines end as readFilesListStrict() ends them: at a line feed (a carriage
// return before it dropped) or at the end of the file, and the list at a
// line longer than maxFilesLine.
Result<bool> FilesListStream::next(std::string_view& line) {
  long_.clear();
  for (;;) {
    if (done_) return false;
    const char* begin = buf_.data() + start_;
    const size_t left = end_ - start_;
    if (const void* feed = std::memchr(begin, '\n', left)) {
      const size_t take = static_cast<size_t>(static_cast<const char*>(feed) - begin);
      start_ += take + 1;
      if (long_.empty()) {
        line = std::string_view(begin, take);
      } else {
        long_.append(begin, take);
        line = long_;
      }
      break;
    }
    // The rest of the buffer begins a line that the next read ends.
    long_.append(begin, left);
    start_ = end_ = 0;
    if (long_.size() > maxFilesLine) done_ = true;
    if (done_) return false;
    if (eof_) {
      done_ = true;
      if (long_.empty()) return false;
      line = long_;
      break;
    }
    KUV_TRY_ASSIGN(const size_t got, sys::readAt(fd_, buf_.data(), buf_.size(), offset_, shown_));
    offset_ += got;
    end_ = got;
    eof_ = got == 0;
  }
  if (line.size() > maxFilesLine) {
    done_ = true;
    return false;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

Result<std::vector<std::string>> Database::getInstalledPackages() const {
  auto dir = root_.open(dataDirRel(), sys::OpenAs::dir, sys::Follow::yes);
  if (!dir) {
    if (dir.error().isNotFound()) return std::vector<std::string>{};
    return dir.error();
  }
  auto names = sys::readDirNamesOf(*dir, dataDir());
  if (!names) return names.error();
  std::sort(names->begin(), names->end());  // std::string compares bytes unsigned
  return std::move(*names);
}

std::vector<std::string> Database::getPackageFiles(std::string_view pkg) const {
  std::vector<std::string> lines;
  FilesListReader list(root_, pkg);
  for (std::string line; list.next(line);) lines.push_back(std::move(line));
  return lines;
}

FilesListReader::FilesListReader(const InstallRoot& root, std::string_view pkg) {
  if (!isValidPackageName(pkg)) return;
  const std::string rel = Database::filesOf(Database::pkgDirRel(pkg));
  path_ = root.shown(rel);
  if (auto fd = openEntryFile(root, rel, Denied::isAbsent); fd && *fd) fd_ = std::move(**fd);
}

bool FilesListReader::refill(bool* failed) {
  start_ = end_ = 0;
  if (!fd_.valid()) return false;
  auto got = sys::read(fd_, buf_, sizeof buf_, path_);
  if (got && *got > 0) {
    end_ = *got;
    return true;
  }
  *failed = !got;
  fd_.reset();
  return false;
}

bool FilesListReader::endList() {
  fd_.reset();
  start_ = end_ = 0;
  return false;
}

bool FilesListReader::next(std::string& line) {
  line.clear();
  bool any = false;  // whether the line has begun: "" at the very end is no line
  for (;;) {
    const char* begin = buf_ + start_;
    const void* feed = std::memchr(begin, '\n', end_ - start_);
    size_t take =
        feed ? static_cast<size_t>(static_cast<const char*>(feed) - begin) : end_ - start_;
    line.append(begin, take);
    any = any || take > 0;
    start_ += take;
    // A line too long ends the list, and its tail is never read.
    if (line.size() > maxFilesLine) return endList();
    if (feed) {
      ++start_;
      break;
    }
    bool failed = false;
    if (!refill(&failed)) {
      // Only whole lines read before a read error count; the last line
      // needs no line feed at the end of the file.
      if (failed || !any) return endList();
      break;
    }
  }
  if (line.ends_with('\r')) line.pop_back();
  return true;
}

Result<std::optional<packageInfo>> Database::getPackageInfoStrict(std::string_view pkg) const {
  if (!isValidPackageName(pkg)) return std::optional<packageInfo>();
  const std::string rel = infoOf(pkgDirRel(pkg));
  KUV_TRY_ASSIGN(auto fd, openEntryFile(root_, rel, Denied::isAbsent));
  if (!fd) return std::optional<packageInfo>();
  std::string text;
  KUV_TRY(sys::readAll(*fd, text, root_.shown(rel)));
  auto info = readPackageInfo(text);
  if (!info) return std::optional<packageInfo>();
  return std::optional<packageInfo>(std::move(*info));
}

std::optional<packageInfo> Database::getPackageInfo(std::string_view pkg) const {
  auto info = getPackageInfoStrict(pkg);
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace kuv
