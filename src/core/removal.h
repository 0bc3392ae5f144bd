// Taking an installed package off the system.
#pragma once

#include <string_view>

#include "core/error.h"

namespace kuv {

// Deletes the package's listed files and its directories that are then
// empty, in the order of its `files` list, then its database entry, writing
// "Removing: PATH" on standard output for each path it deletes. An invalid
// name does nothing. Stops at the first failure with the file system's
// error; the entry then stays.
Result<void> removePackage(std::string_view pkg);

}  // namespace kuv
