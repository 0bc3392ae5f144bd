#include "core/txn/root_dir.h"

// KUV_ROOT_DIR is set by the build for each binary that links this file.
namespace kuv {
const char* const rootDir = KUV_ROOT_DIR;
const bool rootDirMadeWhenMissing = KUV_ROOT_MADE;
}  // namespace kuv
