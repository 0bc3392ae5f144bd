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

// What an upgrade's removal leaves to the install that replaces the
// package, staged and checked already: a path that the new version
// installs stays for the install's commit to replace in one step, so that
// no moment lacks it, and what the install has staged does not count as
// being there.
class RemovalKeeper {
 public:
  virtual ~RemovalKeeper() = default;
  // Whether the new version installs `path` (a file or a directory).
  virtual bool installs(std::string_view path) = 0;
  // Whether `path` is one of the install's staged files or of the
  // directories it made.
  virtual bool isStaged(std::string_view path) = 0;
};

// Deletes the package's listed files and its directories that are then
// empty, in the order of its `files` list, then its database entry, telling
// `observer` (if any) of each path it deletes. A path listed as a directory
// (ending in "/") is deleted only when it is a real, empty directory: what
// else stands there is not the package's. An invalid name does nothing.
// Stops at the first failure with the file system's error; the entry then
// stays.
//
// With `keeper`, the removal of an upgrade: everything is told as above,
// in the same order, but paths that the new version installs, and
// directories that only staged files keep, stay in place, and the entry is
// left for the commit to swap with the new one. A directory counts as
// empty when all it holds is what the removal told of or what is staged.
Result<void> removePackage(std::string_view pkg, RemovalObserver* observer = nullptr,
                           RemovalKeeper* keeper = nullptr);

}  // namespace kuv
