// The exclusive lock under which one change runs, so that no two runs
// change the database at once.
#pragma once

#include <string>

#include "core/sys.h"

namespace kuv {

// Held for one operand's change; read-only commands take no lock. Taking
// it never fails: a run that may not even open the lock file can change
// nothing that another run could, and goes on to meet its real error where
// it tries. Once it is held, what killed runs left behind is cleaned up
// (what cannot be cleaned now stays for later).
class ChangeLock {
 public:
  static ChangeLock acquire(const std::string& installDir);
  ChangeLock(ChangeLock&&) = default;
  ChangeLock& operator=(ChangeLock&&) = default;

 private:
  explicit ChangeLock(sys::Fd fd) : fd_(std::move(fd)) {}
  sys::Fd fd_;
};

}  // namespace kuv
