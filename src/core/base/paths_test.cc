/*
 * Checks cleanPath and joinPath against tables of inputs and expected strings. The checks use
 * EXPECT_EQ, so one failing row does not hide the rows after it, and each failure prints its
 * input.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

// A ".." with nothing left to remove is dropped in an absolute path but kept in a relative one: in
// "a/../.." the first removes "a" and the second stays.
TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//usr///bin//", "/usr/bin"},
      {"/usr/./bin/.", "/usr/bin"},
      {"/usr/share/../bin", "/usr/bin"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"kuv-root/../..", ".."},
      {"a/b/", "a/b"},
      {".", "."},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(PathsTest, JoinPath) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/", "var/lib/kuv/installed/", "/var/lib/kuv/installed"},
      {"/var/lib/kuv/installed", "hello", "/var/lib/kuv/installed/hello"},
      {"/", "", "/"},
      {"/", "usr/bin/", "/usr/bin"},
      {"/", "../../x", "/x"},
      {"/srv/root", "a//b/./c/", "/srv/root/a/b/c"},
      {"root", "", "root"},
      {"", "x", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << "join " << c.a << " + " << c.b;
}

}  // namespace
}  // namespace kuv
