// A kuv built for an image root whose root is missing (misspelt, or not
// mounted) refuses every command that works on the root, and makes
// nothing on the build host.
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

TEST(MissingRootTest, EveryCommandOnTheRootRefusesAndMakesNothing) {
  const std::string root = KUV_ABSENT_ROOT;
  const std::string top = root.substr(0, root.rfind("/image/rootfs"));
  std::filesystem::remove_all(top);  // what an older kuv may have made
  TempDir dir;
  writePackage(dir / "p.tar.gz", infoText("p", "1"), {{.name = "files/x", .data = "x"}});
  const std::vector<std::vector<std::string>> cases = {
      {"install", "-y", dir / "p.tar.gz"},
      {"install", dir / "p.tar.gz"},
      {"remove", "-y", "p"},
      {"remove", "p"},
      {"list"},
      {"info", "p"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {KUV_ABSENT_ROOT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv, {.in = Stdin::fromPipe("y\n"), .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kuv: the root directory " + root + " does not exist\n");
    EXPECT_FALSE(exists(top));
  }
  // What needs no root still works.
  auto version = runProgram({KUV_ABSENT_ROOT_BINARY, "version"}, {});
  EXPECT_EQ(version.status, 0);
  // So do the usual words where there is nothing to do.
  auto nothing = runProgram({KUV_ABSENT_ROOT_BINARY, "install"}, {});
  EXPECT_EQ(nothing.out, "No files were given to install\n");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_FALSE(exists(top));
}

}  // namespace
}  // namespace kuvtest
