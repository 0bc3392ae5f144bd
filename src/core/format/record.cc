/*
 * Parses a package record in one pass over views of the caller's text and renders one back
 * unescaped, so a value survives the round trip only without line feeds or spaces at its ends.
 */
#include "core/format/record.h"

#include "core/base/text.h"

namespace kuv {

Result<packageInfo> readPackageInfo(std::string_view contents) {
  packageInfo info;
  size_t lineNo = 0;
  for (size_t start = 0;; ++lineNo) {
    size_t end = contents.find('\n', start);
    // What follows the final line feed is a line too: "a: b\n" yields a second, empty one, which
    // the blank check skips.
    bool last = end == std::string_view::npos;
    std::string_view line = contents.substr(start, last ? std::string_view::npos : end - start);
    if (!isBlank(line)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return Error("invalid pkg.info format at line " + std::to_string(lineNo));
      std::string_view key = trimBlanks(line.substr(0, colon));
      std::string_view value = trimBlanks(line.substr(colon + 1));
      if (key == "name")
        info.name = value;
      else if (key == "description")
        info.description = value;
      else if (key == "version")
        info.version = value;
      else if (key == "type")
        info.pkgType = value;
    }
    if (last) break;
    // Here end is a real position; without the break above, npos + 1 would wrap to 0 and parse the
    // text again.
    start = end + 1;
  }
  return info;
}

std::string createInfoFile(packageInfo pkgInfo) {
  std::string text;
  text.reserve(36 + pkgInfo.name.size() + pkgInfo.description.size() + pkgInfo.version.size() +
               pkgInfo.pkgType.size());
  text.append("name: ").append(pkgInfo.name).append("\n");
  text.append("description: ").append(pkgInfo.description).append("\n");
  text.append("version: ").append(pkgInfo.version).append("\n");
  text.append("type: ").append(pkgInfo.pkgType).append("\n");
  return text;
}

}  // namespace kuv
