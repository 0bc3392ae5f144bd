// One change of the system below a root, whole, as a library call: a
// package installed (replacing the installed version) or removed, under
// the change lock, the database looked at again under it. It never prints
// or ends the process: what to show goes to a ChangeObserver, failures come
// back as values.
//
//   auto done = installChange(InstallRoot("/"), **package, nullptr, &observer);
//   if (!done) report(done.error().error);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/format/record.h"
#include "core/txn/archive.h"
#include "core/txn/install_root.h"
#include "core/txn/installer.h"
#include "core/txn/lock.h"
#include "core/txn/observer.h"
#include "core/txn/package_file.h"
#include "core/txn/recovery.h"
#include "core/txn/removal.h"

namespace kuv {

// Why an install failed: `error`, met by the install itself or, with
// `inRemoval`, by the removal of the version it replaces, which is planned
// (its paths told, nothing deleted) once the new version is staged.
struct InstallError {
  Error error;
  bool inRemoval = false;
};

// What an install of a package file read in one pass came to. Where it
// failed before its record was found, the file is read again for its
// record alone, so that the failure can be told as an install that read
// the record first tells it: `recordRead` holds what that read gave, and
// is empty where the file cannot be read from its start any more (a pipe
// whose start is gone) or the install stopped for an interrupt.
struct OnePassInstall {
  Result<void, InstallError> installed;
  std::optional<Result<std::unique_ptr<PackageReading>>> recordRead;
};

// How a package file's version stands to the installed one's. Versions are
// compared as plain byte strings: 1.10 sorts before 1.9.
enum class VersionOrder { newer, older, same };
VersionOrder compareVersions(std::string_view fileVersion, std::string_view installedVersion);

// What a removal came to, looked at under the lock: the package removed,
// or left alone because it is not installed any more (no record can be
// had under its name) or its record is not the one the caller was shown.
enum class RemovalOutcome { removed, notInstalled, changed };

// One install or removal under the change lock of `root`, held from
// construction (waited for, dead runs recovered first) to the end. Without
// the lock it goes on only when no stopped change is there; where one
// cannot be finished or looked for, it changes nothing and returns why.
class Change {
 public:
  explicit Change(InstallRoot root, ChangeObserver* observer = nullptr);

  // Installs the open package file (`shown`: the record read from it
  // before), in order: staged, the installed version's removal planned
  // against what is staged, the commit, which takes that removal's steps
  // too, so that one version or the other is whole. A failure changes
  // nothing, but what a commit past its point of no return leaves for the
  // next change to finish.
  Result<void, InstallError> install(PackageFile& package, const packageInfo* shown = nullptr);
  // Installs a package file whose record was not read before, in the one
  // pass the install makes (a pipe too); its record is told to the
  // observer as soon as it is read.
  OnePassInstall installInOnePass(std::unique_ptr<PackageFile> package);

  // Removes package `pkg` (removal.h); with `shown`, only while that is
  // the installed record. A failed look is an error, never "not
  // installed"; a failed removal leaves the entry for a second to finish.
  Result<RemovalOutcome> remove(std::string_view pkg, const packageInfo* shown = nullptr);

 private:
  Result<void, InstallError> installFindingRecord(PackageFile& package, const packageInfo* shown,
                                                  bool& recordFound);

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
