/*
 * Resolves paths below one directory as though it were "/", through a root handle that root()
 * opens on first use and later calls share. open() is where a path meets that handle; parent(),
 * makeDirs() and the link case of statThroughLinks() go through it, so links on the way stay
 * inside. A failed open is rebuilt from its errno under the operation the caller asked for.
 */
#include "core/txn/install_root.h"

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"

namespace kuv {

InstallRoot::InstallRoot(std::string dir)
    : dir_(std::move(dir)), opened_(std::make_unique<Opened>()) {}

std::string InstallRoot::shown(std::string_view rel) const {
  return joinPath(dir_, cleanBelowRoot(rel));
}

// Opened once; a directory missing at first is looked for again next time,
// since a change makes it.
Result<const sys::Root*> InstallRoot::root() const {
  // Pairs with the release store below: a thread that sees done set also sees the root filled in,
  // without taking the lock.
  if (opened_->done.load(std::memory_order_acquire)) return &opened_->root;
  std::lock_guard hold(opened_->lock);
  if (!opened_->done.load(std::memory_order_relaxed)) {
    KUV_TRY_ASSIGN(opened_->root, sys::openRoot(dir_));
    opened_->done.store(true, std::memory_order_release);
  }
  return &opened_->root;
}

Result<bool> InstallRoot::isSystemRoot() const {
  KUV_TRY_ASSIGN(const sys::Root* r, root());
  return r->isSystemRoot;
}

Result<sys::Fd> InstallRoot::open(std::string_view rel, sys::OpenAs as, sys::Follow follow) const {
  std::string clean = cleanBelowRoot(rel);
  auto r = root();
  if (!r) return sys::systemError("open", joinPath(dir_, clean), r.error().sysErrno());
  return sys::openInRoot(**r, clean, as, follow, joinPath(dir_, clean));
}

Result<InstallRoot::Parent> InstallRoot::parent(std::string_view rel, std::string_view op) const {
  std::string clean = cleanBelowRoot(rel);
  // "/usr/lib" splits at 4 into "/usr" and "lib"; "/etc" splits at 0, where "/" has to be put
  // back; "/" leaves an empty name, turned into ".".
  const size_t slash = clean.find_last_of('/');
  std::string name = clean.substr(slash + 1);
  std::string above = slash == 0 ? "/" : clean.substr(0, slash);
  if (name.empty()) name = ".";
  auto dir = open(above, sys::OpenAs::dirHandle, sys::Follow::yes);
  if (!dir) return sys::systemError(op, joinPath(dir_, clean), dir.error().sysErrno());
  return Parent{std::move(*dir), std::move(name)};
}

Result<sys::FileStatus> InstallRoot::statThroughLinks(int dir, const std::string& name,
                                                      std::string_view rel,
                                                      const std::string& shown, bool* link) const {
  KUV_TRY_ASSIGN(auto st, sys::statAt(dir, name, sys::Follow::no, shown));
  // Set before the target is opened, so a dangling link is still told as a link when the call
  // fails.
  if (link) *link = st.isSymlink();
  if (!st.isSymlink()) return st;
  auto target = open(rel, sys::OpenAs::handle, sys::Follow::yes);
  if (!target) return sys::systemError("stat", shown, target.error().sysErrno());
  return sys::fstat(*target, shown);
}

Result<sys::FileStatus> InstallRoot::lstat(std::string_view rel) const {
  KUV_TRY_ASSIGN(Parent at, parent(rel, "stat"));
  return sys::statAt(at.dir.get(), at.name, sys::Follow::no, shown(rel));
}

Result<sys::Fd> InstallRoot::makeDirs(std::string_view rel, mode_t mode) const {
  std::string clean = cleanBelowRoot(rel);
  const std::string shownPath = joinPath(dir_, clean);
  if (auto r = root(); !r) {
    // Only a root that is missing is made (the test binary's relative one);
    // any other failure to open it is the answer, never a reason to retry.
    if (!r.error().isNotFound()) return r.error();
    // The install directory itself resolves as an ordinary path.
    KUV_TRY(sys::makeDirAll(dir_, mode));
    if (r = root(); !r) return sys::systemError("mkdir", dir_, r.error().sysErrno());
  }
  // The whole path is tried first, climbing only while something is missing: for "/a/b" with
  // neither there, the calls recurse to "/", which opens, then make "a" and "b" on the way back.
  auto dir = open(clean, sys::OpenAs::dir, sys::Follow::yes);
  if (dir) return dir;
  if (!dir.error().isNotFound())
    return sys::systemError("mkdir", shownPath, dir.error().sysErrno());
  const size_t slash = clean.find_last_of('/');
  KUV_TRY_ASSIGN(sys::Fd above, makeDirs(slash == 0 ? "/" : clean.substr(0, slash), mode));
  auto made = sys::makeDirAt(above.get(), clean.substr(slash + 1), mode, shownPath);
  // Another process may have made it meanwhile, so an existing name is no failure yet; the open
  // that follows decides whether it is a directory.
  if (!made && !made.error().isExists()) return made.error();
  // Opened inside again: a link that stood there already resolves inside.
  dir = open(clean, sys::OpenAs::dir, sys::Follow::yes);
  if (!dir) return sys::systemError("mkdir", shownPath, dir.error().sysErrno());
  return dir;
}

}  // namespace kuv
