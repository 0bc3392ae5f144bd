#include "core/txn/removal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/name_list.h"
#include "core/base/paths.h"
#include "core/sys/file_id.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"
#include "core/txn/database.h"
#include "core/txn/database_entry.h"
#include "core/txn/install_root.h"
#include "core/txn/journal.h"

namespace kuv {

namespace {

void tell(ChangeObserver* observer, std::string_view path) {
  if (observer) observer->onRemoving(path);
}

uint64_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

// What a removal has decided so far. Paths are kept as hashes, so that a
// list of many files costs a few bytes a line: the paths it told of, and
// those it deletes (an upgrade's).
struct Plan {
  RemovalKeeper* keeper;
  WideHashSet told;
  WideHashSet gone;
  // An upgrade's steps, handed to its commit.
  std::vector<RemovalStep> steps;
  // A removal's own: the act decided for the line planned last, and for
  // each line of the list its act in the low byte beside the high bits of
  // its hash, by which the second reading knows it again. Its record.
  RemovalStep::Act act = RemovalStep::Act::none;
  bool plainFile = false;
  std::vector<uint32_t> lines;
  std::optional<Journal> journal;
  // Directories whose names an upgrade's steps change, known to take the
  // change (by device and inode).
  std::unordered_set<FileId, FileIdHash> changeable;
  // The parent directory resolved last, and its path cleaned.
  std::optional<InstallRoot::Parent> parent;
  std::string parentRel;
};

// A line's key: the high bits of its hash, a plain file's bit and the act.
constexpr uint32_t keyBits = 0xff;
constexpr uint32_t plainBit = 0x80;
static_assert((static_cast<uint32_t>(RemovalStep::Act::file) & plainBit) == 0);

uint32_t lineKey(std::string_view line, RemovalStep::Act act, bool plainFile) {
  return (static_cast<uint32_t>(hashOf(line)) & ~keyBits) | (plainFile ? plainBit : 0) |
         static_cast<uint8_t>(act);
}

// Whether the open directory `dir` (shown as `path`) holds something that
// keeps it: neither what the removal told of nor what is staged does, so
// that the lines are those of a removal that deletes as it goes.
Result<bool> holdsSomething(const sys::Fd& dir, const std::string& path, const Plan& plan) {
  KUV_TRY_ASSIGN(auto names, sys::readDirNamesOf(dir, path));
  for (const auto& name : names) {
    std::string inside = joinPath(path, name);
    if (plan.told.contains(hashOf(inside))) continue;
    if (plan.keeper && plan.keeper->isStaged(inside)) continue;
    return true;
  }
  return false;
}

// Whether something in `dir` outlives the removal: what it leaves, or
// what is staged there.
Result<bool> keepsSomething(const sys::Fd& dir, const std::string& path, const Plan& plan) {
  KUV_TRY_ASSIGN(auto names, sys::readDirNamesOf(dir, path));
  for (const auto& name : names)
    if (!plan.gone.contains(hashOf(joinPath(path, name)))) return true;
  return false;
}

// A step an upgrade takes after its point of no return must not fail
// there: a directory that takes no change (read-only, not ours to write)
// fails the upgrade now, with nothing changed yet.
Result<void> checkChangeable(Plan& plan, const InstallRoot::Parent& at, const std::string& path) {
  KUV_TRY_ASSIGN(auto st, sys::fstat(at.dir, path));
  if (plan.changeable.contains(FileId::of(st))) return {};
  auto dir = sys::openDirAt(at.dir.get(), ".", sys::Follow::yes, path);
  if (!dir) return sys::systemError("remove", path, dir.error().sysErrno());
  if (auto can = sys::checkCreatableAt(*dir, path); !can)
    return sys::systemError("remove", path, can.error().sysErrno());
  plan.changeable.insert(FileId::of(st));
  return {};
}

// Told of `path`: for an upgrade, printed now; the step records what is
// done to it, unless the new version keeps it (`stays`).
Result<void> decide(Plan& plan, const InstallRoot::Parent& at, const std::string& listed,
                    const std::string& path, ChangeObserver* observer, RemovalStep::Act act,
                    bool stays) {
  plan.told.insert(hashOf(path));
  if (!plan.keeper) {
    plan.act = act;
    return {};
  }
  tell(observer, path);
  if (!stays) {
    KUV_TRY(checkChangeable(plan, at, path));
    plan.gone.insert(hashOf(path));
  }
  plan.steps.push_back(
      {.act = stays ? RemovalStep::Act::none : act, .listed = listed, .shown = path});
  return {};
}

// Whether an upgrade keeps `path` (`name` in `at`): the new version's
// commit replaces it in one step, or what outlives the removal keeps the
// directory (`dir`, when the path is one).
Result<bool> keeps(const Plan& plan, const InstallRoot::Parent& at, const std::string& path,
                   const sys::Fd* dir) {
  if (!plan.keeper) return false;
  KUV_TRY_ASSIGN(bool installed, plan.keeper->installs(at.dir, at.name));
  if (installed || !dir) return installed;
  return keepsSomething(*dir, path, plan);
}

// The directory that holds `listed`, resolved inside the root, or the
// one resolved last when it is the same: a list's paths come a directory
// at a time.
Result<const InstallRoot::Parent*> parentIn(const InstallRoot& root, const std::string& listed,
                                            Plan& plan) {
  const std::string clean = cleanBelowRoot(listed);
  if (clean != "/" && plan.parent && parentOf(clean) == plan.parentRel) {
    plan.parent->name = baseOf(clean);
    return &*plan.parent;
  }
  plan.parent.reset();
  KUV_TRY_ASSIGN(auto at, root.parent(listed, "stat"));
  plan.parent = std::move(at);
  plan.parentRel = clean == "/" ? std::string() : parentOf(clean);
  return &*plan.parent;
}

// A path listed as a directory: the package made it only if it is one
// itself. Whatever else stands there (a file, a FIFO or device the package's
// directory member met, a link to a directory such as a merged-/usr `lib`)
// was there before, and stays without a word, as a directory that still
// holds something does.
Result<void> planListedDir(const InstallRoot& root, const std::string& listed,
                           ChangeObserver* observer, Plan& plan) {
  const std::string path = root.shown(listed);
  if (plan.keeper && plan.keeper->isStaged(path)) return {};
  auto found = parentIn(root, listed, plan);
  if (!found) return found.error().isNotFound() ? Result<void>() : found.error();
  const InstallRoot::Parent* at = *found;
  auto st = sys::statAt(at->dir.get(), at->name, sys::Follow::no, path);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return st.error();
  }
  if (!st->isDir()) return {};
  KUV_TRY_ASSIGN(sys::Fd dir, sys::openDirAt(at->dir.get(), at->name, sys::Follow::no, path));
  KUV_TRY_ASSIGN(bool held, holdsSomething(dir, path, plan));
  if (held) return {};
  KUV_TRY_ASSIGN(bool stays, keeps(plan, *at, path, &dir));
  return decide(plan, *at, listed, path, observer, RemovalStep::Act::dir, stays);
}

// One listed path, judged by what it resolves to: gone already or a
// directory that still holds something, it stays without a word.
Result<void> planListed(const InstallRoot& root, const std::string& listed,
                        ChangeObserver* observer, Plan& plan) {
  const std::string path = root.shown(listed);
  if (plan.keeper && plan.keeper->isStaged(path)) return {};
  auto found = parentIn(root, listed, plan);
  if (!found) return found.error().isNotFound() ? Result<void>() : found.error();
  const InstallRoot::Parent* at = *found;
  bool link = false;
  auto st = root.statThroughLinks(at->dir.get(), at->name, listed, path, &link);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return st.error();
  }
  std::optional<sys::Fd> dir;
  if (st->isDir()) {
    KUV_TRY_ASSIGN(dir, root.open(listed, sys::OpenAs::dir, sys::Follow::yes));
    KUV_TRY_ASSIGN(bool held, holdsSomething(*dir, path, plan));
    if (held) return {};
  }
  KUV_TRY_ASSIGN(bool stays, keeps(plan, *at, path, dir ? &*dir : nullptr));
  // An upgrade's unlink would be refused past its point of no return.
  if (plan.keeper && !stays && st->unchangeable && !st->isDir()) {
    tell(observer, path);
    return sys::systemError("remove", path, EPERM);
  }
  // A plain file, as the plan saw it, is unlinked without another look:
  // no set-ID bits to clear first, and a directory put there meanwhile is
  // refused by the unlink itself.
  plan.plainFile = !link && st->isRegular() && (st->mode & (S_ISUID | S_ISGID)) == 0;
  // A path that resolves to a directory is one, or a link to one.
  return decide(plan, *at, listed, path, observer,
                st->isDir() ? RemovalStep::Act::dirOrLink : RemovalStep::Act::file, stays);
}

