/*
 * Answers questions about the installed packages by building a new Database over a new InstallRoot
 * on each call, so no state is kept here between calls.
 */
#include "cli/system_root.h"

#include "cli/output.h"
#include "core/txn/database.h"
#include "core/txn/root_dir.h"

namespace kuv {

InstallRoot systemRoot() { return InstallRoot(rootDir); }

void requireRoot() {
  if (rootDirMadeWhenMissing) return;
  // Asked only for the error it may bring: whether the answer is yes or no plays no part.
  auto opened = systemRoot().isSystemRoot();
  if (!opened && opened.error().isNotFound())
    refuse("the root directory " + std::string(rootDir) + " does not exist");
}

std::string dataDir() { return Database(systemRoot()).dataDir(); }

std::string pkgDir(std::string_view pkg) { return Database(systemRoot()).pkgDir(pkg); }

bool isPackageInstalled(std::string_view pkg) {
  return Database(systemRoot()).isPackageInstalled(pkg);
}

Result<std::vector<std::string>> getInstalledPackages() {
  return Database(systemRoot()).getInstalledPackages();
}

std::vector<std::string> getPackageFiles(std::string_view pkg) {
  return Database(systemRoot()).getPackageFiles(pkg);
}

std::optional<packageInfo> getPackageInfo(std::string_view pkg) {
  return Database(systemRoot()).getPackageInfo(pkg);
}

std::optional<packageInfo> installedRecord(std::string_view pkg) {
  auto info = Database(systemRoot()).getPackageInfoStrict(pkg);
  // fatalError does not return, so the dereference below is reached only when `info` holds a
  // value, which may itself be an empty optional.
  if (!info) fatalError("Could not get installed package", info.error());
  return std::move(*info);
}

}  // namespace kuv
