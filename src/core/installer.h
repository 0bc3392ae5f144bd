// Installing a package file below an install directory.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/package_file.h"
#include "core/record.h"
#include "core/removal.h"

namespace kuv {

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

// Told about an install's headway after each member and each piece of
// data, from the installing thread. onProgress must not print to standard
// output.
class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual void onProgress(const InstallProgress& progress) = 0;
  // As each phase after the staging begins (and as the old version's
  // removal goes on), from the installing thread.
  virtual void onPhase(const PhaseProgress& /*progress*/) {}
  // Called once, as soon as the first pkg.info has been read, whatever
  // follows: its record may not yet be the package's, should a later one
  // differ or its name be refused.
  virtual void onRecord(const packageInfo& /*record*/) {}
  // Called once the whole package has been read, checked and staged with
  // its entry, just before the commit, while no target has changed yet:
  // here an upgrade plans the removal of the installed version, handing
  // its steps to `staged` for the commit to take after its point of no
  // return. An error ends the install, with the staging undone.
  virtual Result<void> beforeCommit(const packageInfo& /*record*/, RemovalKeeper& /*staged*/) {
    return {};
  }
};

// Extracts the `files/` tree of the open package file `package` below
// `installDir` and writes the package's database entry there. `shown`,
// when given, is the record read from the file before: every pkg.info
// member must hold it, and the file must not have changed since it was
// opened; without it, every pkg.info member must hold the first one's
// record. On success every member is in place (a path given twice holds
// the last member's data), the entry describes them, and all of it is on
// disk. A failure before the commit's point of no return leaves every
// file, directory and entry that existed as it was, and nothing new; one
// after it (a rename, an unlink or a sync that fails) is reported with
// the pending record left in place, from which the next change finishes
// the install (journal.h). A run killed meanwhile leaves what the next
// change undoes or finishes.
Result<void> installPackage(PackageFile& package, const packageInfo* shown,
                            const std::string& installDir, InstallObserver* observer = nullptr);

}  // namespace kuv
