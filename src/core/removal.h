// Taking an installed package off the system.
#pragma once

#include <string_view>

#include "core/error.h"

namespace kuv {

// Told about each path a removal deletes, from the removing thread: for a
// listed path before it is deleted (so that the path of a failure is the
// last one told), for the entry after it is gone.
class RemovalObserver {
 public:
  virtual ~RemovalObserver() = default;
  virtual void onRemoving(std::string_view path) = 0;
};

// Deletes the package's listed files and its directories that are then
// empty, in the order of its `files` list, then its database entry, telling
// `observer` (if any) of each path it deletes. A path listed as a directory
// (ending in "/") is deleted only when it is a real, empty directory: what
// else stands there is not the package's. An invalid name does nothing.
// Stops at the first failure with the file system's error; the entry then
// stays.
Result<void> removePackage(std::string_view pkg, RemovalObserver* observer = nullptr);

}  // namespace kuv
