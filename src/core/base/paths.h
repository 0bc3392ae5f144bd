// Paths are slash-separated byte strings, joined element by element and
// cleaned lexically: repeated slashes collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root), and a
// trailing slash is dropped. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace kuv {

// The lexically cleaned form of `path`; "" cleans to ".".
std::string cleanPath(std::string_view path);

// `rel` cleaned as if it stood below "/": the result is absolute and no ".."
// in it can climb above the root.
std::string cleanBelowRoot(std::string_view rel);

// `a` and `b` joined with one slash and cleaned. Empty elements are left
// out, so joinPath("/", "") is "/".
std::string joinPath(std::string_view a, std::string_view b);

// The path up to its last slash ("/" for one just below the root, "." for
// one without a slash) and the last element, by the text alone.
std::string parentOf(std::string_view path);
std::string baseOf(std::string_view path);

}  // namespace kuv
