// The commit has one point of no return: the pending record, naming every
// staged file with its target, the staged entry by its checksum and the
// steps that remove what only the old version had, is on disk with all
// the staged data, and then its last entry, the point of no return, is
// synced. Nothing visible has changed before it. After it the old
// version's steps are taken (none is a path the new version installs, and
// a directory that a new file replaces must be gone first), each staged
// file is renamed over its target with a plain rename, which costs no copy
// of the old file (on overlayfs an exchange or a link would copy it up
// first), in archive order within each directory (a path given twice lies
// in one directory: the last member wins), and the entry goes in. A
// failure there stops the commit and leaves the record, from which the
// next run finishes the change.
#include "core/txn/staging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"
#include "core/sys/sys_root.h"
#include "core/sys/sys_signal.h"
#include "core/txn/database.h"
#include "core/txn/layout.h"
#include "core/txn/member_name.h"

namespace kuv {

namespace {

// The last element of a cleaned path below the root, where "/" is the
// root's own ".".
std::string nameOf(const std::string& clean) {
  return clean == "/" ? std::string(".") : baseOf(clean);
}

uint64_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// Directories kept open for the commit's renames, which then need not walk
// whole paths (past this many the rest resolve their directory again, see
// placeOf()), and whole files that wait for their names at most, open.
// Both within the limit of open files, less what the rest of the run holds
// open.
constexpr size_t maxOpenDirs = 512;
constexpr size_t maxWaiting = 256;
constexpr size_t otherDescriptors = 32;

size_t spareDescriptors() {
  const size_t limit = sys::openFileLimit();
  return limit > otherDescriptors ? limit - otherDescriptors : 0;
}

}  // namespace

Staging::Staging(std::string installDir)
    : installDir_(std::move(installDir)),
      root_(installDir_),
      dirs_(std::min(maxOpenDirs, spareDescriptors() / 4 * 3)),
      journal_(root_),
      tempPrefix_(tempPrefix(std::to_string(sys::processId()))),
      writer_(journal_, staged_, dirs_, tempPrefix_, std::min(maxWaiting, spareDescriptors() / 4)) {
}

Staging::~Staging() {
  // Whatever the workers made is undone with the rest.
  writer_.stop();
  if (!committed_) {
    tell(InstallPhase::undoing);
    // What cannot be undone now (no descriptor to spare, say) stays for
    // the next run, which finds it through the record.
    bool undone = staged_.cancel();
    undone = stagedDirs_.cancel(root_) && undone;
    undone = entry_.undo() && undone;
    if (!undone) keepRecord_ = true;
  }
  if (!keepRecord_) journal_.discard();
}

Staging::MemberPath Staging::pathOf(std::string_view rel) const {
  std::string clean = cleanBelowRoot(rel);
  std::string target = joinPath(installDir_, clean);
  return {rel, std::move(clean), std::move(target)};
}

Result<void> Staging::addDir(const MemberPath& path) {
  const std::string_view rel = path.listed;
  const std::string& clean = path.clean;
  const std::string& target = path.target;
  // Renaming the file onto the directory would fail in the middle of the
  // commit.
  if (filePaths_.contains(pathHash(clean))) {
    auto same = [&](const StagedFiles::File& file) {
      return cleanBelowRoot(list_[file.listIndex]) == clean;
    };
    const std::vector<StagedFiles::File> waiting = writer_.waitingFiles();
    if (std::any_of(staged_.all().begin(), staged_.all().end(), same) ||
        std::any_of(waiting.begin(), waiting.end(), same))
      return refusedName(rel, NameFault::fileAndDir);
  }
  dirPaths_.insert(pathHash(clean));
  dirIndices_.push_back(static_cast<uint32_t>(list_.size()));
  list_.add(rel);
  // Made relative to its parent, it could lie deeper than any whole path
  // reaches, where nothing could remove it again.
  if (auto fits = sys::checkPathLength(target, target); !fits)
    return sys::systemError("mkdir", target, fits.error().sysErrno());
  KUV_TRY_ASSIGN(
      const std::string place,
      stagedDirs_.place(clean, "mkdir", target, false, static_cast<uint32_t>(list_.size() - 1)));
  // Most often the directory made just before is this one's parent: it is
  // open already, and a deep tree costs no walk of its whole path each time.
  InstallRoot::Parent at{sys::Fd(), nameOf(clean)};
  int parent = lastDir_.get();
  if (!lastDir_.valid() || parentOf(clean) != lastDirRel_) {
    auto found = root_.parent(place, "mkdir");
    // Shown by its own path, not the staged one.
    if (!found && place != clean)
      return sys::systemError("mkdir", target, found.error().sysErrno());
    if (!found) return found.error();
    at = std::move(*found);
    parent = at.dir.get();
    KUV_TRY_ASSIGN(const bool holdsState, stateGuard_.check(at.dir, rel, target));
    if (holdsState) KUV_TRY(stateGuard_.checkName(parent, at.name, rel, target));
  }
  if (place != clean) {
    // Inside a staged directory, which nothing but this run sees before
    // the commit and whose undoing takes all it holds: no record of its
    // own.
    auto made = sys::makeDirAt(parent, at.name, 0755, target);
    if (!made && !made.error().isExists()) return made;
    stagedDirPaths_.insert(pathHash(clean));
    if (!made) return {};
    if (auto dir = sys::openHandleAt(parent, at.name, sys::Follow::no, target)) {
      lastDir_ = std::move(*dir);
      lastDirRel_ = clean;
    }
    return {};
  }
  // A directory of the system is staged when it is new, or where a file
  // stands, which goes with the old version; one that stands there (or a
  // link, which is gone through) is left as it is.
  auto st = sys::statAt(parent, at.name, sys::Follow::no, target);
  if (!st && !st.error().isNotFound())
    return sys::systemError("mkdir", target, st.error().sysErrno());
  if (!st) return stageDir(parent, clean, target, false);
  if (st->isDir() || st->isSymlink()) return {};
  return stageDir(parent, clean, target, true);
}

// The temporary name is recorded and on disk before it exists, as a
// staged file's is: a run stopped at any moment leaves no directory that a
// record does not name.
Result<void> Staging::stageDir(int parent, const std::string& clean, const std::string& target,
                               bool replacesFile) {
  const uint32_t number = writer_.takeNumber();
  const std::string temp = tempName(tempPrefix_, number);
  KUV_TRY(writer_.recordStagedDir(number, clean));
  KUV_TRY(sys::makeDirAt(parent, temp, 0755, target));
  const std::string above = parentOf(clean);
  stagedDirs_.add(clean, joinPath(above, temp), number, replacesFile);
  // Whatever is made below it lies on the file system of the directory
  // above, whose path stays valid when the directory is renamed.
  KUV_TRY_ASSIGN(auto aboveDir, root_.open(above, sys::OpenAs::dir, sys::Follow::yes));
  KUV_TRY(fileSystems_.note(root_, aboveDir, above));
  KUV_TRY_ASSIGN(lastDir_, sys::openHandleAt(parent, temp, sys::Follow::no, target));
  lastDirRel_ = clean;
  return {};
}

Result<void> Staging::openParent(const MemberPath& path) {
  const std::string_view rel = path.listed;
  const std::string& clean = path.clean;
  const std::string& target = path.target;
  std::string parent = parentOf(target);
  if (dirs_.select(parent)) return {};
  const std::string above = parentOf(clean);
  const std::string recorded = stagedDirs_.stagingOf(above);
  auto dir = root_.open(recorded, sys::OpenAs::dir, sys::Follow::yes);
  if (!dir && dir.error().sysErrno() == EMFILE && inSystemRoot() && recorded == above) {
    // No descriptor to spare: this directory is worked on by whole paths,
    // which resolve as they do inside the root only when it is "/".
    dirs_.release();
    dir = sys::Fd();
  }
  // The target could not be opened, whichever of its parents failed.
  if (!dir) return sys::systemError("open", target, dir.error().sysErrno());
  // Checked all the same when no descriptor was to be had: by its path.
  KUV_TRY_ASSIGN(const bool holdsState, stateGuard_.check(*dir, rel, target));
  if (holdsState) stateHolders_.insert(parent);
  // Below a staged directory: on the file system noted for it.
  if (recorded == above) KUV_TRY(fileSystems_.note(root_, *dir, recorded));
  dirs_.add(parent, std::move(*dir));
  // Files past the open directories have their directory found again by
  // its whole path at the commit, which the system refuses past a length:
  // such a path must fail now.
  KUV_TRY(sys::checkPathLength(joinPath(parent, tempName(tempPrefix_, UINT32_MAX)), target));
  // Recorded before the first temporary file gets a name in it, once:
  // past the open directories a directory is opened again and again.
  // A staged directory's undoing takes all it holds.
  if (recorded != above || !recordedDirs_.insert(recorded).second) return {};
  return writer_.recordTempDir(recorded);
}

// The checks of a file member, in archive order on the reader's thread,
// whoever creates the file.
Result<void> Staging::prepareFile(const MemberPath& path) {
  const std::string_view rel = path.listed;
  const std::string& clean = path.clean;
  const std::string& target = path.target;
  // A directory named before cannot become this file, whether it is new
  // (staged, which a file would open) or stands already: the entry would
  // list the path as both.
  if (dirPaths_.contains(pathHash(clean)) &&
      std::any_of(dirIndices_.begin(), dirIndices_.end(),
                  [&](uint32_t i) { return cleanBelowRoot(list_[i]) == clean; }))
    return sys::systemError("open", target, EISDIR);
  list_.add(rel);
  KUV_TRY_ASSIGN(
      const std::string place,
      stagedDirs_.place(clean, "open", target, true, static_cast<uint32_t>(list_.size() - 1)));
  KUV_TRY(openParent(path));
  KUV_TRY(sys::checkPathLength(target, target));
  // Followed, as an open of the target would: a file never replaces a
  // link to a directory (a merged /lib -> usr/lib), nor a directory but
  // one that the removal of the old version takes away (the commit
  // checks).
  const ParentDirs::At there = dirs_.at(dirs_.current(), target, nameOf(clean));
  if (!stateHolders_.empty() && stateHolders_.contains(parentOf(target)))
    KUV_TRY(stateGuard_.checkName(there.dir, there.name, rel, target));
  // In a directory staged by this run, which no one else sees, only what
  // the package put there can stand: a path it gives twice, or one of its
  // directories. Any other name is not looked up, which on overlayfs
  // would search every layer for a file that cannot be there.
  const bool inStagedDir = place != clean;
  const uint64_t hash = pathHash(clean);
  const bool cannotExist = inStagedDir && there.dir != sys::cwd && !filePaths_.contains(hash) &&
                           !stagedDirPaths_.contains(hash);
  auto existing = cannotExist ? Result<sys::FileStatus>(sys::systemError("stat", target, ENOENT))
                              : root_.statThroughLinks(there.dir, there.name, clean, target);
  bool replacesDir = false;
  if (existing && existing->isDir()) {
    auto own = sys::statAt(there.dir, there.name, sys::Follow::no, target);
    if (!own || !own->isDir()) return sys::systemError("open", target, EISDIR);
    replacesDir = true;
  }
  // The commit's rename would be refused past its point of no return.
  if (existing && existing->unchangeable) return sys::systemError("rename", target, EPERM);
  // A name that the directory cannot hold, too long for one, say. A
  // dangling link is replaced itself.
  if (!existing && !existing.error().isNotFound())
    return sys::systemError("open", target, existing.error().sysErrno());
  // In a staged directory a file is made under its own name at once,
  // unless the package gives its path twice: the later one is renamed over
  // it, so that the last member wins.
  const bool direct =
      inStagedDir && !existing && there.dir != sys::cwd && !filePaths_.contains(hash);
  current_ =
      StagedFiles::File(static_cast<uint32_t>(list_.size() - 1), dirs_.current(), replacesDir,
                        existing && existing->isRegular() && (existing->mode & (S_ISUID | S_ISGID)),
                        inStagedDir, direct);
  currentTarget_ = target;
  filePaths_.insert(hash);
  return {};
}

Result<void> Staging::stageFile(const MemberPath& path, mode_t mode, uint64_t size,
                                const WritePool::Chunks& next) {
  KUV_TRY(writer_.beforeFile());
  KUV_TRY(prepareFile(path));
  return writer_.write(current_, currentTarget_, mode, size, next);
}

bool Staging::inSystemRoot() const {
  auto system = root_.isSystemRoot();
  return system && *system;
}

Result<void> Staging::stageEntry(const std::string& name, std::string_view info) {
  KUV_TRY(overlap_.checkInstalled(name, writer_.waitingFiles()));
  // No member comes any more: what finds a file's path again goes before
  // the list is sorted.
  filePaths_ = HashSet();
  stagedDirPaths_ = HashSet();
  // Descending byte order: everything inside a directory comes before it.
  // Sorted as positions, 4 bytes a name where a copy of the list would
  // cost more.
  std::vector<uint32_t> sorted(list_.size());
  for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::sort(sorted.begin(), sorted.end(),
            [this](uint32_t a, uint32_t b) { return list_[a] > list_[b]; });

  // No member comes any more: their descriptors are better spent below.
  dirs_.release();
  lastDir_.reset();
  KUV_TRY(entry_.stage(
      name,
      [&](const sys::Fd& fd, const std::string& shown) -> Result<void> {
        std::string chunk;
        for (uint32_t i : sorted) {
          chunk.append(list_[i]).push_back('\n');
          if (chunk.size() < 64 * 1024) continue;
          if (auto written = sys::writeAll(fd, chunk, shown); !written) return written;
          chunk.clear();
        }
        return sys::writeAll(fd, chunk, shown);
      },
      info));
  // The sync that put the entry's name on disk put those of the files'
  // directories there too: the files waiting get their names now.
  KUV_TRY(writer_.nameWaiting());
  return fileSystems_.note(root_, journal_.pendingDir(), pendingDirOf("/"));
}

Result<void> Staging::recordCommit() {
  journal_.batch(true);
  KUV_TRY(journal_.addPackage(entry_.name()));
  KUV_TRY_ASSIGN(auto checksum, entry_.checksum());
  KUV_TRY(journal_.addEntryChecksum(checksum));
  KUV_TRY(staged_.record(journal_));
  for (const RemovalStep& step : overlap_.steps())
    KUV_TRY(journal_.addRemovalStep(step.act, step.listed));
  return journal_.flush();
}

// The data is on disk by now: what the renames of a new package of a few
// files change is a few directories, each synced alone. A syncfs would
// wait for whatever else is waiting to be written on the file system,
// another program's data too. An upgrade, or many files, sync the file
// systems as before.
void Staging::noteRenamedIn() {
  constexpr size_t fewNames = 16;
  if (entry_.replaces() || staged_.size() + stagedDirs_.size() > fewNames) return;
  std::set<std::string> dirs = {Database::dataDirRel()};
  for (const StagedFiles::File& file : staged_.all())
    if (!file.direct) dirs.insert(parentOf(cleanBelowRoot(list_[file.listIndex])));
  for (const StagedDirs::Dir& dir : stagedDirs_.all())
    if (!dir.dropped) dirs.insert(parentOf(dir.clean));
  if (dirs.size() <= fewNames) renamedIn_.assign(dirs.begin(), dirs.end());
}

Result<void> Staging::commit() {
  KUV_TRY(overlap_.checkSteps());
  if (entry_.replaces()) KUV_TRY(entry_.keepOldList());
  // Every staged file, the entry and the record on disk before the point
  // of no return: a power cut then never leaves an installed name with
  // data that never reached the disk, nor a change that cannot be
  // finished.
  KUV_TRY(recordCommit());
  tell(InstallPhase::syncingStaged);
  KUV_TRY(fileSystems_.sync(root_));
  noteRenamedIn();
  // The sync is the last wait before the point of no return: an interrupt
  // that came meanwhile still undoes the whole change.
  KUV_TRY(sys::checkInterruption());
  KUV_TRY(journal_.addPointOfNoReturn(layout::inPending(layout::stagingName(sys::processId()))));
  KUV_TRY(journal_.sync());
  // From here on the change is finished, by this run or the next.
  committed_ = true;
  keepRecord_ = true;
  tell(InstallPhase::committing);
  // The old version's paths first: a directory that a new file replaces
  // must be gone before its rename. None of them is a path the new
  // version installs.
  RemovalDirs touched(fileSystems_);
  const std::vector<RemovalStep>& removal = overlap_.steps();
  for (size_t i = 0; i < removal.size(); ++i) {
    KUV_TRY(takeRemovalStep(root_, removal[i], touched));
    // Told now and then: a removal of many files takes its time.
    if (i % 256 == 0 || i + 1 == removal.size())
      tell(InstallPhase::removingOld, i + 1, removal.size());
  }
  if (!removal.empty()) tell(InstallPhase::committing);
  KUV_TRY(stagedDirs_.commit(root_, tempPrefix_));
  KUV_TRY(staged_.commit());
  KUV_TRY(entry_.put());
  // Success means on disk: the renames, the entry and the removal, on
  // every file system that it deleted from too.
  tell(InstallPhase::syncing);
  if (renamedIn_.empty() || !removal.empty()) KUV_TRY(fileSystems_.sync(root_));
  for (const std::string& rel : renamedIn_) {
    KUV_TRY_ASSIGN(auto dir, root_.open(rel, sys::OpenAs::dir, sys::Follow::yes));
    KUV_TRY(sys::syncData(dir, root_.shown(rel)));
  }
  keepRecord_ = false;
  journal_.discard();
  return {};
}

}  // namespace kuv
