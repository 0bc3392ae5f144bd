// Byte-string helpers that know a little Unicode: the White_Space set, as
// UTF-8, for blank-line tests and answer trimming.
#pragma once

#include <string>
#include <string_view>

namespace kuv {

// The length of the Unicode White_Space character that `s` begins with, as
// UTF-8, or 0 when it begins with anything else (invalid UTF-8 included).
size_t whiteSpaceAt(std::string_view s);
// The length of the White_Space character that `s` ends with, or 0.
size_t whiteSpaceBefore(std::string_view s);

// Whether `s` holds nothing but White_Space characters (or nothing).
bool isBlank(std::string_view s);
// `s` without leading and trailing White_Space characters.
std::string_view trimWhiteSpace(std::string_view s);
// `s` without leading and trailing blanks (U+0020 only).
std::string_view trimBlanks(std::string_view s);

// `s` for a message: each NUL byte spelt "\0", since a NUL would end the
// message for anyone who reads it as a C string and shows as nothing on a
// terminal.
std::string showNul(std::string_view s);

}  // namespace kuv
