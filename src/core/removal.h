// Taking an installed package off the system.
//
// A removal is planned first, with nothing changed: the whole `files` list
// is read and every listed path judged by what it resolves to. The plan's
// steps are then recorded (journal.h) before the first of them is taken,
// so that a run killed halfway is finished by the next one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/install_root.h"
#include "core/journal.h"
#include "core/observer.h"
#include "core/sync_set.h"
#include "core/sys.h"

namespace kuv {

// One listed path of a removal: whether its line is printed, and what is
// done to it (journal.h's RemovalAct, which the pending record keeps).
struct RemovalStep {
  using Act = RemovalAct;
  Act act = Act::none;
  bool told = false;
  std::string listed;  // the line of the files list
  std::string shown;   // below the install directory, for messages
  // Looked at again before it is taken; a plain file without set-ID bits
  // when the plan saw it is unlinked at once.
  bool lookFirst = true;
};

// The directories a run of removal steps works in: the last parent
// directory kept open from one step to the next (a list's paths come a
// directory at a time), and the file system of each noted in `touched`,
// which the change syncs before it counts as done.
class RemovalDirs {
 public:
  explicit RemovalDirs(SyncSet& touched) : touched_(touched) {}

  // The directory that holds `rel` (a listed path), resolved inside
  // `root` as InstallRoot::parent() resolves it, or the one resolved last
  // when it is the same path, its file system noted; and the last element
  // of `rel`.
  Result<std::pair<int, std::string>> parentOf(const InstallRoot& root, std::string_view rel);

 private:
  SyncSet& touched_;
  std::string lastParent_;  // cleaned, below the root
  sys::Fd lastDir_;
};

// Takes one step (a listed path, resolved inside `root`) as far as it can
// still go: a path gone already, or a directory that holds something
// again, is done. Any other failure is the file system's error. The file
// system that a step deletes from is noted in `dirs`.
Result<void> takeRemovalStep(const InstallRoot& root, const RemovalStep& step, RemovalDirs& dirs);

// Clears the set-user-ID and set-group-ID bits of the regular file `name`
// in `dir`, a link there never followed: a hard link elsewhere must not
// keep a privileged copy of a file that is being removed or replaced.
// Best effort.
void clearSetIdBitsAt(int dir, const std::string& name, const std::string& shown);

// What an upgrade's removal leaves to the install that replaces the
// package, staged and checked already: a path that the new version
// installs stays for the install's commit to replace in one step, so that
// no moment lacks it, and what the install has staged does not count as
// being there. The plan itself is handed over for the commit to take
// after its point of no return.
class RemovalKeeper {
 public:
  virtual ~RemovalKeeper() = default;
  // Whether the new version installs the path `name` in the directory
  // `dir` (a file or a directory): two spellings that resolve to the same
  // place are the same path.
  virtual Result<bool> installs(const sys::Fd& dir, const std::string& name) = 0;
  // Whether `path` is one of the install's staged files or of the
  // directories it made.
  virtual bool isStaged(std::string_view path) = 0;
  // The steps the commit takes once the new version is in.
  virtual void removes(std::vector<RemovalStep> steps) = 0;
};

// Deletes the package's listed files and its directories that are then
// empty, in the order of its `files` list, then its database entry, every
// path resolved inside `root`, telling
// `observer` (if any) of each path it deletes. A path listed as a directory
// (ending in "/") is deleted only when it is a real, empty directory: what
// else stands there is not the package's. An invalid name does nothing.
// A list that cannot be read (anything but a missing one) fails with
// nothing removed. Stops at the first failure with the file system's
// error; the entry then stays, and a second removal finishes the job.
//
// With `keeper`, the removal of an upgrade: everything is told as above,
// in the same order, but nothing is deleted: the steps go to the keeper,
// leaving in place the paths that the new version installs and
// directories that only staged files keep. A directory counts as empty
// when all it holds is what the removal told of or what is staged. What
// would stop a step later (a directory that does not take changes) fails
// the removal now.
Result<void> removePackage(const InstallRoot& root, std::string_view pkg,
                           ChangeObserver* observer = nullptr, RemovalKeeper* keeper = nullptr);

}  // namespace kuv
