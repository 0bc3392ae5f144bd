#include "core/txn/lock.h"

#include <cerrno>

#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_lock.h"
#include "core/sys/sys_process.h"
#include "core/sys/sys_root.h"
#include "core/txn/install_root.h"
#include "core/txn/layout.h"

namespace kuv {

namespace {

// The process id that the lock file names, or "" when it holds anything
// else (a holder that has not written it yet, or an older kuv's empty file).
std::string holderOf(const sys::Fd& fd, const std::string& path) {
  std::string text;
  if (!sys::readAll(fd, text, path)) return "";
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return text;
}

}  // namespace

bool ChangeLock::mayNotWrite() const {
  const int err = unheld_ ? unheld_->sysErrno() : 0;
  return err == EACCES || err == EPERM || err == EROFS;
}

ChangeLock ChangeLock::acquire(const std::string& installDir, ChangeObserver* observer) {
  std::string path = lockFileOf(installDir);
  auto unlocked = [](Error why) { return ChangeLock(sys::Fd(), std::move(why)); };
  // The state directory resolves inside the install directory, as every
  // path of a change does.
  InstallRoot root(installDir);
  auto state = root.open(stateDirOf("/"), sys::OpenAs::dirHandle, sys::Follow::yes);
  if (!state && state.error().isNotFound()) state = root.makeDirs(stateDirOf("/"));
  if (!state) return unlocked(state.error());
  // Opened without truncation so that the file is never replaced: every run
  // must lock the same inode.
  auto fd = sys::openLockFileAt(state->get(), std::string(layout::lockName), path);
  if (!fd) return unlocked(fd.error());
  // Nobody else may open it, and so hold it: a reader's flock would keep
  // every change waiting.
  (void)sys::tightenLockFile(*fd, path);
  Result<void> held;
  auto taken = sys::lockExclusiveWithin(*fd, lockPatienceMillis, path);
  if (!taken) {
    held = taken.error();
  } else if (!*taken) {
    if (observer) observer->onWaiting(path, holderOf(*fd, path));
    held = sys::lockExclusive(*fd, path);
  }
  if (!held) return unlocked(held.error());
  (void)sys::replaceContent(*fd, std::to_string(sys::processId()) + "\n", path);
  return ChangeLock(std::move(*fd), std::nullopt);
}

}  // namespace kuv
