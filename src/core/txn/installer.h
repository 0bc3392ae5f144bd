// Installing a package file below an install directory.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/format/record.h"
#include "core/txn/observer.h"
#include "core/txn/package_file.h"
#include "core/txn/removal.h"

namespace kuv {

class Installer;

// One package file installed below `installDir`, in two steps that a
// change takes in order, with what the installed version's removal needs
// planned between them.
//
// stage() extracts the `files/` tree of the open package file, staged
// where no target sees it, and the package's database entry. `shown`,
// when given, is the record read from the file before: every pkg.info
// member must hold it, and the file must not have changed since it was
// opened; without it, every pkg.info member must hold the first one's
// record. commit() then puts every member in place (a path given twice
// holds the last member's data) with the entry that describes them, all
// of it on disk, and takes the steps the overlap was handed. A failure
// before the commit's point of no return, or destroying a staged install
// that was never committed, leaves every file, directory and entry that
// existed as it was, and nothing new; a failure after it (a rename, an
// unlink or a sync) is reported with the pending record left in place,
// from which the next change finishes the install (journal.h). A run
// killed meanwhile leaves what the next change undoes or finishes.
class PackageInstall {
 public:
  PackageInstall(PackageFile& package, const packageInfo* shown, const std::string& installDir,
                 ChangeObserver* observer = nullptr);
  ~PackageInstall();
  PackageInstall(const PackageInstall&) = delete;
  PackageInstall& operator=(const PackageInstall&) = delete;

  // The package read whole, checked and staged with its entry: its record.
  Result<packageInfo> stage();
  // What the removal of the installed version of the package, planned
  // once it is staged, leaves to the commit (removal.h).
  RemovalKeeper& overlap();
  Result<void> commit();
  // Whether stage() came as far as the package's record.
  bool recordFound() const;

 private:
  std::unique_ptr<Installer> installer_;
};

}  // namespace kuv
