/*
 * Composes bookkeeping paths in two forms: inPending leaves out the install directory, while the
 * others start from it through stateDirOf.
 */
#include "core/layout.h"

#include "core/paths.h"

namespace kuv::layout {

std::string stagingName(long pid) { return std::to_string(pid) + ".entry"; }

std::string parkingName(long pid) { return std::to_string(pid) + ".removed"; }

// For "42.entry" this gives "var/lib/kuv/pending/42.entry".
std::string inPending(std::string_view name) {
  return joinPath(joinPath(stateDir, pendingName), name);
}

}  // namespace kuv::layout

namespace kuv {

// ChangeLock::acquire passes "/" here and resolves the result inside the install root.
std::string stateDirOf(std::string_view installDir) {
  return joinPath(installDir, layout::stateDir);
}

std::string dataDirOf(std::string_view installDir) {
  return joinPath(stateDirOf(installDir), layout::dataName);
}

std::string pendingDirOf(std::string_view installDir) {
  return joinPath(stateDirOf(installDir), layout::pendingName);
}

std::string lockFileOf(std::string_view installDir) {
  return joinPath(stateDirOf(installDir), layout::lockName);
}

}  // namespace kuv
