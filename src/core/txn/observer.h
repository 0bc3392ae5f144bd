// What a change has to show, told as it happens from the thread that makes
// it: the lock, the runs it finishes or undoes, an install's headway and
// phases, each path a removal deletes. Every method does nothing unless
// overridden; none may print to standard output but onRemoving's caller's
// own lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kuv {

struct packageInfo;

// What an install has done so far, for a progress display.
struct InstallProgress {
  uint64_t compressedRead = 0;   // bytes of the package file consumed
  uint64_t compressedTotal = 0;  // the package file's size
  uint64_t bytesWritten = 0;     // of file data
  uint64_t members = 0;          // of the files/ tree, handled
};

// What an install does once its package is read and staged, each phase
// told as it begins: the sync of what was staged (the last wait before the
// point of no return), the commit past that point (the renames and the
// entry), with the old version's removal first, told with its headway
// (`done` of `total` steps), the sync that ends it; or, should it stop
// before the point of no return, the undoing of what it staged.
enum class InstallPhase { syncingStaged, committing, removingOld, syncing, undoing };
struct PhaseProgress {
  InstallPhase phase;
  uint64_t done = 0;
  uint64_t total = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  // The run has waited lockPatienceMillis for the lock (lock.h); `holder`
  // is the process id the lock file names, or "".
  virtual void onWaiting(const std::string& /*lockFile*/, std::string_view /*holder*/) {}
  // The change goes on without the lock, for any reason but that this run
  // may not write the lock file.
  virtual void onUnlocked(const Error& /*why*/) {}
  // A dead run's record is replayed: `finished` when its change is rolled
  // forward, otherwise undone.
  virtual void onRecovering(std::string_view /*pid*/, bool /*finished*/) {}
  // The change itself begins: the lock held, or found not to be had.
  virtual void onBegun() {}
  // After each member and piece of data an install reads.
  virtual void onProgress(const InstallProgress& /*progress*/) {}
  // As each phase after the staging begins (and as the old version's
  // removal goes on).
  virtual void onPhase(const PhaseProgress& /*progress*/) {}
  // Once, as soon as the first pkg.info has been read, whatever follows:
  // its record may not yet be the package's, should a later one differ or
  // its name be refused.
  virtual void onRecord(const packageInfo& /*record*/) {}
  // Each path a removal deletes (an upgrade's removal included): a listed
  // path before it is deleted, so that the path of a failure is the last
  // one told; the entry after it is gone.
  virtual void onRemoving(std::string_view /*path*/) {}
};

}  // namespace kuv
