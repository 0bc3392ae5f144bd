// The file systems a change wrote to, renamed in or deleted from, each
// noted once by a directory on it, so that each is synced (syncfs) before
// the change counts as done: one sync a file system serves every file of
// it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"

namespace kuv {

class SyncSet {
 public:
  // Notes the file system of directory `rel` below the root, open as
  // `dir`, or an invalid descriptor when none was to be had: then found by
  // its path. The directory is opened again to be synced.
  Result<void> note(const InstallRoot& root, const sys::Fd& dir, const std::string& rel);
  // Notes the file system of the open directory `dir` (shown as `shown`),
  // which is kept open to be synced.
  Result<void> noteOpen(int dir, const std::string& shown);
  // Syncs every file system noted, those noted by a path below `root`.
  Result<void> sync(const InstallRoot& root) const;

 private:
  bool has(dev_t dev) const;

  struct FileSystem {
    dev_t dev;
    sys::Fd dir;       // or invalid: then
    std::string path;  // a directory on it, relative to the root, or as shown
  };
  std::vector<FileSystem> fileSystems_;
};

}  // namespace kuv
