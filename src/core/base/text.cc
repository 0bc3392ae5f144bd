/*
 * Recognises white space by comparing bytes with fixed UTF-8 sequences, without decoding
 * characters. The two matchers return a length in bytes, where 0 means no match, and the blank
 * test and white-space trimming advance by that length until they get 0. Trimming returns a view
 * into the caller's bytes, which must outlive it.
 */
#include "core/base/text.h"

#include <array>

namespace kuv {

namespace {

// Every White_Space character outside ASCII, as UTF-8.
constexpr std::array<std::string_view, 17> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> moreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

}  // namespace

size_t whiteSpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s[0])) return 1;
  for (auto w : wideSpaces)
    if (s.starts_with(w)) return w.size();
  for (auto w : moreSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t whiteSpaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  // Each sequence begins with a UTF-8 lead byte, so in valid text a match cannot be the tail of a
  // longer character.
  for (auto w : wideSpaces)
    if (s.ends_with(w)) return w.size();
  for (auto w : moreSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

bool isBlank(std::string_view s) {
  while (!s.empty()) {
    size_t n = whiteSpaceAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// For "\xC2\xA0 x" the first loop removes two bytes, then one. Input of white space alone is
// emptied there, and the second loop stops at once because an empty view gives 0.
std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = whiteSpaceAt(s)) s.remove_prefix(n);
  while (size_t n = whiteSpaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string showNul(std::string_view s) {
  std::string shown;
  shown.reserve(s.size());
  for (char c : s) {
    if (c == '\0')
      shown.append("\\0");
    else
      shown.push_back(c);
  }
  return shown;
}

}  // namespace kuv