// Adds `kind` `text` to the record of a removal. A disk without room for
// it, which the removal may be meant to relieve, or a state directory this
// user may not write to, makes the removal go on without one, as a removal
// that a kill may cut short (one that may not change the state directory
// meets its own refusals); any other failure (EIO, a failed sync) stops it
// before anything goes.
Result<void> keptOrDropped(Plan& plan, Result<void> recorded) {
  if (recorded) return {};
  plan.journal->discard();
  plan.journal.reset();
  const int err = recorded.error().sysErrno();
  if (err == ENOSPC || err == EDQUOT || err == EACCES || err == EPERM || err == EROFS) return {};
  return recorded.error();
}

// Adds what `add` writes to the removal's record, when it keeps one.
template <typename Add>
Result<void> record(Plan& plan, Add add) {
  return plan.journal ? keptOrDropped(plan, add(*plan.journal)) : Result<void>();
}

Result<void> syncRecord(Plan& plan) {
  return plan.journal ? keptOrDropped(plan, plan.journal->sync()) : Result<void>();
}

// The steps planned for the lines of `list`, read again, each told before
// it is taken.
Result<void> takeSteps(const InstallRoot& root, FilesListStream& list, const Plan& plan,
                       ChangeObserver* observer, RemovalDirs& dirs) {
  list.rewind();
  std::string_view line;
  for (uint32_t key : plan.lines) {
    KUV_TRY_ASSIGN(bool more, list.next(line));
    // Under the change lock nothing of kuv's rewrites a list.
    if (!more || (key & ~keyBits) != (lineKey(line, RemovalStep::Act::none, false) & ~keyBits))
      return Error("read " + list.shown() + ": the list changed while it was removed");
    const auto act = static_cast<RemovalStep::Act>(key & keyBits & ~plainBit);
    if (act == RemovalStep::Act::none) continue;
    const RemovalStep step{.act = act,
                           .listed = std::string(line),
                           .shown = root.shown(line),
                           .lookFirst = (key & plainBit) == 0};
    tell(observer, step.shown);
    KUV_TRY(takeRemovalStep(root, step, dirs));
  }
  return {};
}

