// The package information record and its text form.
//
// The text is a sequence of lines separated by line feeds. A line that is
// empty or holds only Unicode White_Space is skipped; every other line is
// "key: value", split at its first colon, with blanks (U+0020 only) trimmed
// from both sides of key and value. The keys name, description, version and
// type fill the record (the last occurrence wins); other keys are ignored.
// The same text is the `pkg.info` member of a package file and the `info`
// file of a database entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kuv {

struct packageInfo {
  std::string name;
  std::string description;
  std::string version;
  std::string pkgType;
  // Nothing fills or reads these; they are kept for the record's shape.
  std::vector<std::string> depends;
  std::vector<std::string> provides;

  bool operator==(const packageInfo&) const = default;
};

// The record parsed from `contents`, or the error "invalid pkg.info format
// at line N" (N counted from 0) for the first non-blank line without a colon.
Result<packageInfo> readPackageInfo(std::string_view contents);

// The record's four lines: "name: ", "description: ", "version: " and
// "type: " each followed by the value and a line feed.
std::string createInfoFile(packageInfo pkgInfo);

}  // namespace kuv
