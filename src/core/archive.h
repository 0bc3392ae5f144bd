// Reading a package file's record without installing anything.
#pragma once

#include <string>

#include "core/error.h"
#include "core/record.h"

namespace kuv {

// The record of the first member named exactly "pkg.info" of the package
// file at `filename`; "pkg.info not found in archive" when there is none;
// the file system's, gzip's, tar's or the parser's error otherwise.
Result<packageInfo> readPackage(const std::string& filename);

}  // namespace kuv