// A removal that stops before its last step keeps what went gone and the
// entry in place, for a second removal to finish: what went is put on
// disk (its own failure aside: the first one is told), and then the
// record, which has nothing left to finish, goes.
struct StopsHalfway {
  const InstallRoot& root;
  Plan& plan;
  const SyncSet& touched;
  bool armed = true;
  ~StopsHalfway() {
    if (!armed) return;
    (void)touched.sync(root);
    if (plan.journal) plan.journal->discard();
  }
};

}  // namespace

// A hard link to a set-user-ID or set-group-ID file, made elsewhere by
// anyone, would keep a privileged copy alive once our name is gone;
// clearing the bits first disarms every link. The mode is read from the
// same handle that is changed, so a file swapped in under the name only
// ever loses those bits. A symbolic link is left alone (its target is not
// ours). Best effort: when the bits cannot be cleared, refusing to remove
// the file would keep the privileged file in place all the same.
void clearSetIdBitsAt(int dir, const std::string& name, const std::string& shown) {
  auto handle = sys::openHandleAt(dir, name, sys::Follow::no, shown);
  if (!handle) return;
  auto st = sys::fstat(*handle, shown);
  constexpr mode_t setId = S_ISUID | S_ISGID;
  if (!st || !st->isRegular() || (st->mode & setId) == 0) return;
  (void)sys::chmodHandle(*handle, st->mode & 07777 & ~setId, shown);
}

Result<std::pair<int, std::string>> RemovalDirs::parentOf(const InstallRoot& root,
                                                          std::string_view rel) {
  const std::string clean = cleanBelowRoot(rel);
  std::string above = kuv::parentOf(clean);
  if (clean != "/" && lastDir_.valid() && above == lastParent_)
    return std::pair{lastDir_.get(), baseOf(clean)};
  KUV_TRY_ASSIGN(auto at, root.parent(rel, "remove"));
  // A directory that a step may delete from: its file system is synced
  // at the end.
  KUV_TRY(touched_.noteOpen(at.dir.get(), root.shown(above)));
  lastDir_ = std::move(at.dir);
  lastParent_ = clean == "/" ? std::string() : std::move(above);
  return std::pair{lastDir_.get(), std::move(at.name)};
}

