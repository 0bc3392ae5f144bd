// The exclusive lock under which one change runs, so that no two runs
// change the database at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/txn/observer.h"

namespace kuv {

// How long a run waits for the lock before it says that it is waiting.
inline constexpr unsigned lockPatienceMillis = 1000;

// Held for one operand's change; read-only commands take no lock. Only a
// run that may write the lock file takes it: a run that may not could not
// change anything a holder changes, and goes on to meet its real error
// where it tries, while holding the lock it could keep every change of
// those who may waiting. Once it is held, the lock file names this run's
// process id. A lock that cannot be taken (a file system without flock, a
// failing disk) does not stop a change by itself: its holder decides
// (change.h), since without the lock the records of stopped runs may be a
// live run's.
class ChangeLock {
 public:
  // Waits as long as it takes, telling `observer` (if any) once when the
  // wait is long.
  static ChangeLock acquire(const std::string& installDir, ChangeObserver* observer = nullptr);
  ChangeLock(ChangeLock&&) = default;
  ChangeLock& operator=(ChangeLock&&) = default;

  bool held() const { return !unheld_; }
  // Why the lock is not held, if it is not.
  const std::optional<Error>& unheld() const { return unheld_; }
  // Whether it is not held because this run may not write the lock file
  // (then it goes on quietly, to meet its real error where it changes
  // something).
  bool mayNotWrite() const;

 private:
  ChangeLock(sys::Fd fd, std::optional<Error> unheld)
      : fd_(std::move(fd)), unheld_(std::move(unheld)) {}
  sys::Fd fd_;
  std::optional<Error> unheld_;
};

}  // namespace kuv
