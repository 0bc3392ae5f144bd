// A root mounted read-only, as images often are: the queries work as
// ever, and a change fails with the file system's own word before it has
// changed anything.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "testutil.h"

namespace kuvtest {
namespace {

// Mounts a tmpfs over the test's root, installs p while it is still writable, remounts it
// read-only, then runs the queries and the changes that must fail. The mounted_ flag tells
// TearDown whether there is a mount to take away.
class ReadOnlyRootTest : public KuvRootTest {
 protected:
  // Runs after a skip or a failed assertion too; MNT_DETACH lets the unmount succeed even if
  // something still uses the tree.
  void TearDown() override {
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(ReadOnlyRootTest, QueriesWorkChangesFailAndChangeNothing) {
  if (!isRoot()) GTEST_SKIP() << "needs root to mount a file system";
  makeDirs(root());
  if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  mounted_ = true;
  writePackage(dir / "p.tar.gz", infoText("p", "1"), {{.name = "files/p", .data = "p"}});
  writePackage(dir / "q.tar.gz", infoText("q", "1"), {{.name = "files/q", .data = "q"}});
  ASSERT_EQ(kuv({"install", "-y", dir / "p.tar.gz"}).status, 0);
  // A remount keeps the contents, so p stays installed; unlike mode bits, a read-only mount
  // refuses root's writes as well.
  ASSERT_EQ(::mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const auto before = listTree(root());

  auto listed = kuv({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, out::listed("p", "1") + out::sep);
  EXPECT_EQ(kuv({"info", "p"}).out, out::listed("p", "1") + out::sep);

  // A new package, a reinstall of the one present, and a removal.
  const std::vector<std::pair<std::vector<std::string>, std::string>> changes = {
      {{"install", "-y", dir / "q.tar.gz"}, "Could not install package\nError: "},
      {{"install", "-y", dir / "p.tar.gz"}, "Could not install package\nError: "},
      {{"remove", "-y", "p"}, "Could not remove package\nError: "},
  };
  for (const auto& [args, head] : changes) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = kuv(args);
    EXPECT_EQ(r.status, 1);
    const std::string msg = fatalMessage(r.err);
    // Only the two ends are compared, leaving the failing operation and path between them open.
    EXPECT_TRUE(msg.starts_with(head)) << msg;
    EXPECT_TRUE(msg.ends_with(": Read-only file system\n")) << msg;
    EXPECT_EQ(listTree(root()), before);
  }
}

}  // namespace
}  // namespace kuvtest
