// The system this binary was built for: the compiled-in root (root_dir.h),
// the one place the front end reads it, and the database's queries over it
// under their own names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/format/record.h"
#include "core/txn/install_root.h"

namespace kuv {

// `rootDir`, opened anew for each use, since a relative root names another
// directory once the working directory moves.
InstallRoot systemRoot();

// Ends the process with "kuv: the root directory ROOT does not exist"
// when it does not (unless this binary makes it at its first change);
// does nothing otherwise, a root that cannot be opened for another reason
// included: the command then meets that error itself.
void requireRoot();

// database.h's queries and paths below `rootDir`.
std::string dataDir();
std::string pkgDir(std::string_view pkg);
bool isPackageInstalled(std::string_view pkg);
Result<std::vector<std::string>> getInstalledPackages();
std::vector<std::string> getPackageFiles(std::string_view pkg);
std::optional<packageInfo> getPackageInfo(std::string_view pkg);
// What the commands show: getPackageInfo, but a failure of the system (EIO,
// ENOMEM, ...) that kept the record from being read is no "not found": it
// ends the run with its report.
std::optional<packageInfo> installedRecord(std::string_view pkg);

}  // namespace kuv
