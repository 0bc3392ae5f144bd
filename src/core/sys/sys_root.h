// Resolution inside a root: paths opened below a directory as if it were
// "/".
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"

namespace kuv::sys {

// A directory in which paths resolve as if it were "/", so that nothing
// reached through it lies outside it: a symbolic link to an absolute path
// starts again at it, ".." never climbs above it, and no /proc "magic" link
// jumps elsewhere. Meant for a system image built below a directory, whose
// links (`lib -> /usr/lib`) name paths of that image, never of the system
// that builds it. The system's own "/" is recognised at open, and paths
// then resolve exactly as ordinary ones do.
struct Root {
  Fd fd;  // a handle (O_PATH) of the directory
  bool isSystemRoot = false;
};
// Opens directory `path` as a root; `path` itself resolves as an ordinary
// path.
Result<Root> openRoot(const std::string& path);

// How openInRoot opens what it finds.
enum class OpenAs {
  dir,        // a directory, for the *At calls
  dirHandle,  // a directory as a handle only (O_PATH)
  handle,     // anything, as a handle only (O_PATH)
  read,       // anything that can be read, never waiting (as openReadAt)
};
// Opens `rel` below `root`, resolved inside it: relative or absolute, it
// names the same path (the root's own "/"). With Follow::no a symbolic link
// as the last element is not followed: opened as itself with
// OpenAs::handle, an error (ELOOP or ENOTDIR) otherwise. A failure is "open
// SHOWN: REASON". A trailing slash asks for a directory and follows a
// link there; mount points are crossed as usual. Uses openat2 with
// RESOLVE_IN_ROOT; where the kernel has none (ENOSYS), openInRootByWalk.
Result<Fd> openInRoot(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                      const std::string& shown);
// The same resolution walked one element at a time in user space, each
// element opened without following links and each link read and resolved
// again from the directory it stands in (or from the root, when absolute).
// A magic link counts as the text it reads as. Declared here so that its
// tests run where openat2 exists too.
Result<Fd> openInRootByWalk(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                            const std::string& shown);

}  // namespace kuv::sys
