// The install command: for each package file, show its record, say how it
// stands to the installed version, ask, then replace or install.
#include <optional>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "core/archive.h"
#include "core/database.h"
#include "core/installer.h"
#include "core/package_file.h"
#include "core/removal.h"
#include "core/root_dir.h"

namespace kuv {

namespace {

// Asks about replacing the installed version with the file's. A damaged
// entry without a readable record counts as version "": the user is asked
// as usual, and on yes the entry is replaced whole.
bool confirmReplace(const packageInfo& pkgInfo) {
  auto installedInfo = getPackageInfo(pkgInfo.name);
  const std::string installed = installedInfo ? installedInfo->version : "";
  // Versions are compared as plain byte strings: 1.10 sorts before 1.9.
  int order = pkgInfo.version.compare(installed);
  if (order > 0) {
    printLine("This file contains a newer version of this package (" + installed + " -> " +
              pkgInfo.version + ")");
    return askConfirmation("Do you wish to update this package? [y\\N] ");
  }
  if (order < 0) {
    printLine("This file contains an older version of this package (" + installed + " -> " +
              pkgInfo.version + ")");
    return askConfirmation("Do you wish to downgrade this package? (Not recommended) [y\\N] ");
  }
  printLine("This package is already installed on the system and is up to date");
  return askConfirmation("Do you wish to reinstall this package? [y\\N] ");
}

// Removes the installed version, if any, and installs the file, holding the
// change lock so that no other kuv changes the database meanwhile.
void replace(PackageReading& package) {
  const packageInfo& pkgInfo = package.info();
  auto lock = lockForChange();
  // Asked again under the lock: another kuv may have changed it while the
  // question was open.
  if (isPackageInstalled(pkgInfo.name)) {
    // The installed version goes first, so whatever would refuse the new
    // one must be found out before it does.
    if (auto sound = package.checkRest(); !sound)
      fatalError("Could not install package", sound.error());
    if (auto removed = removePackage(pkgInfo.name, removalLines()); !removed)
      fatalError("Could not remove current version of the package", removed.error());
  }
  ProgressLine progress;
  auto installed = installPackage(package.file(), &pkgInfo, rootDir, &progress);
  progress.erase();
  if (!installed) fatalError("Could not install package", installed.error());
}

// With nothing to ask, a package that is not installed yet is read once:
// the install's own pass finds the record, and what is printed comes after
// it, exactly as it would have come before. Whatever this pass does not
// finish (an upgrade, whose removal comes first; a failure before the
// record; a pipe) it leaves unchanged to the usual way, which reports it
// as always.
class OnePass : public InstallObserver {
 public:
  void onProgress(const InstallProgress& p) override { progress.onProgress(p); }
  bool mayCommit(const packageInfo& found) override {
    if (isPackageInstalled(found.name)) return false;
    record = found;
    return true;
  }

  ProgressLine progress;
  std::optional<packageInfo> record;  // once the commit may go ahead
};

bool installInOnePass(PackageFile& package) {
  if (!package.readableByPosition()) return false;
  auto lock = lockForChange();
  OnePass pass;
  auto installed = installPackage(package, nullptr, rootDir, &pass);
  pass.progress.erase();
  if (!pass.record) return false;
  printRecord(*pass.record);
  if (!installed) fatalError("Could not install package", installed.error());
  print("Package (" + pass.record->name + ") was successfully installed!\n");
  return true;
}

}  // namespace

void installCommand() {
  Flags flags = resolveFlags();
  auto operands = getOperands(flags);
  if (operands.empty()) {
    printLine("No files were given to install");
    return;
  }
  const bool skip = skipsPrompt(flags.words);
  for (const auto& file : operands) {
    // Opened once: a pipe, say, must not lose what one opening read.
    auto opened = openPackage(file);
    if (!opened) fatalError("Could not read package", opened.error());
    if (skip && installInOnePass(**opened)) continue;
    auto package = readPackage(std::move(*opened));
    if (!package) fatalError("Could not read package", package.error());
    const packageInfo& pkgInfo = (*package)->info();
    printRecord(pkgInfo);
    if (!skip) {
      bool yes = isPackageInstalled(pkgInfo.name)
                     ? confirmReplace(pkgInfo)
                     : askConfirmation("Do you wish to install this package? [y\\N] ");
      if (!yes) {
        printSkipping(pkgInfo.name);
        continue;
      }
    }
    replace(**package);
    print("Package (" + pkgInfo.name + ") was successfully installed!\n");
  }
}

}  // namespace kuv
