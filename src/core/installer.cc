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
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "core/gzip_reader.h"
#include "core/journal.h"
#include "core/member_inflate.h"
#include "core/paths.h"
#include "core/prefetch.h"
#include "core/sys.h"
#include "core/tar_reader.h"

namespace kuv {

namespace {

constexpr std::string_view filesPrefix = "files/";
constexpr size_t copyChunk = size_t{1} << 20;

// Names in a list, packed into blocks: a package of many thousand files
// must cost neither a heap block per name nor the copies of a growing
// buffer.
class NameList {
 public:
  void add(std::string_view name) {
    if (name.size() > blockSize - used_) {
      blocks_.emplace_back(new char[std::max(name.size(), blockSize)]);
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(name.begin(), name.end(), at);
    used_ = name.size() > blockSize ? blockSize : used_ + name.size();
    names_.emplace_back(at, name.size());
  }
  size_t size() const { return names_.size(); }
  std::string_view operator[](size_t i) const { return names_[i]; }
  const std::vector<std::string_view>& all() const { return names_; }

 private:
  static constexpr size_t blockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = blockSize;
  std::vector<std::string_view> names_;
};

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

// Creates `path`, fills it through `fill` and syncs it: a database entry
// must be whole on disk before it replaces anything. A failed close after
// a successful sync loses nothing.
template <typename Fill>
Result<void> writeSynced(const std::string& path, Fill fill) {
  auto fd = sys::createTruncate(path, 0666);
  if (!fd) return fd.error();
  KUV_TRY(fill(*fd));
  KUV_TRY(sys::fsync(*fd, path));
  (void)sys::close(*fd, path);
  return {};
}

// A regular-file member waiting in its temporary file: the member's place
// in the file list, the number in its temporary name, and the directory
// that holds both (an index into the open directories, or noDir).
struct StagedFile {
  uint32_t listIndex;
  uint32_t tempNumber;
  uint32_t dir;
};
constexpr uint32_t noDir = UINT32_MAX;
// Directories kept open for the commit's renames, which then need not walk
// whole paths; past this many the rest are renamed by path.
constexpr size_t maxOpenDirs = 512;

struct OpenDir {
  std::string path;
  sys::Fd fd;
};

class Installer {
 public:
  Installer(const std::string& filename, const std::string& installDir,
            InstallObserver* observer)
      : filename_(filename),
        installDir_(installDir),
        journal_(installDir),
        tempPrefix_(tempPrefix(std::to_string(sys::processId()))),
        umask_(sys::currentUmask()),
        observer_(observer) {}
  ~Installer() { rollback(); }

  Result<void> run();

 private:
  Result<void> extract(ByteSource& source);
  Result<void> readInfo(TarReader& tar);
  Result<void> extractDir(const std::string& rel, const std::string& target);
  Result<void> extractFile(TarReader& tar, const TarMember& member, const std::string& rel,
                           const std::string& target);
  struct TempFile {
    sys::Fd fd;
    bool unnamed;     // O_TMPFILE: gets its name when it is whole
    uint32_t number;  // of its name, when it has one
  };
  Result<TempFile> createTemp(const std::string& rel, const std::string& target, mode_t mode);
  Result<uint32_t> nameTemp(const sys::Fd& fd, const std::string& target);
  std::string targetOf(std::string_view rel) const {
    return joinPath(installDir_, cleanBelowRoot(rel));
  }
  std::string tempPathOf(const std::string& target, uint32_t number) const {
    return joinPath(parentOf(target), tempName(tempPrefix_, number));
  }
  Result<void> stageEntry();
  Result<void> renameOne(size_t i);
  Result<void> renameStaged();
  Result<void> commit();
  void rollback();
  void report() {
    if (!observer_) return;
    progress_.compressedRead = compressedRead_();
    observer_->onProgress(progress_);
  }

