// Installing a package file below an install directory.
#pragma once

#include <string>

#include "core/error.h"

namespace kuv {

// Extracts the `files/` tree of the package file at `filename` below
// `installDir` and writes the package's database entry there. Succeeds, or
// fails with nothing at any target changed.
Result<void> installPackage(const std::string& filename, const std::string& installDir);

}  // namespace kuv
