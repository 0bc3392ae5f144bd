#include "core/removal.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <string>
#include <unordered_set>

#include "core/database.h"
#include "core/install_root.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/sys.h"

namespace kuv {

namespace {

void tell(RemovalObserver* observer, std::string_view path) {
  if (observer) observer->onRemoving(path);
}

// A hard link to a set-user-ID or set-group-ID file, made elsewhere by
// anyone, would keep a privileged copy alive once our name is gone;
// clearing the bits first disarms every link. The mode is read from the
// same handle that is changed, so a file swapped in under the name only
// ever loses those bits. A symbolic link is left alone (its target is not
// ours). Best effort: when the bits cannot be cleared, refusing to remove
// the file would keep the privileged file in place all the same.
void clearSetIdBits(const InstallRoot::Parent& at, const std::string& path) {
  auto handle = sys::openHandleAt(at.dir.get(), at.name, sys::Follow::no, path);
  if (!handle) return;
  auto st = sys::fstat(*handle, path);
  constexpr mode_t setId = S_ISUID | S_ISGID;
  if (!st || !st->isRegular() || (st->mode & setId) == 0) return;
  (void)sys::chmodHandle(*handle, st->mode & 07777 & ~setId, path);
}

// An upgrade's removal: the paths it told of but left in place.
struct Upgrade {
  RemovalKeeper& keeper;
  std::unordered_set<std::string> left;
};

// Whether the open directory `dir` (shown as `path`) holds something that
// keeps it: for an upgrade, neither what the removal told of and left nor
// what is staged does, so that the lines are those of a removal before the
// install.
Result<bool> holdsSomething(const sys::Fd& dir, const std::string& path, Upgrade* upgrade) {
  if (!upgrade) return sys::dirHasEntriesOf(dir, path);
  KUV_TRY_ASSIGN(auto names, sys::readDirNamesOf(dir, path));
  for (const auto& name : names) {
    std::string inside = joinPath(path, name);
    if (!upgrade->left.contains(inside) && !upgrade->keeper.isStaged(inside)) return true;
  }
  return false;
}

// Whether a path just told of stays for the upgrade: the new version's
// commit replaces it in one step, or its staged files keep the directory
// (`dir`, when the path is one).
Result<bool> leaves(const std::string& path, const sys::Fd* dir, Upgrade* upgrade) {
  if (!upgrade) return false;
  bool stays = upgrade->keeper.installs(path);
  if (!stays && dir) {
    KUV_TRY_ASSIGN(bool held, sys::dirHasEntriesOf(*dir, path));
    stays = held;
  }
  if (stays) upgrade->left.insert(path);
  return stays;
}

// A path listed as a directory: the package made it only if it is one
// itself. Whatever else stands there (a file, a FIFO or device the package's
// directory member met, a link to a directory such as a merged-/usr `lib`)
// was there before, and stays without a word, as a directory that still
// holds something does.
Result<void> removeListedDir(const InstallRoot& root, const std::string& listed,
                             RemovalObserver* observer, Upgrade* upgrade) {
  const std::string path = root.shown(listed);
  if (upgrade && upgrade->keeper.isStaged(path)) return {};
  auto at = root.parent(listed, "stat");
  if (!at) return at.error().isNotFound() ? Result<void>() : at.error();
  auto st = sys::statAt(at->dir.get(), at->name, sys::Follow::no, path);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return st.error();
  }
  if (!st->isDir()) return {};
  KUV_TRY_ASSIGN(sys::Fd dir, sys::openDirAt(at->dir.get(), at->name, sys::Follow::no, path));
  auto held = holdsSomething(dir, path, upgrade);
  if (!held) return held.error();
  if (*held) return {};
  tell(observer, path);
  KUV_TRY_ASSIGN(bool stays, leaves(path, &dir, upgrade));
  if (stays) return {};
  return sys::unlinkAt(at->dir.get(), at->name, sys::Unlink::dir, path);
}

// What `listed` resolves to inside the root.
Result<sys::FileStatus> statListed(const InstallRoot& root, const InstallRoot::Parent& at,
                                   const std::string& listed, const std::string& path) {
  KUV_TRY_ASSIGN(auto st, sys::statAt(at.dir.get(), at.name, sys::Follow::no, path));
  if (!st.isSymlink()) return st;
  auto target = root.open(listed, sys::OpenAs::handle, sys::Follow::yes);
  if (!target) return sys::systemError("stat", path, target.error().sysErrno());
  return sys::fstat(*target, path);
}

// One listed path, judged by what it resolves to: gone already or a
// directory that still holds something, it stays without a word.
Result<void> removeListed(const InstallRoot& root, const std::string& listed,
                          RemovalObserver* observer, Upgrade* upgrade) {
  const std::string path = root.shown(listed);
  if (upgrade && upgrade->keeper.isStaged(path)) return {};
  auto at = root.parent(listed, "stat");
  if (!at) return at.error().isNotFound() ? Result<void>() : at.error();
  auto st = statListed(root, *at, listed, path);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return st.error();
  }
  std::optional<sys::Fd> dir;
  if (st->isDir()) {
    KUV_TRY_ASSIGN(dir, root.open(listed, sys::OpenAs::dir, sys::Follow::yes));
    auto held = holdsSomething(*dir, path, upgrade);
    if (!held) return held.error();
    if (*held) return {};
  }
  tell(observer, path);
  KUV_TRY_ASSIGN(bool stays, leaves(path, dir ? &*dir : nullptr, upgrade));
  if (stays) return {};
  // What was seen is the link's target when the path is a link; only a
  // set-ID file (or a link to one) needs the careful look of clearSetIdBits.
  if (!st->isDir() && (st->mode & (S_ISUID | S_ISGID)) != 0) clearSetIdBits(*at, path);
  // Never through a link in the last element: a link goes itself. A path
  // that resolves to a directory is one, or a link to one.
  const int parent = at->dir.get();
  if (!st->isDir()) return sys::unlinkAt(parent, at->name, sys::Unlink::file, path);
  auto gone = sys::unlinkAt(parent, at->name, sys::Unlink::dir, path);
  if (!gone && gone.error().sysErrno() == ENOTDIR)
    return sys::unlinkAt(parent, at->name, sys::Unlink::file, path);
  return gone;
}