  std::string filename_;
  std::string installDir_;
  Journal journal_;
  std::optional<packageInfo> pkgInfo_;
  NameList fileList_;
  std::vector<StagedFile> staged_;
  std::vector<uint8_t> renamed_;  // by the commit, one flag per staged file
  std::vector<std::string> createdDirs_;
  std::string entryStage_;
  std::string tempPrefix_;
  uint32_t tempCounter_ = 0;
  mode_t umask_;
  // The parent directories of file members, open; `dir_` is the current
  // member's (its index in dirs_, or noDir when it could not be kept open,
  // and then `spareDir_` holds it).
  std::vector<OpenDir> dirs_;
  std::unordered_map<std::string, uint32_t> dirIndex_;
  sys::Fd spareDir_;
  std::string spareDirPath_;
  uint32_t dir_ = noDir;
  int dirFd() const { return dir_ == noDir ? spareDir_.get() : dirs_[dir_].fd.get(); }
  bool committed_ = false;
  InstallObserver* observer_;
  InstallProgress progress_;
  std::function<uint64_t()> compressedRead_;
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
  // A package cut into members for it is inflated on several threads.
  auto members = MemberInflater::open(*fd, filename_);
  Result<std::unique_ptr<GzipReader>> gzip = std::unique_ptr<GzipReader>();
  if (!members) gzip = GzipReader::start(*fd, filename_);
  if (!gzip) return gzip.error();
  GzipReader* inflater = gzip->get();
  compressedRead_ = [inflater] { return inflater->compressedBytesRead(); };
  ByteSource* source = inflater;
  if (members) {
    source = members.get();
    compressedRead_ = [&members] { return members->compressedBytesRead(); };
  }
  // Inflating on a second thread while this one writes hides most of its
  // cost; what the reader sees is the same either way.
  std::optional<PrefetchSource> prefetch;
  if (!members && sys::hasSeveralProcessors()) {
    prefetch.emplace(*inflater, compressedRead_);
    source = &*prefetch;
    compressedRead_ = [&prefetch] { return prefetch->progress(); };
  }
  KUV_TRY(extract(*source));
  // Damage anywhere in the file, also past the end of the archive, fails
  // the install before anything is committed.
  KUV_TRY(drain(*source));
  if (!pkgInfo_) return Error("pkg.info not found in archive");
  if (!isValidPackageName(pkgInfo_->name))
    return Error("invalid package name \"" + pkgInfo_->name +
                 "\" in pkg.info: it must be one path element");
  KUV_TRY(stageEntry());
  // The files go in before the entry, so a data directory that would refuse
  // the entry must be found out while no target has changed yet.
  std::string data = dataDirOf(installDir_);
  KUV_TRY(sys::checkCreatable(data, joinPath(data, pkgInfo_->name)));
  return commit();
}

Result<void> Installer::extract(ByteSource& source) {
  TarReader tar(source, filename_);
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
    // Nor can a name longer than a line of the list may hold: the removal
    // would never read it back.
    if (rel.size() > maxFilesLine)
      return Error("invalid file name in package: " + std::to_string(rel.size()) +
                   " bytes long, longer than a line of the files list may be (" +
                   std::to_string(maxFilesLine) + ")");
    // Cleaned as if below "/" first, so that ".." can never climb above the
    // install directory, whatever it is.
    std::string target = targetOf(rel);
    ++progress_.members;
    report();
    if (member.typeFlag == '5') {
      fileList_.add(rel);
      KUV_TRY(extractDir(rel, target));
    } else if (member.typeFlag == '0') {
      fileList_.add(rel);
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

Result<Installer::TempFile> Installer::createTemp(const std::string& rel,
                                                  const std::string& target, mode_t mode) {
  std::string parent = parentOf(target);
  auto known = dirIndex_.find(parent);
  if (known != dirIndex_.end()) {
    dir_ = known->second;
  } else if (dir_ != noDir || !spareDir_.valid() || parent != spareDirPath_) {
    auto dir = sys::openDirAt(sys::cwd, parent, sys::Follow::yes, parent);
    // The target could not be opened, whichever of its parents failed.
    if (!dir) return sys::systemError("open", target, dir.error().sysErrno());
    if (dirs_.size() < maxOpenDirs) {
      dir_ = static_cast<uint32_t>(dirs_.size());
      dirIndex_.emplace(parent, dir_);
      dirs_.push_back({parent, std::move(*dir)});
    } else {
      dir_ = noDir;
      spareDir_ = std::move(*dir);
      spareDirPath_ = parent;
    }
    // The commit renames by whole paths, which the system refuses past a
    // length: such a path must fail now, while no target has changed.
    KUV_TRY(sys::checkPathLength(joinPath(parent, tempName(tempPrefix_, UINT32_MAX)), target));
    // Recorded before the first temporary file gets a name in it.
    KUV_TRY(journal_.add('F', parentOf(cleanBelowRoot(rel))));
  }
  KUV_TRY(sys::checkPathLength(target, target));
  auto existing = sys::statAt(dirFd(), baseOf(target), sys::Follow::no, target);
  if (existing && existing->isDir()) return sys::systemError("open", target, EISDIR);
  // A name that the directory cannot hold, too long for one, say.
  if (!existing && !existing.error().isNotFound())
    return sys::systemError("open", target, existing.error().sysErrno());
  // An unnamed file, named only once it is whole, so that a killed copy
  // leaves nothing behind. File systems without O_TMPFILE get a named file
  // at once, which the pending record still lets a later run remove.
  if (auto unnamed = sys::openTmpFileAt(dirFd(), mode, target))
    return TempFile{std::move(*unnamed), true, 0};
  for (;;) {
    uint32_t number = tempCounter_++;
    auto fd = sys::createExclusiveAt(dirFd(), tempName(tempPrefix_, number), mode, target);
    if (fd) return TempFile{std::move(*fd), false, number};
    if (!fd.error().isExists()) return fd.error();
  }
}

Result<uint32_t> Installer::nameTemp(const sys::Fd& fd, const std::string& target) {
  for (;;) {
    uint32_t number = tempCounter_++;
    auto linked = sys::linkTmpFileAt(fd, dirFd(), tempName(tempPrefix_, number), target);
    if (linked) return number;
    if (!linked.error().isExists())
      return sys::systemError("open", target, linked.error().sysErrno());
  }
}

Result<void> Installer::extractFile(TarReader& tar, const TarMember& member,
                                    const std::string& rel, const std::string& target) {
  const mode_t mode = member.mode & 07777;
  // Created with its final mode where the creation mask lets it through,
  // which spares a chmod for nearly every file; set-user-ID and the like,
  // and bits the mask takes away, are set on the open file afterwards.
  const bool modeSurvives = (mode & ~mode_t{0777}) == 0 && (mode & umask_) == 0;
  auto temp = createTemp(rel, target, modeSurvives ? mode : 0600);
  if (!temp) return temp.error();
  const uint32_t listIndex = static_cast<uint32_t>(fileList_.size() - 1);
  if (!temp->unnamed) staged_.push_back({listIndex, temp->number, dir_});
  for (;;) {
    auto piece = tar.readData(copyChunk);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    KUV_TRY(sys::writeAll(temp->fd, piece->data(), piece->size(), target));
    progress_.bytesWritten += piece->size();
    report();
  }
  if (!modeSurvives) KUV_TRY(sys::fchmod(temp->fd, mode, target));
  if (temp->unnamed) {
    auto number = nameTemp(temp->fd, target);
    if (!number) return number.error();
    staged_.push_back({listIndex, *number, dir_});
  }
  return sys::close(temp->fd, target);
}

Result<void> Installer::stageEntry() {
  std::vector<std::string_view> sorted = fileList_.all();
  // Descending byte order: everything inside a directory comes before it.
  std::sort(sorted.begin(), sorted.end(), std::greater<>());

  KUV_TRY(sys::makeDirAll(dataDirOf(installDir_), 0755));
  std::string stageName = std::to_string(sys::processId()) + ".entry";
  KUV_TRY(journal_.add('e', joinPath("var/lib/kuv/pending", stageName)));
  entryStage_ = joinPath(pendingDirOf(installDir_), stageName);
  KUV_TRY(sys::removeTree(entryStage_));
  KUV_TRY(sys::makeDir(entryStage_, 0755));

  std::string filesPath = joinPath(entryStage_, "files");
  KUV_TRY(writeSynced(filesPath, [&](const sys::Fd& fd) -> Result<void> {
    std::string chunk;
    for (auto rel : sorted) {
      chunk.append(rel).push_back('\n');
      if (chunk.size() < 64 * 1024) continue;
      if (auto written = sys::writeAll(fd, chunk, filesPath); !written) return written;
      chunk.clear();
    }
    return sys::writeAll(fd, chunk, filesPath);
  }));
  std::string infoPath = joinPath(entryStage_, "info");
  KUV_TRY(writeSynced(infoPath, [&](const sys::Fd& fd) {
    return sys::writeAll(fd, createInfoFile(*pkgInfo_), infoPath);
  }));
  return {};
}

Result<void> Installer::renameOne(size_t i) {
  const StagedFile& file = staged_[i];
  std::string target = targetOf(fileList_[file.listIndex]);
  if (file.dir == noDir) return sys::rename(tempPathOf(target, file.tempNumber), target);
  int dir = dirs_[file.dir].fd.get();
  return sys::renameAt(dir, tempName(tempPrefix_, file.tempNumber), dir, baseOf(target),
                       tempPathOf(target, file.tempNumber), target);
}

// Renames the staged files onto their targets. Directories are independent
// of each other (a path given twice lies in one directory, where archive
// order is kept), so with many files a few threads share the directories:
// renames in different directories run in parallel in the kernel.
Result<void> Installer::renameStaged() {
  renamed_.assign(staged_.size(), 0);
  std::vector<std::vector<uint32_t>> byDir(dirs_.size());
  std::vector<uint32_t> byPath;
  for (uint32_t i = 0; i < staged_.size(); ++i)
    (staged_[i].dir == noDir ? byPath : byDir[staged_[i].dir]).push_back(i);

  std::atomic<size_t> nextDir{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::optional<Error> error;
  auto work = [&] {
    for (size_t d; !failed.load() && (d = nextDir++) < byDir.size();) {
      for (uint32_t i : byDir[d]) {
        auto moved = renameOne(i);
        if (!moved) {
          std::lock_guard lock(errorLock);
          if (!error) error = moved.error();
          failed = true;
          return;
        }
        renamed_[i] = 1;
      }
    }
  };
  const size_t helpers = staged_.size() < 512 ? 0 : std::min<size_t>(3, dirs_.size() / 2);
  std::vector<std::thread> threads;
  if (helpers > 0 && sys::hasSeveralProcessors())
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (error) return *error;
  for (uint32_t i : byPath) {
    KUV_TRY(renameOne(i));
    renamed_[i] = 1;
  }
  return {};
}

Result<void> Installer::commit() {
  // Marked first: once the staged entry has gone into the database, a later
  // run must keep the directories that this one made (journal.h).
  KUV_TRY(journal_.add('c', joinPath("var/lib/kuv/pending", baseOf(entryStage_))));
  committed_ = true;
  KUV_TRY(renameStaged());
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
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (i < renamed_.size() && renamed_[i]) continue;
    const StagedFile& file = staged_[i];
    std::string temp = tempPathOf(targetOf(fileList_[file.listIndex]), file.tempNumber);
    (void)sys::unlinkAt(sys::cwd, temp, false, temp);
  }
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
