// What the tests of the tools around kuv share: the source tree they were
// built from, and a text cut into its lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kuvtest {

inline const std::string sourceDir = KUV_SOURCE_DIR;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kuvtest
