// One change of the system below an install directory, whole: a package
// installed (replacing the installed version, if any) or removed, as a
// package library offers it. The change takes the change lock (lock.h),
// looks at the database again under it (another run may have changed the
// package since the caller looked), installs or removes, and returns what
// came of it. It never prints and never ends the process: what there is
// to show goes to a ChangeObserver, and failures come back as values.
//
//   auto done = installChange(InstallRoot("/"), **package, nullptr, &observer);
//   if (!done) report(done.error().error);
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/install_root.h"
#include "core/installer.h"
#include "core/lock.h"
#include "core/observer.h"
#include "core/package_file.h"
#include "core/record.h"
#include "core/recovery.h"
#include "core/removal.h"

namespace kuv {

// Why an install failed: `error`, met by the install itself or, with
// `inRemoval`, by the removal of the version it replaces, which is planned
// (its paths told, nothing deleted) once the new version is staged.
struct InstallError {
  Error error;
  bool inRemoval = false;
};

// What a removal came to, looked at under the lock: the package removed,
// or left alone because it is not installed any more (no record can be
// had under its name) or its record is not the one the caller was shown.
enum class RemovalOutcome { removed, notInstalled, changed };

// One change under the change lock of `root`, which it holds from its
// construction (waiting as long as it takes, and finishing or undoing what
// dead runs left first) to its end. Made for one install or removal.
// Where the lock cannot be taken, the change goes on only when no stopped
// run left a change to finish; and where a stopped change cannot be
// finished, or its records cannot be looked at, it changes nothing and
// returns why.
class Change {
 public:
  explicit Change(InstallRoot root, ChangeObserver* observer = nullptr);

  // Installs the open package file (installer.h: `shown`, when given, is
  // the record read from it before), in order: the package staged, the
  // removal of an installed package of the same name planned against what
  // is staged, the commit, which takes that removal's steps too, so that
  // the system holds one version whole or the other. A failure changes nothing that existed
  // but for what a commit past its point of no return leaves for the next
  // change to finish.
  Result<void, InstallError> install(PackageFile& package, const packageInfo* shown = nullptr);

  // Removes package `pkg` (removal.h). With `shown`, only while the
  // installed record is that one; without it, whatever is installed under
  // the name. A look at the database that fails is an error, never "not
  // installed"; so is a failed removal, which leaves the entry for a
  // second removal to finish.
  Result<RemovalOutcome> remove(std::string_view pkg, const packageInfo* shown = nullptr);

 private:
  InstallRoot root_;
  ChangeObserver* observer_;
  ChangeLock lock_;
  // Why this change must not go on, if it must not.
  Result<void> blocked_;
};

// The same in one call each: the lock is taken and let go around it.
Result<void, InstallError> installChange(InstallRoot root, PackageFile& package,
                                         const packageInfo* shown = nullptr,
                                         ChangeObserver* observer = nullptr);
Result<RemovalOutcome> removeChange(InstallRoot root, std::string_view pkg,
                                    const packageInfo* shown = nullptr,
                                    ChangeObserver* observer = nullptr);

}  // namespace kuv
