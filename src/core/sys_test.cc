/*
 * Runs a table of file system calls against a temporary directory, giving each a path with a NUL
 * byte in it. Each row pairs a closure with the start of the error text it must give. One loop
 * puts the files in place, makes the call, checks message and errno, then looks at the disk for
 * side effects. The closures capture the test's local strings by reference, so the table must not
 * outlive them.
 */
#include "core/sys.h"

#include <gtest/gtest.h>

#include <functional>

#include "testutil.h"

namespace kuv::sys {
namespace {

using namespace std::string_literals;
using kuvtest::exists;
using kuvtest::makeDirs;
using kuvtest::readFile;
using kuvtest::writeFile;

// Reduces a result of any value type to success or error, so that calls returning different things
// fit the one std::function type in the table.
template <typename T>
Result<void> dropValue(Result<T> r) {
  if (!r) return r.error();
  return {};
}

// Every call that takes a path refuses one holding a NUL byte, and never
// acts on the shorter path before the NUL (here the file "f" and the empty
// directory "d", which a cut path would name).
TEST(SysTest, PathHoldingNulIsRefused) {
  kuvtest::TempDir dir;
  const std::string f = dir / "f", d = dir / "d";
  // The s suffix keeps the NUL: a plain literal would end there, and f + "\0x" would be just f.
  const std::string fNul = f + "\0x"s, dNul = d + "\0"s;
  // Here the backslash is escaped, so messages are expected to show the NUL as the two characters
  // \0.
  const std::string shownF = f + "\\0x", shownD = d + "\\0";
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    // Without the ": Invalid argument" ending, which the loop adds.
    std::string want;  // the message
  } cases[] = {
      {"stat", [&] { return dropValue(stat(fNul)); }, "stat " + shownF},
      {"lstat", [&] { return dropValue(lstat(dNul)); }, "stat " + shownD},
      {"openRead", [&] { return dropValue(openRead(fNul)); }, "open " + shownF},
      {"openDir", [&] { return dropValue(openDir(dNul)); }, "open " + shownD},
      {"createTruncate", [&] { return dropValue(createTruncate(fNul)); }, "open " + shownF},
      {"createExclusiveAt",
       [&] { return dropValue(createExclusiveAt(cwd, d + "/n\0"s, 0644, "n")); }, "open n"},
      {"openLockFile", [&] { return dropValue(openLockFile(fNul)); }, "open " + shownF},
      {"openHandleAt",
       [&] { return dropValue(openHandleAt(cwd, fNul, Follow::no, shownF)); }, "open " + shownF},
      {"makeDir", [&] { return makeDir(d + "/sub\0"s); }, "mkdir " + d + "/sub\\0"},
      {"makeDirAll", [&] { return makeDirAll(d + "/a\0/b"s); }, "mkdir " + d + "/a\\0/b"},
      {"readDirNames", [&] { return dropValue(readDirNames(dNul)); }, "open " + shownD},
      {"dirHasEntries", [&] { return dropValue(dirHasEntries(dNul)); }, "open " + shownD},
      {"unlinkAt file", [&] { return unlinkAt(cwd, fNul, Unlink::file, shownF); }, "remove " + shownF},
      {"unlinkAt dir", [&] { return unlinkAt(cwd, dNul, Unlink::dir, shownD); }, "remove " + shownD},
      {"removeTree", [&] { return removeTree(dNul); }, "remove " + shownD},
      {"rename from", [&] { return rename(fNul, dir / "g"); },
       "rename " + shownF + " " + dir / "g"},
      {"rename to", [&] { return rename(dir / "g", dNul); },
       "rename " + dir / "g" + " " + shownD},
      {"exchange", [&] { return exchange(fNul, d); }, "rename " + shownF + " " + d},
      {"checkCreatable", [&] { return checkCreatable(dNul, "x"); }, "open x"},
      {"checkPathLength", [&] { return checkPathLength(fNul, "x"); }, "open x"},
  };
  for (const auto& c : cases) {
    // Set up anew for each case, so one call's damage cannot blur the next case's checks.
    writeFile(f, "kept");
    makeDirs(d);
    writeFile(dir / "g", "other");
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.want + ": Invalid argument") << c.what;
    EXPECT_EQ(r.error().sysErrno(), EINVAL) << c.what;
    EXPECT_EQ(readFile(f), "kept") << c.what;
    EXPECT_TRUE(exists(d)) << c.what;
    EXPECT_EQ(readFile(dir / "g"), "other") << c.what;
    // The cut forms of "/sub\0", "/a\0/b" and "/n\0", which the creating calls would have left
    // behind.
    EXPECT_FALSE(exists(d + "/sub")) << c.what;
    EXPECT_FALSE(exists(d + "/a")) << c.what;
    EXPECT_FALSE(exists(d + "/n")) << c.what;
  }
}

}  // namespace
}  // namespace kuv::sys
