// The harness itself, where a fault would make other tests pass or fail for
// the wrong reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace kuvtest {
namespace {

// An unprivileged child reaches the program it runs and its working
// directory even when they lie below a directory only the suite's user may
// enter, as a checkout in root's home or in `mktemp -d` does.
TEST(UnprivilegedRunTest, ReachesProgramAndDirectoryFromPrivatePlaces) {
  TempDir hidden;
  ASSERT_EQ(::chmod(hidden.path().c_str(), 0700), 0);
  const std::string tool = hidden / "tool";
  writeFile(tool, "#!/bin/sh\nid -u\npwd\n", 0755);
  const std::string uid = isRoot() ? "65534" : std::to_string(getuid());

  // A temporary directory named by TMPDIR that others cannot enter.
  makeDirs(hidden / "tmp");
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ASSERT_EQ(::setenv("TMPDIR", (hidden / "tmp").c_str(), 1), 0);
  std::optional<TempDir> work;
  work.emplace();
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  for (const std::string& cwd : {std::string("/"), work->path()}) {
    auto r = runProgram({tool}, {.cwd = cwd, .unprivileged = true});
    EXPECT_EQ(r.err, "") << cwd;
    EXPECT_EQ(r.status, 0) << cwd;
    EXPECT_EQ(r.out, uid + "\n" + cwd + "\n");
  }
  auto r = runKuv({"version"}, {.cwd = work->path(), .unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  // The tool itself is left as it was.
  EXPECT_EQ(readFile(tool), "#!/bin/sh\nid -u\npwd\n");
}

}  // namespace
}  // namespace kuvtest
