/*
 * Builds the names and paths of kuv's state; the functions taking an install directory go through
 * stateDirOf(), so "/" yields paths as seen from inside the root.
 */
#include "core/txn/layout.h"

#include "core/base/paths.h"

namespace kuv::layout {

std::string stagingName(long pid) { return std::to_string(pid) + ".entry"; }

std::string parkingName(long pid) { return std::to_string(pid) + ".removed"; }

std::string inPending(std::string_view name) {
  return joinPath(joinPath(stateDir, pendingName), name);
}

}  // namespace kuv::layout

namespace kuv {

// The closing "-" keeps process ids apart: ".kuv-12-" is no prefix of ".kuv-123-4.new".
std::string tempPrefix(std::string_view pid) {
  std::string prefix(".kuv-");
  prefix.append(pid).push_back('-');
  return prefix;
}

std::string tempName(std::string_view prefix, uint32_t number) {
  std::string name(prefix);
  name.append(std::to_string(number)).append(".new\n");
  return name;
}

// Must match what tempName() builds, the newline at the end included; what stands between prefix
// and ending is not checked.
bool isTempName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".new\n");
}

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
