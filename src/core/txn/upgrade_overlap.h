// Where an install meets the installed version it replaces. The old
// version's removal is planned against what is staged (removal.h): a path
// the new version installs stays for the commit's rename, the install's
// own staged names are not the old version's, and the steps come back here
// for the commit to take. What the new version puts where a file or a
// directory stands needs those steps to take it away first; checked here
// while nothing has changed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/name_list.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"
#include "core/txn/removal.h"
#include "core/txn/staged_dirs.h"
#include "core/txn/staged_files.h"

namespace kuv {

class UpgradeOverlap : public RemovalKeeper {
 public:
  // The install's members are `list`'s lines, staged as `files` and
  // `dirs` below `root`, its temporary names beginning with `tempPrefix`.
  // All but the prefix must outlive it.
  UpgradeOverlap(const InstallRoot& root, const NameList& list, const StagedFiles& files,
                 StagedDirs& dirs, std::string tempPrefix)
      : root_(root), list_(list), files_(files), dirs_(dirs), tempPrefix_(std::move(tempPrefix)) {}

  // Once the entry is staged. Paths are the same when their parents
  // resolve to the same directory and their names agree.
  Result<bool> installs(const sys::Fd& dir, const std::string& name) override;
  bool isStaged(std::string_view path) override;
  void removes(std::vector<RemovalStep> steps) override;
  const std::vector<RemovalStep>& steps() const { return steps_; }

  // With the members staged (`waiting` the files that have no name yet,
  // last in archive order): fine when nothing needs the old version's
  // removal or package `name` is installed; otherwise the failure of the
  // first member that needs it.
  Result<void> checkInstalled(const std::string& name,
                              const std::vector<StagedFiles::File>& waiting) const;
  // `walk` (failed), or the failure of a member before the one that
  // stopped it: a file over a directory, or a member below a directory
  // where a file stands, that the removal of the installed version of
  // package `name` would not make way for. An install that removed the
  // old version first would have failed there, in archive order.
  Result<void> earlierFailure(Result<void> walk, const std::string& name,
                              const std::vector<StagedFiles::File>& waiting) const;
  // With the steps handed over: each file over a directory has the
  // directory taken away, and each directory staged over a file has the
  // file taken away or, with nothing below it, is dropped and the file
  // stays.
  Result<void> checkSteps() {
    KUV_TRY(checkReplacedDirs());
    return checkStagedDirs();
  }

 private:
  Result<void> checkReplacedDirs() const;
  Result<void> checkStagedDirs();

  const InstallRoot& root_;
  const NameList& list_;
  const StagedFiles& files_;
  StagedDirs& dirs_;
  std::string tempPrefix_;
  // Made on the first question: the listed paths as their parent
  // directories' device and inode and their names.
  bool installedKnown_ = false;
  std::unordered_set<std::string> installed_;
  // Of those, the files that replace a directory: the directory is not
  // the same path, and goes with the old version.
  std::unordered_set<std::string> replacing_;
  std::vector<RemovalStep> steps_;
};

}  // namespace kuv
