// The compiled-in root directory below which packages are installed and the
// database lives. It is "/" in the shipped binary; the build setting
// KUV_ROOT_DIR compiles another one in (tests and the demo use it). Nothing
// changes it at run time.
#pragma once

namespace kuv {
extern const char* const rootDir;
// Whether a missing `rootDir` is made (with its parents) by the first
// change: only in the test binary, whose relative root is each test's
// fresh working directory. Every other kuv refuses to work in a root that
// does not exist, so that a misspelt or unmounted image root is never
// filled on the build host.
extern const bool rootDirMadeWhenMissing;
}  // namespace kuv
