// Bookkeeping that keeps a killed or concurrent kuv from leaving a
// half-changed system.
//
// Below the install directory, beside the database:
//
//   var/lib/kuv/lock            flock'ed for each change; never deleted
//   var/lib/kuv/pending/PID     what run PID created and has not committed
//   var/lib/kuv/pending/PID.entry  the database entry run PID is writing
//   var/lib/kuv/pending/PID.removed  an entry run PID is deleting
//
// A pending record is a sequence of entries, each a kind byte, a path
// relative to the install directory and a NUL byte: 'F' a directory that
// holds temporary files of the run, 'd' a directory the run made (removed
// again when it is empty), 'e' a staged database entry (removed with what it
// holds), 'c' the same staged entry once the commit has begun (when it is
// gone, it went into the database, and the run's directories stay). Entries
// are written before the thing they name can exist, except directories,
// which are recorded right after they are made (an empty directory is a
// harmless leftover; removing a directory the run did not make would not
// be).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sys.h"

namespace kuv {

// Temporary files of run PID are named ".kuv-PID-N.new\n". The line feed,
// which no member name may hold, means that they can never clash with a
// package's own files.
std::string tempPrefix(std::string_view pid);  // ".kuv-PID-"
std::string tempName(std::string_view prefix, uint32_t number);
bool isTempName(std::string_view name, std::string_view prefix);

// "var/lib/kuv" below `installDir`, and its "pending" directory.
std::string stateDirOf(std::string_view installDir);
std::string pendingDirOf(std::string_view installDir);

class Journal {
 public:
  explicit Journal(std::string installDir) : installDir_(std::move(installDir)) {}
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  // Records `relPath` (relative to the install directory) with `kind`.
  // The record file is made on first use.
  Result<void> add(char kind, std::string_view relPath);
  // Puts what was added on disk (when anything was added since the last
  // time), so that it survives a power cut: due before anything that a
  // new entry names comes into being.
  Result<void> sync();
  bool synced() const { return !dirty_; }
  // Deletes the record: everything it named is committed or removed.
  void discard();

 private:
  std::string installDir_;
  std::string recordPath_;
  sys::Fd record_;
  bool dirty_ = false;
};

// The exclusive lock under which one operand's change runs. Read-only
// commands take no lock. Taking it never fails: a run that may not even
// open the lock file can change nothing that another run could, and goes on
// to meet its real error where it tries. Once it is held, what killed runs
// left behind is cleaned up (what cannot be cleaned now stays for later).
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
