// The calls under the change lock: its file opened, tightened and locked.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"

namespace kuv::sys {

// Opens `name` in `dir` for reading and writing, creating it (mode 0600)
// if missing, never truncating it nor following a link there.
Result<Fd> openLockFileAt(int dir, const std::string& name, const std::string& shown);
// Makes the open lock file 0600 when it is a regular file owned by root
// that others may open.
Result<void> tightenLockFile(const Fd& fd, const std::string& shown);
// Waits for an exclusive flock on `fd`.
Result<void> lockExclusive(const Fd& fd, const std::string& shown);
// Tries to take an exclusive flock on `fd` for at most `millis`
// milliseconds, sleeping meanwhile: true when it is held, false when the
// time ran out with the lock still someone else's.
Result<bool> lockExclusiveWithin(const Fd& fd, unsigned millis, const std::string& shown);

}  // namespace kuv::sys
