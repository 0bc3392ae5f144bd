#include "core/sys/sys_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace kuv::sys {

using detail::openAt;

Result<Fd> openLockFileAt(int dir, const std::string& name, const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, shown);
}

Result<void> tightenLockFile(const Fd& fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", shown, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0077) == 0) return {};
  if (::fchmod(fd.get(), 0600) != 0) return systemError("chmod", shown, errno);
  return {};
}

Result<void> lockExclusive(const Fd& fd, const std::string& shown) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return systemError("lock", shown, errno);
  }
  return {};
}

namespace {

volatile sig_atomic_t lockTimerFired = 0;

void onLockTimer(int) { lockTimerFired = 1; }

// Arms a one-shot SIGALRM whose handler lets a blocking call return with
// EINTR; restores the previous handling when it goes.
class LockTimer {
 public:
  explicit LockTimer(unsigned millis) {
    lockTimerFired = 0;
    struct sigaction action {};
    action.sa_handler = onLockTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: flock must come back
    ::sigaction(SIGALRM, &action, &previous_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    struct itimerspec when {};
    when.it_value.tv_sec = millis / 1000;
    when.it_value.tv_nsec = static_cast<long>(millis % 1000) * 1000000;
    if (armed_) ::timer_settime(timer_, 0, &when, nullptr);
  }
  ~LockTimer() {
    if (armed_) ::timer_delete(timer_);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

 private:
  struct sigaction previous_ {};
  timer_t timer_{};
  bool armed_ = false;
};

}  // namespace

Result<bool> lockExclusiveWithin(const Fd& fd, unsigned millis, const std::string& shown) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return systemError("lock", shown, errno);
  // Blocking in flock until the timer interrupts it: no polling. Should the
  // timer fire before flock is entered, the wait just goes on unannounced.
  LockTimer timer(millis);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) return true;
    if (errno != EINTR) return systemError("lock", shown, errno);
    if (lockTimerFired) return false;
  }
}

}  // namespace kuv::sys
