#include "core/lock.h"

#include "core/install_root.h"
#include "core/journal.h"
#include "core/layout.h"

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

ChangeLock ChangeLock::acquire(const std::string& installDir, LockObserver* observer) {
  std::string path = lockFileOf(installDir);
  // The state directory resolves inside the install directory, as every
  // path of a change does.
  InstallRoot root(installDir);
  auto state = root.open(stateDirOf("/"), sys::OpenAs::dirHandle, sys::Follow::yes);
  if (!state && state.error().isNotFound()) state = root.makeDirs(stateDirOf("/"));
  if (!state) return ChangeLock(sys::Fd());
  // Opened without truncation so that the file is never replaced: every run
  // must lock the same inode.
  auto fd = sys::openLockFileAt(state->get(), std::string(layout::lockName), path);
  if (!fd) return ChangeLock(sys::Fd());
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
  // A lock that cannot be taken at all (a file system without flock) is no
  // reason to refuse the change, but without it a record may be a live
  // run's: nothing is replayed.
  if (!held) {
    if (observer) observer->onUnlocked(held.error());
    return ChangeLock(std::move(*fd));
  }
  (void)sys::replaceContent(*fd, std::to_string(sys::processId()) + "\n", path);
  ChangeLock lock(std::move(*fd));
  if (auto replayed = undoDeadRuns(installDir, observer); !replayed)
    lock.unfinished_ = Error(
        "the change of a stopped run could not be finished, and stays for a "
        "later run: " +
        replayed.error().message());
  return lock;
}

}  // namespace kuv
