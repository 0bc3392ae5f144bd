// The install command: for each package file, show its record, say how it
// stands to the installed version, ask, then replace or install.
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "core/archive.h"
#include "core/database.h"
#include "core/installer.h"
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
void replace(const std::string& file, const packageInfo& pkgInfo) {
  auto lock = lockForChange();
  // Asked again under the lock: another kuv may have changed it while the
  // question was open.
  if (isPackageInstalled(pkgInfo.name)) {
    if (auto removed = removePackage(pkgInfo.name, removalLines()); !removed)
      fatal("Could not remove current version of the package\nError: " +
            removed.error().message() + "\n");
  }
  ProgressLine progress;
  auto installed = installPackage(file, rootDir, &progress);
  progress.erase();
  if (!installed) fatal("Could not install package\nError: " + installed.error().message() + "\n");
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
    auto pkgInfo = readPackage(file);
    if (!pkgInfo) fatal("Could not read package\nError: " + pkgInfo.error().message() + "\n");
    printRecord(*pkgInfo);
    if (!skip) {
      bool yes = isPackageInstalled(pkgInfo->name)
                     ? confirmReplace(*pkgInfo)
                     : askConfirmation("Do you wish to install this package? [y\\N] ");
      if (!yes) {
        printSkipping(pkgInfo->name);
        continue;
      }
    }
    replace(file, *pkgInfo);
    print("Package (" + pkgInfo->name + ") was successfully installed!\n");
  }
}

}  // namespace kuv
