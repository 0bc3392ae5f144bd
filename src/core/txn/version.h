/*
 * Holds the program's version string, shared by whatever includes it.
 */
#pragma once

namespace kuv {
inline constexpr const char* kuvVer = "0.0.3";
}
