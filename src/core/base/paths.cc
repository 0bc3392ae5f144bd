/*
 * Works on the text of paths alone and never asks the file system, so ".." after a symbolic link
 * just drops the link's name. The cleaning is done in one place, which the joining functions hand
 * their strings to; the two that split a path cut at its last slash without cleaning it first.
 */
#include "core/base/paths.h"

#include <vector>

namespace kuv {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that stays can only lead a relative path, so it must not be popped by the next:
      // "a/../../b" gives "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing lies above the root
    }
    elems.push_back(elem);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// The slash put in front makes cleanPath drop each ".." that would climb out: "../../etc" gives
// "/etc".
std::string cleanBelowRoot(std::string_view rel) {
  std::string rooted;
  rooted.reserve(rel.size() + 1);
  rooted.push_back('/');
  rooted.append(rel);
  return cleanPath(rooted);
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Joining an empty `a` with a slash would turn "b" into "/b".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string both;
  both.reserve(a.size() + b.size() + 1);
  both.append(a).append("/").append(b);
  return cleanPath(both);
}

// A trailing slash counts as the last one: "a/b/" gives "a/b".
std::string parentOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kuv
