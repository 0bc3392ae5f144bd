// Taking an installed package off the system: planned whole with nothing
// changed, recorded (journal.h), then taken, so that a run killed halfway
// is finished by the next one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"
#include "core/txn/journal.h"
#include "core/txn/observer.h"
#include "core/txn/sync_set.h"

namespace kuv {

// One listed path of a removal and what is done to it (the record keeps
// the act).
struct RemovalStep {
  using Act = RemovalAct;
  Act act = Act::none;
  std::string listed;  // the line of the files list
  std::string shown;   // below the install directory, for messages
  // Looked at again before it is taken (false: a plain file without
  // set-ID bits when planned, unlinked at once).
  bool lookFirst = true;
};

// The directories a run of removal steps works in: the last parent kept
// open from one step to the next, the file system of each noted in
// `touched`, which the change syncs before it counts as done.
class RemovalDirs {
 public:
  explicit RemovalDirs(SyncSet& touched) : touched_(touched) {}

  // The directory holding `rel` (a listed path), resolved inside `root`
  // (the last one again for the same parent), its file system noted; and
  // the last element of `rel`.
  Result<std::pair<int, std::string>> parentOf(const InstallRoot& root, std::string_view rel);

 private:
  SyncSet& touched_;
  std::string lastParent_;  // cleaned, below the root
  sys::Fd lastDir_;
};

// Takes one step as far as it still goes: a path gone already, or a
// directory holding something again, is done; any other failure is the
// error. The file system deleted from is noted in `dirs`.
Result<void> takeRemovalStep(const InstallRoot& root, const RemovalStep& step, RemovalDirs& dirs);

// Best effort: clears the set-ID bits of the regular file `name` in `dir`
// (a link not followed), so that no hard link elsewhere keeps a privileged
// copy of a file removed or replaced.
void clearSetIdBitsAt(int dir, const std::string& name, const std::string& shown);

// The install an upgrade's removal makes way for, staged and checked: a
// path the new version installs stays for the commit to replace in one
// step, what is staged does not count as there, and the plan goes to the
// commit to take after its point of no return.
class RemovalKeeper {
 public:
  virtual ~RemovalKeeper() = default;
  // Whether the new version installs `name` in `dir` (two spellings that
  // resolve to one place are one path).
  virtual Result<bool> installs(const sys::Fd& dir, const std::string& name) = 0;
  // Whether `path` is one of the install's staged files or directories.
  virtual bool isStaged(std::string_view path) = 0;
  // The steps the commit takes once the new version is in.
  virtual void removes(std::vector<RemovalStep> steps) = 0;
};

// Deletes the package's listed files, then its directories left empty (a
// line ending in "/" only when it is a real, empty directory), in list
// order, then its entry, telling `observer` of each. An invalid name does
// nothing; a list that cannot be read (not a missing one) fails with
// nothing removed. The first failure stops it: the entry stays, and a
// second removal finishes.
//
// With `keeper` (an upgrade) the same is told but nothing deleted: the
// steps go to the keeper, less the paths the new version installs; a
// directory counts as empty when all it holds was told of or is staged.
// What would stop a step later (a directory taking no change) fails now.
Result<void> removePackage(const InstallRoot& root, std::string_view pkg,
                           ChangeObserver* observer = nullptr, RemovalKeeper* keeper = nullptr);

}  // namespace kuv
