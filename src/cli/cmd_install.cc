// The install command: for each package file, show its record, say how it
// stands to the installed version, ask, then replace or install.
#include <optional>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cli/system_root.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_signal.h"
#include "core/txn/archive.h"
#include "core/txn/package_file.h"

namespace kuv {

namespace {

// Asks about replacing the installed version with the file's. A damaged
// entry without a readable record counts as version "": the user is asked
// as usual, and on yes the entry is replaced whole.
bool confirmReplace(const packageInfo& pkgInfo) {
  auto installedInfo = installedRecord(pkgInfo.name);
  const std::string installed = installedInfo ? installedInfo->version : "";
  const VersionOrder order = compareVersions(pkgInfo.version, installed);
  if (order == VersionOrder::newer) {
    printLine("This file contains a newer version of this package (" + installed + " -> " +
              pkgInfo.version + ")");
    return askConfirmation("Do you wish to update this package? [y\\N] ");
  }
  if (order == VersionOrder::older) {
    printLine("This file contains an older version of this package (" + installed + " -> " +
              pkgInfo.version + ")");
    return askConfirmation("Do you wish to downgrade this package? (Not recommended) [y\\N] ");
  }
  printLine("This package is already installed on the system and is up to date");
  return askConfirmation("Do you wish to reinstall this package? [y\\N] ");
}

// What an install shows besides every change's lines: the progress line
// while the package is read, the record of a package read in one pass, and
// the fatal report of a failure. The new version is staged and checked
// first, with nothing on standard output but the record in one pass; only
// then are the installed version's lines printed, as a removal before the
// install would print them, and the commit puts the new one in its place.
class InstallLines : public ChangeLines {
 public:
  // `onePass`: the package is read in this one pass, its record not
  // printed yet; it is as soon as it is read.
  explicit InstallLines(bool onePass = false) : onePass_(onePass) {}

  // Drawn from when the change begins: a wait for the lock is no install.
  void onBegun() override { progress_.emplace(); }
  void onProgress(const InstallProgress& p) override { progress_->onProgress(p); }
  void onPhase(const PhaseProgress& p) override {
    // Past the point of no return an interrupt finishes the install.
    if (p.phase == InstallPhase::committing) sayOnInterrupt(Interrupted::finishesInstall);
    // The undoing deletes whole trees in one call: its headway is counted
    // by the system layer.
    if (p.phase == InstallPhase::undoing)
      sys::tickOnDeletions([this](uint64_t deleted) { progress_->onUndone(deleted); });
    progress_->onPhase(p);
  }
  void onRecord(const packageInfo& found) override {
    record = found;
    if (!onePass_) return;
    eraseProgress();
    printRecord(found);
  }
  void onRemoving(std::string_view path) override {
    eraseProgress();
    ChangeLines::onRemoving(path);
    removingShown_ = true;
  }
  void eraseProgress() {
    sys::tickOnDeletions({});
    if (progress_) progress_->erase();
  }

  // Ends the process with the message of what failed, if anything did. A
  // commit that fails past its point of no return is finished by the next
  // change.
  void finish(const Result<void, InstallError>& installed) {
    eraseProgress();
    if (installed) return;
    endIfUndone();
    fatalError(installed.error().inRemoval ? "Could not remove current version of the package"
                                           : "Could not install package",
               installed.error().error);
  }

  // Where the install stopped for an interrupt, and so was undone: ends
  // the process by it, after saying that what the "Removing: " lines told
  // did not happen. Does nothing otherwise.
  void endIfUndone() {
    if (!sys::interruption()) return;
    if (removingShown_)
      sys::writeStandard(2,
                         "kuv: the upgrade was undone: nothing listed above was removed, and "
                         "the installed version stays\n");
    endIfInterrupted();
  }

  std::optional<packageInfo> record;  // once the first pkg.info is read

 private:
  bool removingShown_ = false;
  bool onePass_;
  std::optional<ProgressLine> progress_;
};

void replace(PackageReading& package) {
  InstallLines lines;
  LockedChange change(lines, Interrupted::undoesInstall);
  lines.finish(change->install(package.file(), &package.info()));
  change.complete();
  print("Package (" + package.info().name + ") was successfully installed!\n");
}

// With nothing to ask, a package file is read once, a pipe too: the
// install's own pass finds the record and shows it at once, and everything
// printed is what the record-first order prints. An install that fails
// before its record is found is told as that order tells it: where reading
// the record would fail, with that failure ("Could not read package");
// otherwise with the record and then the install's own failure (Change
// reads the package again to find out).
void installInOnePass(std::unique_ptr<PackageFile> package) {
  InstallLines pass(true);
  LockedChange change(pass, Interrupted::undoesInstall);
  auto [installed, recordRead] = change->installInOnePass(std::move(package));
  if (!installed && !pass.record) {
    pass.eraseProgress();
    pass.endIfUndone();
    // A pipe whose start is gone: its record cannot be had any more.
    if (!recordRead) fatalError("Could not install package", installed.error().error);
    if (!*recordRead) fatalError("Could not read package", recordRead->error());
    printRecord((**recordRead)->info());
  }
  pass.finish(installed);
  change.complete();
  print("Package (" + pass.record->name + ") was successfully installed!\n");
}

}  // namespace

void installCommand(const CommandLine& line) {
  Flags flags = resolveFlags(line);
  auto operands = getOperands(line, flags);
  if (operands.empty()) {
    printLine("No files were given to install");
    return;
  }
  requireRoot();
  const bool skip = skipsPrompt(flags.words);
  for (const auto& file : operands) {
    // Opened once: a pipe, say, must not lose what one opening read.
    auto opened = openPackage(file);
    if (!opened) fatalError("Could not read package", opened.error());
    if (skip) {
      installInOnePass(std::move(*opened));
      continue;
    }
    auto package = readPackage(std::move(*opened));
    if (!package) fatalError("Could not read package", package.error());
    const packageInfo& pkgInfo = (*package)->info();
    printRecord(pkgInfo);
    bool yes = isPackageInstalled(pkgInfo.name)
                   ? confirmReplace(pkgInfo)
                   : askConfirmation("Do you wish to install this package? [y\\N] ");
    if (!yes) {
      printSkipping(pkgInfo.name);
      continue;
    }
    replace(**package);
  }
}

}  // namespace kuv
