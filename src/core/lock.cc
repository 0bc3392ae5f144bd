#include "core/lock.h"

#include "core/journal.h"
#include "core/layout.h"

namespace kuv {

ChangeLock ChangeLock::acquire(const std::string& installDir) {
  std::string path = lockFileOf(installDir);
  // Opened without truncation so that the file is never replaced: every run
  // must lock the same inode. Read-only access is enough for flock.
  auto fd = sys::openLockFile(path);
  if (!fd && fd.error().isNotFound() && sys::makeDirAll(stateDirOf(installDir)).ok())
    fd = sys::openLockFile(path);
  if (!fd) fd = sys::openRead(path);
  if (!fd) return ChangeLock(sys::Fd());
  (void)sys::lockExclusive(*fd, path);
  (void)undoDeadRuns(installDir);
  return ChangeLock(std::move(*fd));
}

}  // namespace kuv
