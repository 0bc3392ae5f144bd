#include "core/txn/member_name.h"

#include "core/txn/database.h"
#include "core/txn/layout.h"

namespace kuv {

Error refusedName(std::string_view rel, NameFault fault) {
  const std::string prefix = "invalid file name in package: ";
  const std::string quoted = "\"" + std::string(rel) + "\"";
  switch (fault) {
    case NameFault::lineBreak:
      return Error(prefix + quoted + " holds a line feed or ends with a carriage return");
    case NameFault::tooLong:
      return Error(prefix + std::to_string(rel.size()) +
                   " bytes long, longer than a line of the files list may be (" +
                   std::to_string(maxFilesLine) + ")");
    case NameFault::inStateDir:
      return Error(prefix + quoted + " lies in kuv's own state directory " +
                   std::string(layout::stateDir));
    case NameFault::fileEndsWithSlash:
      return Error(prefix + quoted + " ends with \"/\", but the member is a regular file");
    case NameFault::fileAndDir:
      return Error(prefix + quoted + " names both a file and a directory");
  }
  return Error(prefix + quoted);
}

Result<void> checkMemberName(std::string_view rel, const std::string& clean) {
  if (rel.find('\n') != std::string_view::npos || rel.ends_with('\r'))
    return refusedName(rel, NameFault::lineBreak);
  // Nor can a name longer than a line of the list may hold: the removal
  // would never read it back.
  if (rel.size() > maxFilesLine) return refusedName(rel, NameFault::tooLong);
  // The lock, the pending records and the other entries are what keep
  // runs apart and packages whole: no package may replace or plant them.
  const std::string state = "/" + std::string(layout::stateDir);
  if (clean == state || clean.starts_with(state + "/"))
    return refusedName(rel, NameFault::inStateDir);
  return {};
}

}  // namespace kuv