Result<void> takeRemovalStep(const InstallRoot& root, const RemovalStep& step, RemovalDirs& dirs) {
  if (step.act == RemovalStep::Act::none) return {};
  const std::string& path = step.shown;
  auto found = dirs.parentOf(root, step.listed);
  // Below a file (a directory the new version made a file, say) a path is
  // as surely gone as a missing one.
  if (!found)
    return found.error().isNotFound() || found.error().sysErrno() == ENOTDIR ? Result<void>()
                                                                             : found.error();
  const auto& [parent, name] = *found;
  if (step.act == RemovalStep::Act::file && !step.lookFirst) {
    auto gone = sys::unlinkAt(parent, name, sys::Unlink::file, path);
    if (gone) return {};
    const int err = gone.error().sysErrno();
    // A directory standing where a file was listed is no longer the
    // package's file (EISDIR, or EPERM from some file systems); nor is
    // one that changed since the plan looked.
    if (err == ENOENT) return {};
    if (err != EISDIR && err != EPERM) return gone;
  }
  auto st = sys::statAt(parent, name, sys::Follow::no, path);
  if (!st) return st.error().isNotFound() ? Result<void>() : st.error();
  // Never through a link in the last element: a link goes itself.
  if (step.act == RemovalStep::Act::file ||
      (step.act == RemovalStep::Act::dirOrLink && !st->isDir())) {
    // A directory standing where a file was listed is no longer the
    // package's file.
    if (st->isDir()) return {};
    if (st->isRegular() && (st->mode & (S_ISUID | S_ISGID)) != 0)
      clearSetIdBitsAt(parent, name, path);
    auto gone = sys::unlinkAt(parent, name, sys::Unlink::file, path);
    if (!gone && gone.error().isNotFound()) return {};
    return gone;
  }
  if (!st->isDir()) return {};
  auto gone = sys::unlinkAt(parent, name, sys::Unlink::dir, path);
  if (gone) return {};
  const int err = gone.error().sysErrno();
  if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) return {};
  return gone;
}

Result<void> removePackage(const InstallRoot& root, std::string_view pkg, ChangeObserver* observer,
                           RemovalKeeper* keeper) {
  if (!isValidPackageName(pkg)) return {};
  const Database db(root);
  const std::string entry = db.pkgDir(pkg);
  // Read whole before anything changes, a line at a time: a list that
  // cannot be read must not leave the package's files listed by no entry.
  KUV_TRY_ASSIGN(auto list, db.openFilesListStrict(Database::pkgDirRel(pkg)));
  Plan plan{.keeper = keeper};
  SyncSet touched;
  RemovalDirs dirs(touched);
  StopsHalfway halfway{root, plan, touched};
  if (!keeper) {
    // The record is written as the steps are planned, a batch at a time;
    // killed before its point of no return, it is undone: nothing.
    plan.journal.emplace(root);
    plan.journal->batch(true);
    KUV_TRY(record(plan, [&](Journal& j) { return j.addPackage(pkg); }));
  }
  // The list stands in descending byte order, so everything the package put
  // inside a directory comes before the directory itself.
  std::optional<Error> stopped;
  std::string_view line;
  for (;;) {
    KUV_TRY_ASSIGN(bool more, list.next(line));
    if (!more) break;
    // Resolved inside the root, links and ".." elements alike.
    const std::string listed(line);
    plan.act = RemovalStep::Act::none;
    plan.plainFile = false;
    auto planned = listed.ends_with('/') ? planListedDir(root, listed, observer, plan)
                                         : planListed(root, listed, observer, plan);
    if (!planned) {
      stopped = planned.error();
      break;
    }
    if (keeper) continue;
    plan.lines.push_back(lineKey(listed, plan.act, plan.plainFile));
    if (plan.act != RemovalStep::Act::none)
      KUV_TRY(record(plan, [&](Journal& j) { return j.addRemovalStep(plan.act, listed); }));
  }
  // An upgrade's removal changes nothing.
  if (keeper) {
    if (stopped) return *stopped;
    // Told at the same moment all the same: for the user the old version
    // is gone now, and the commit that follows swaps the entries in one
    // step.
    tell(observer, entry);
    keeper->removes(std::move(plan.steps));
    return {};
  }
  if (stopped) {
    // A removal goes as far as it can and stops where it met the failure:
    // its record, without a point of no return (undone, it deletes
    // nothing), is on disk before the first step.
    KUV_TRY(syncRecord(plan));
    KUV_TRY(takeSteps(root, list, plan, observer, dirs));
    return *stopped;
  }
  KUV_TRY(record(plan, [&](Journal& j) { return j.addPointOfNoReturn(pkg); }));
  KUV_TRY(syncRecord(plan));
  KUV_TRY(takeSteps(root, list, plan, observer, dirs));
  // Past the steps a failure leaves the record, from which the next run
  // finishes the removal.
  halfway.armed = false;
  KUV_TRY(db.deleteEntry(pkg, plan.journal ? &*plan.journal : nullptr));
  // On disk before anyone is told that the package is gone, on each file
  // system it lay on, the record's end too: a record that came back after
  // a power cut would only finish what is done.
  KUV_TRY_ASSIGN(auto data, root.open(Database::dataDirRel(), sys::OpenAs::dir, sys::Follow::yes));
  KUV_TRY(touched.noteOpen(data.get(), db.dataDir()));
  KUV_TRY(touched.sync(root));
  if (plan.journal) {
    plan.journal->discard();
    plan.journal.reset();
    KUV_TRY(sys::syncFileSystem(data, db.dataDir()));
  }
  tell(observer, entry);
  return {};
}

}  // namespace kuv
