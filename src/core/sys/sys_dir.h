// Directories: opened, made, listed, emptied and removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"

namespace kuv::sys {

// Opens a directory for use with the *At calls. With Follow::no a symbolic
// link as the last element fails (ELOOP/ENOTDIR) instead of being followed.
Result<Fd> openDirAt(int dir, const std::string& name, Follow follow, const std::string& shown);
Result<void> makeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown);
// Makes `path` and its missing parents; an existing directory is no error.
Result<void> makeDirAll(const std::string& path, mode_t mode = 0755);

// The entry names of the open directory `dir`, without "." and "..", in
// directory order; `dir` itself is left as it is.
Result<std::vector<std::string>> readDirNamesOf(const Fd& dir, const std::string& shown);

// What unlinkAt removes: anything but a directory (a symbolic link itself,
// never its target), or an empty directory.
enum class Unlink { file, dir };
Result<void> unlinkAt(int dir, const std::string& name, Unlink what, const std::string& shown);
// Removes `name` in `dir` with everything below it without following any
// link. A missing name is no error.
Result<void> removeTreeAt(int dir, const std::string& name, const std::string& shown);
// For showing the headway of long deletions that the caller cannot count
// (a tree removed in one call): from now on, on this thread, every 256th
// name deleted by unlinkAt calls `tick` with the count since this call.
// An empty `tick` stops it.
void tickOnDeletions(std::function<void(uint64_t deleted)> tick);

// Whether the open directory `dir` takes new names: an unnamed file is made
// there and dropped, so the answer is the file system's own and nothing is
// left behind; where unnamed files are not supported, the permission bits
// are asked instead. A failure is reported as an open of `shown`.
Result<void> checkCreatableAt(const Fd& dir, const std::string& shown);

}  // namespace kuv::sys
