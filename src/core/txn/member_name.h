// The names a package's members may have below "files/", and the words of
// each refusal, in one place.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kuv {

// Why a member's name cannot be installed.
enum class NameFault {
  lineBreak,          // the files list could not hold it as one line
  tooLong,            // longer than a line of the files list may be
  inStateDir,         // in or over kuv's own state
  fileEndsWithSlash,  // a regular file whose name says directory
  fileAndDir,         // given as both a file and a directory
};

// "invalid file name in package: ..." for member `rel` (its name after
// "files/").
Error refusedName(std::string_view rel, NameFault fault);

// A member's name as it enters, `clean` the name cleaned as if below "/":
// fine, or refused for a line break, a length that no line of the files
// list holds, or a place in kuv's own state directory.
Result<void> checkMemberName(std::string_view rel, const std::string& clean);

}  // namespace kuv