// The entry leaves the database in one rename, so that neither a reader nor
// a run killed meanwhile meets it half deleted: it is moved into the pending
// directory under a record (journal.h) and deleted there, and a later run
// finishes a deletion that a kill cut short. Where it cannot be moved (no
// record can be written, or the rename is refused) it is deleted in place.
Result<void> removeEntryDir(const InstallRoot& root, std::string_view pkg,
                            const std::string& entry) {
  auto data = root.open(dataDirOf("/"), sys::OpenAs::dirHandle, sys::Follow::yes);
  if (!data) return sys::systemError("remove", entry, data.error().sysErrno());
  const std::string name(pkg);
  Journal journal(root);
  std::string parkName = layout::parkingName(sys::processId());
  std::string parked = joinPath(pendingDirOf(root.dir()), parkName);
  if (journal.add(JournalKind::stagedEntry, layout::inPending(parkName)) &&
      sys::renameAt(data->get(), name, journal.pendingDir().get(), parkName, entry, parked)) {
    // On failure the record stays, so that a later run tries again.
    KUV_TRY(sys::removeTreeAt(journal.pendingDir().get(), parkName, parked));
    journal.discard();
    return {};
  }
  journal.discard();
  return sys::removeTreeAt(data->get(), name, entry);
}

}  // namespace

Result<void> removePackage(std::string_view pkg, RemovalObserver* observer, RemovalKeeper* keeper) {
  if (!isValidPackageName(pkg)) return {};
  const InstallRoot root = compiledRoot();
  std::optional<Upgrade> upgrade;
  if (keeper) upgrade.emplace(Upgrade{*keeper, {}});
  Upgrade* up = upgrade ? &*upgrade : nullptr;
  std::string entry = pkgDir(pkg);
  // The list stands in descending byte order, so everything the package put
  // inside a directory comes before the directory itself; it is read as the
  // removal goes, so that a list of any length takes no more memory.
  FilesListReader list(pkg);
  for (std::string listed; list.next(listed);) {
    // Resolved inside the root, links and ".." elements alike.
    if (listed.ends_with('/'))
      KUV_TRY(removeListedDir(root, listed, observer, up));
    else
      KUV_TRY(removeListed(root, listed, observer, up));
  }
  // Told at the same moment all the same: for the user the old version is
  // gone now, and the commit that follows swaps the entries in one step.
  if (up) {
    tell(observer, entry);
    return {};
  }
  KUV_TRY(removeEntryDir(root, pkg, entry));
  // On disk before anyone is told that the package is gone.
  if (auto data = root.open(dataDirOf("/"), sys::OpenAs::dir, sys::Follow::yes))
    KUV_TRY(sys::syncFileSystem(*data, dataDir()));
  tell(observer, entry);
  return {};
}

}  // namespace kuv
