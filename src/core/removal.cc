#include "core/removal.h"

#include <sys/stat.h>

#include <cerrno>

#include <string>

#include "core/database.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/root_dir.h"
#include "core/sys.h"

namespace kuv {

namespace {

// Progress goes straight to standard output, unbuffered, so that the line of
// a path whose removal then fails is out before the caller's fatal report.
// A failed write stops nothing.
void printRemoving(std::string_view path) {
  std::string line = "Removing: ";
  line.append(path).push_back('\n');
  sys::writeStandard(1, line);
}

// A listed path below the root. Cleaning it as an absolute path first keeps
// its ".." elements from climbing above the root, whatever the root is.
std::string underRoot(std::string_view listed) {
  return joinPath(rootDir, cleanBelowRoot(listed));
}

// A hard link to a set-user-ID or set-group-ID file, made elsewhere by
// anyone, would keep a privileged copy alive once our name is gone;
// clearing the bits first disarms every link. The mode is read from the
// same handle that is changed, so a file swapped in under the name only
// ever loses those bits. A symbolic link is left alone (its target is not
// ours). Best effort: when the bits cannot be cleared, refusing to remove
// the file would keep the privileged file in place all the same.
void clearSetIdBits(const std::string& path) {
  auto handle = sys::openHandleAt(sys::cwd, path, sys::Follow::no, path);
  if (!handle) return;
  auto st = sys::fstat(*handle, path);
  constexpr mode_t setId = S_ISUID | S_ISGID;
  if (!st || !st->isRegular() || (st->mode & setId) == 0) return;
  (void)sys::chmodHandle(*handle, st->mode & 07777 & ~setId, path);
}

// One listed path, judged by what it resolves to: gone already or a
// directory that still holds something, it stays without a word.
Result<void> removeListed(const std::string& path) {
  auto st = sys::stat(path);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return st.error();
  }
  if (st->isDir()) {
    auto held = sys::dirHasEntries(path);
    if (!held) return held.error();
    if (*held) return {};
  }
  printRemoving(path);
  // What stat saw is the link's target when the path is a link; only a
  // set-ID file (or a link to one) needs the careful look of clearSetIdBits.
  if (!st->isDir() && (st->mode & (S_ISUID | S_ISGID)) != 0) clearSetIdBits(path);
  // Never through a link in the last element: a link goes itself. A path
  // that resolves to a directory is one, or a link to one.
  if (!st->isDir()) return sys::unlinkAt(sys::cwd, path, false, path);
  auto gone = sys::unlinkAt(sys::cwd, path, true, path);
  if (!gone && gone.error().sysErrno() == ENOTDIR) return sys::unlinkAt(sys::cwd, path, false, path);
  return gone;
}

// The entry leaves the database in one rename, so that neither a reader nor
// a run killed meanwhile meets it half deleted: it is moved into the pending
// directory under a record (journal.h) and deleted there, and a later run
// finishes a deletion that a kill cut short. Where it cannot be moved (no
// record can be written, or the rename is refused) it is deleted in place.
Result<void> removeEntryDir(const std::string& entry) {
  Journal journal(rootDir);
  std::string name = std::to_string(sys::processId()) + ".removed";
  std::string parked = joinPath(pendingDirOf(rootDir), name);
  if (journal.add('e', joinPath("var/lib/kuv/pending", name)) && sys::rename(entry, parked)) {
    // On failure the record stays, so that a later run tries again.
    KUV_TRY(sys::removeTree(parked));
    journal.discard();
    return {};
  }
  journal.discard();
  return sys::removeTree(entry);
}

}  // namespace

Result<void> removePackage(std::string_view pkg) {
  if (!isValidPackageName(pkg)) return {};
  std::string entry = pkgDir(pkg);
  // The list stands in descending byte order, so everything the package put
  // inside a directory comes before the directory itself.
  for (const auto& listed : getPackageFiles(pkg)) KUV_TRY(removeListed(underRoot(listed)));
  KUV_TRY(removeEntryDir(entry));
  // On disk before anyone is told that the package is gone.
  if (auto data = sys::openDir(dataDir())) KUV_TRY(sys::syncFileSystem(*data, dataDir()));
  printRemoving(entry);
  return {};
}

}  // namespace kuv
