// Installing works in three phases so that a failure at any point before
// the last one changes no existing file:
//
//  1. Stage: every regular-file member is written to a temporary file in
//     its target's directory, with its mode; directories are made as they
//     come (and recorded, so that a failure can take them away again).
//  2. Verify and prepare: the archive must end regularly, the gzip trailers
//     must check out, pkg.info must be found with a valid name, and the new
//     database entry is written completely in a staging directory.
//  3. Commit: the temporary files are renamed onto their targets in archive
//     order (a path given twice: the last member wins), then the entry is
//     moved into place. Renames need no new space, so a full disk fails an
//     install in phase 1 or 2.
//
// Everything that phases 1 and 2 create is first written to the pending
// record (journal.h), so that a later run can remove what a killed one left.
#include "core/installer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/database.h"
#include "core/gzip_reader.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/sys.h"
#include "core/tar_reader.h"

namespace kuv {

namespace {

constexpr std::string_view filesPrefix = "files/";
constexpr size_t copyChunk = size_t{1} << 20;

// Temporary names hold a line feed, which no member name may, so they can
// never clash with a package's own files.
std::string tempName(uint64_t n) {
  return ".kuv-" + std::to_string(sys::processId()) + "-" + std::to_string(n) + ".new\n";
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct StagedFile {
  std::string tempPath;
  std::string target;
};

class Installer {
 public:
  Installer(const std::string& filename, const std::string& installDir,
            InstallObserver* observer)
      : filename_(filename), installDir_(installDir), journal_(installDir), observer_(observer) {}
  ~Installer() { rollback(); }

  Result<void> run();

 private:
  Result<void> extract(GzipReader& gzip);
  Result<void> readInfo(TarReader& tar);
  Result<void> extractDir(const std::string& rel, const std::string& target);
  Result<void> extractFile(TarReader& tar, const TarMember& member, const std::string& rel,
                           const std::string& target);
  Result<sys::Fd> createTemp(const std::string& rel, const std::string& target,
                             std::string* tempPath);
  Result<void> stageEntry();
  Result<void> commit();
  void rollback();
  void report(const GzipReader& gzip) {
    if (!observer_) return;
    progress_.compressedRead = gzip.compressedBytesRead();
    observer_->onProgress(progress_);
  }

  std::string filename_;
  std::string installDir_;
  Journal journal_;
  std::optional<packageInfo> pkgInfo_;
  std::vector<std::string> fileList_;
  std::vector<StagedFile> staged_;
  std::vector<std::string> createdDirs_;
  std::string entryStage_;
  uint64_t tempCounter_ = 0;
  // The parent directory of the last file member, kept open because
  // members usually come in runs of one directory.
  std::string dirPath_;
  sys::Fd dirFd_;
  bool committed_ = false;
  InstallObserver* observer_;
  InstallProgress progress_;
  GzipReader* gzip_ = nullptr;
};

Result<void> Installer::run() {
  auto st = sys::stat(filename_);
  if (!st && st.error().isNotFound()) return st.error();
  auto fd = sys::openRead(filename_);
  if (!fd) return fd.error();
  if (observer_) {
    auto size = sys::fstat(*fd, filename_);
    if (size) progress_.compressedTotal = size->size;
  }
  auto gzip = GzipReader::start(*fd, filename_);
  if (!gzip) return gzip.error();
  gzip_ = gzip->get();
  KUV_TRY(extract(**gzip));
  // Damage anywhere in the file, also past the end of the archive, fails
  // the install before anything is committed.
  KUV_TRY((*gzip)->finish());
  if (!pkgInfo_) return Error("pkg.info not found in archive");
  if (!isValidPackageName(pkgInfo_->name))
    return Error("invalid package name \"" + pkgInfo_->name +
                 "\" in pkg.info: it must be one path element");
  KUV_TRY(stageEntry());
  return commit();
}

Result<void> Installer::extract(GzipReader& gzip) {
  TarReader tar(gzip, filename_);
  for (;;) {
    auto next = tar.next();
    if (!next) return next.error();
    if (!*next) return {};
    const TarMember& member = **next;
    if (member.name == "pkg.info") {
      KUV_TRY(readInfo(tar));
      continue;
    }
    if (!member.name.starts_with(filesPrefix) || member.name.size() == filesPrefix.size())
      continue;
    std::string rel = member.name.substr(filesPrefix.size());
    if (rel.find('\n') != std::string::npos || rel.ends_with('\r'))
      return Error("invalid file name in package: \"" + rel +
                   "\" holds a line feed or ends with a carriage return");
    // Cleaned as if below "/" first, so that ".." can never climb above the
    // install directory, whatever it is.
    std::string target = joinPath(installDir_, cleanBelowRoot(rel));
    ++progress_.members;
    report(gzip);
    if (member.typeFlag == '5') {
      fileList_.push_back(rel);
      KUV_TRY(extractDir(rel, target));
    } else if (member.typeFlag == '0') {
      fileList_.push_back(rel);
      KUV_TRY(extractFile(tar, member, rel, target));
    } else {
      return Error("ExtractTarGz: uknown type: " +
                   std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " +
                   target);
    }
  }
}

Result<void> Installer::readInfo(TarReader& tar) {
  std::string text;
  for (;;) {
    // A damaged member ends the text where the damage starts; the archive
    // itself is checked again when the next header is read.
    auto piece = tar.readData();
    if (!piece || piece->empty()) break;
    text.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  auto info = readPackageInfo(text);
  if (!info) return info.error();
  pkgInfo_ = std::move(*info);
  return {};
}

Result<void> Installer::extractDir(const std::string& rel, const std::string& target) {
  auto made = sys::makeDir(target, 0755);
  if (!made) {
    // Whatever stands there already is left as it is.
    if (made.error().isExists()) return {};
    return made;
  }
  createdDirs_.push_back(target);
  return journal_.add('d', cleanBelowRoot(rel));
}

Result<sys::Fd> Installer::createTemp(const std::string& rel, const std::string& target,
                                      std::string* tempPath) {
  std::string parent = parentOf(target);
  if (!dirFd_.valid() || parent != dirPath_) {
    dirFd_.reset();
    auto dir = sys::openDirAt(sys::cwd, parent, sys::Follow::yes, parent);
    // The target could not be opened, whichever of its parents failed.
    if (!dir) return sys::systemError("open", target, dir.error().sysErrno());
    dirFd_ = std::move(*dir);
    dirPath_ = parent;
  }
  std::string base = baseOf(target);
  auto existing = sys::statAt(dirFd_.get(), base, sys::Follow::no, target);
  if (existing && existing->isDir()) return sys::systemError("open", target, EISDIR);

  std::string relDir = parentOf(cleanBelowRoot(rel));
  auto tmp = sys::openTmpFileAt(dirFd_.get(), 0600, target);
  bool unnamed = tmp.ok();
  for (;;) {
    std::string name = tempName(tempCounter_++);
    std::string relTemp = joinPath(relDir, name);
    KUV_TRY(journal_.add('f', relTemp));
    if (unnamed) {
      auto linked = sys::linkTmpFileAt(*tmp, dirFd_.get(), name, target);
      if (!linked && linked.error().isExists()) continue;
      if (!linked) return sys::systemError("open", target, linked.error().sysErrno());
    } else {
      tmp = sys::createExclusiveAt(dirFd_.get(), name, 0600, target);
      if (!tmp && tmp.error().isExists()) continue;
      if (!tmp) return tmp.error();
    }
    *tempPath = joinPath(parent, name);
    return std::move(*tmp);
  }
}

Result<void> Installer::extractFile(TarReader& tar, const TarMember& member,
                                    const std::string& rel, const std::string& target) {
  std::string tempPath;
  auto fd = createTemp(rel, target, &tempPath);
  if (!fd) return fd.error();
  staged_.push_back({tempPath, target});
  for (;;) {
    auto piece = tar.readData(copyChunk);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    KUV_TRY(sys::writeAll(*fd, piece->data(), piece->size(), target));
    progress_.bytesWritten += piece->size();
    if (observer_) report(*gzip_);
  }
  KUV_TRY(sys::fchmod(*fd, member.mode & 07777, target));
  return sys::close(*fd, target);
}

Result<void> Installer::stageEntry() {
  std::sort(fileList_.begin(), fileList_.end());
  std::reverse(fileList_.begin(), fileList_.end());

  KUV_TRY(sys::makeDirAll(dataDirOf(installDir_), 0755));
  std::string stageName = std::to_string(sys::processId()) + ".entry";
  KUV_TRY(journal_.add('e', joinPath("var/lib/kuv/pending", stageName)));
  entryStage_ = joinPath(pendingDirOf(installDir_), stageName);
  KUV_TRY(sys::removeTree(entryStage_));
  KUV_TRY(sys::makeDir(entryStage_, 0755));

  std::string list;
  for (const auto& rel : fileList_) list.append(rel).push_back('\n');
  const std::pair<std::string, std::string> files[] = {
      {joinPath(entryStage_, "files"), std::move(list)},
      {joinPath(entryStage_, "info"), createInfoFile(*pkgInfo_)},
  };
  for (const auto& [path, text] : files) {
    auto fd = sys::createTruncate(path, 0666);
    if (!fd) return fd.error();
    KUV_TRY(sys::writeAll(*fd, text, path));
    // The entry must be whole on disk before it replaces anything.
    KUV_TRY(sys::fsync(*fd, path));
    (void)sys::close(*fd, path);
  }
  return {};
}

Result<void> Installer::commit() {
  committed_ = true;
  size_t renamed = 0;
  for (const auto& file : staged_) {
    auto moved = sys::rename(file.tempPath, file.target);
    if (!moved) {
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<long>(renamed));
      return moved;
    }
    ++renamed;
  }
  staged_.clear();
  std::string entry = joinPath(dataDirOf(installDir_), pkgInfo_->name);
  auto old = sys::lstat(entry);
  if (old) {
    // Swapping keeps a whole entry at its path at every moment; the old one
    // then goes from the staging place.
    auto swapped = sys::exchange(entryStage_, entry);
    if (swapped) {
      // The new entry is in place; the old one is only clutter now.
      (void)sys::removeTree(entryStage_);
    } else {
      KUV_TRY(sys::removeTree(entry));
      KUV_TRY(sys::rename(entryStage_, entry));
    }
  } else {
    KUV_TRY(sys::rename(entryStage_, entry));
  }
  entryStage_.clear();
  journal_.discard();
  return {};
}

void Installer::rollback() {
  // After a commit that failed halfway, only the temporaries that were not
  // renamed yet are left; the directories then hold installed files.
  for (const auto& file : staged_)
    (void)sys::unlinkAt(sys::cwd, file.tempPath, false, file.tempPath);
  if (!committed_) {
    for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it)
      (void)sys::unlinkAt(sys::cwd, *it, true, *it);  // only when still empty
  }
  if (!entryStage_.empty()) (void)sys::removeTree(entryStage_);
  journal_.discard();
}

}  // namespace

Result<void> installPackage(const std::string& filename, const std::string& installDir,
                            InstallObserver* observer) {
  Installer installer(filename, installDir, observer);
  return installer.run();
}

}  // namespace kuv
