// The exclusive lock under which one change runs, so that no two runs
// change the database at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/journal.h"
#include "core/sys.h"

namespace kuv {

// How long a run waits for the lock before it says that it is waiting.
inline constexpr unsigned lockPatienceMillis = 1000;

// Told once when a run has waited lockPatienceMillis for the lock.
// `holder` is the process id that the lock file names, or "" when it names
// none. Told too of each dead run whose change is finished or undone
// (journal.h), and of a lock that could not be taken (the change goes on
// without it, and without cleaning up after anyone).
class LockObserver : public RecoveryObserver {
 public:
  virtual void onWaiting(const std::string& lockFile, std::string_view holder) = 0;
  void onRecovering(std::string_view /*pid*/, bool /*finished*/) override {}
  virtual void onUnlocked(const Error& /*why*/) {}
};

// Held for one operand's change; read-only commands take no lock. Only a
// run that may write the lock file takes it: a run that may not could not
// change anything a holder changes, and goes on to meet its real error
// where it tries, while holding the lock it could keep every change of
// those who may waiting. So taking it never fails. Once it is held, the
// lock file names this run's process id, and what killed runs left behind
// is finished or cleaned up (what cannot be now stays for later). A lock
// that cannot be taken (a file system without flock) does not stop the
// change, but then nothing is cleaned up: the records may be a live run's.
class ChangeLock {
 public:
  // Waits as long as it takes, telling `observer` (if any) once when the
  // wait is long.
  static ChangeLock acquire(const std::string& installDir, LockObserver* observer = nullptr);
  ChangeLock(ChangeLock&&) = default;
  ChangeLock& operator=(ChangeLock&&) = default;

  // Why a change that a dead run left could not be finished or undone,
  // if it could not: it stays for a later run, and no change may go in
  // over it meanwhile, which that run's would then overwrite.
  const std::optional<Error>& unfinished() const { return unfinished_; }

 private:
  explicit ChangeLock(sys::Fd fd) : fd_(std::move(fd)) {}
  sys::Fd fd_;
  std::optional<Error> unfinished_;
};

}  // namespace kuv
