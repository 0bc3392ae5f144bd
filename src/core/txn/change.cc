#include "core/txn/change.h"

#include <utility>

#include "core/sys/sys_signal.h"
#include "core/txn/database.h"

namespace kuv {

Change::Change(InstallRoot root, ChangeObserver* observer)
    : root_(std::move(root)),
      observer_(observer),
      lock_(ChangeLock::acquire(root_.dir(), observer_)) {
  if (lock_.held()) {
    blocked_ = recoverDeadRuns(root_, observer_);
  } else {
    blocked_ = checkNothingStopped(root_, *lock_.unheld());
    if (blocked_ && observer_ && !lock_.mayNotWrite()) observer_->onUnlocked(*lock_.unheld());
  }
  if (observer_) observer_->onBegun();
}

Result<void, InstallError> Change::install(PackageFile& package, const packageInfo* shown) {
  bool recordFound = false;
  return installFindingRecord(package, shown, recordFound);
}

Result<void, InstallError> Change::installFindingRecord(PackageFile& package,
                                                        const packageInfo* shown,
                                                        bool& recordFound) {
  if (!blocked_) return InstallError{blocked_.error()};
  PackageInstall install(package, shown, root_.dir(), observer_);
  auto staged = install.stage();
  recordFound = install.recordFound();
  if (!staged) return InstallError{staged.error()};
  // Nothing is planned or printed for the old version of an install that
  // was interrupted while it was staged.
  if (auto go = sys::checkInterruption(); !go) return InstallError{go.error()};
  // Looked at under the lock, and only now: another run may have changed
  // it since the caller looked, and a package that is refused while it is
  // read never costs the installed one anything.
  auto installed = Database(root_).isPackageInstalledStrict(staged->name);
  if (!installed) return InstallError{installed.error(), true};
  if (*installed) {
    auto planned = removePackage(root_, staged->name, observer_, &install.overlap());
    if (!planned) return InstallError{planned.error(), true};
  }
  if (auto committed = install.commit(); !committed) return InstallError{committed.error()};
  return {};
}

// The install itself is never tried again, whatever failed: the second
// read is for the record only, and nothing is kept of it for a pass after.
OnePassInstall Change::installInOnePass(std::unique_ptr<PackageFile> package) {
  bool recordFound = false;
  OnePassInstall outcome{installFindingRecord(*package, nullptr, recordFound), std::nullopt};
  if (outcome.installed || recordFound || sys::interruption() || !package->canReadAgain())
    return outcome;
  outcome.recordRead = readPackage(std::move(package), PackageFile::Pass::last);
  return outcome;
}

VersionOrder compareVersions(std::string_view fileVersion, std::string_view installedVersion) {
  int order = fileVersion.compare(installedVersion);
  if (order > 0) return VersionOrder::newer;
  if (order < 0) return VersionOrder::older;
  return VersionOrder::same;
}

Result<RemovalOutcome> Change::remove(std::string_view pkg, const packageInfo* shown) {
  KUV_TRY(blocked_);
  if (shown) {
    // The package the caller showed may have been removed since, or
    // another version put in its place: neither is the one confirmed.
    KUV_TRY_ASSIGN(auto installed, Database(root_).getPackageInfoStrict(pkg));
    if (!installed) return RemovalOutcome::notInstalled;
    if (*installed != *shown) return RemovalOutcome::changed;
  }
  KUV_TRY(removePackage(root_, pkg, observer_));
  return RemovalOutcome::removed;
}

Result<void, InstallError> installChange(InstallRoot root, PackageFile& package,
                                         const packageInfo* shown, ChangeObserver* observer) {
  return Change(std::move(root), observer).install(package, shown);
}

Result<RemovalOutcome> removeChange(InstallRoot root, std::string_view pkg,
                                    const packageInfo* shown, ChangeObserver* observer) {
  return Change(std::move(root), observer).remove(pkg, shown);
}

}  // namespace kuv
