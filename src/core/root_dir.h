// The compiled-in root directory below which packages are installed and the
// database lives. It is "/" in the shipped binary; the build setting
// KUV_ROOT_DIR compiles another one in (tests and the demo use it). Nothing
// changes it at run time.
#pragma once

namespace kuv {
extern const char* const rootDir;
}
