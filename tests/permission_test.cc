// A denied permission fails the run with the path named and leaves every
// target as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

// Run unprivileged, so that the modes hold when the suite runs as root:
// the root belongs to root (or to the user running the suite, whose own
// modes then deny), and kuv runs as someone else.
class PermissionTest : public KuvRootTest {
 protected:
  RunResult kuv(const std::vector<std::string>& args) {
    return KuvRootTest::kuv(args, {.unprivileged = true});
  }
  // The state directory handed to the user kuv runs as, so that only the
  // denial under test stands in the way.
  void ownState() {
    makeDirs(root("var/lib/kuv/installed"));
    if (!isRoot()) return;
    for (const auto& rel : listTree(root("var/lib/kuv"))) {
      ASSERT_EQ(::chown(root("var/lib/kuv/" + rel).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(root("var/lib/kuv").c_str(), 65534, 65534), 0);
  }
};

// The data directory that cannot be read is in the query tests, and so is
// an info file that cannot be read.
TEST_F(PermissionTest, EntryThatCannotBeEntered) {
  makeEntry(root(), "hello", infoText("hello", "1.0"), "usr/bin/hello\n");
  makeDirs(root("usr/bin"));
  writeFile(root("usr/bin/hello"), "hello");
  // Taken while the test can still look in (it may not be root).
  auto before = listRoot(root());
  ASSERT_EQ(::chmod(root("var/lib/kuv/installed/hello").c_str(), 0), 0);
  for (auto args :
       {std::vector<std::string>{"info", "hello"}, {"remove", "-y", "hello"}, {"list"}}) {
    auto r = kuv(args);
    EXPECT_EQ(r.out, "Package (hello) could not be found\n") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
  }
  ::chmod(root("var/lib/kuv/installed/hello").c_str(), 0755);
  EXPECT_EQ(listRoot(root()), before);
  EXPECT_EQ(readFile(root("usr/bin/hello")), "hello");
}

TEST_F(PermissionTest, TargetDirectory) {
  struct Case {
    const char* what;
    mode_t mode;
  } cases[] = {{"not writable", 0555}, {"not searchable", 0}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(root());
    ownState();
    makeDirs(root("usr/bin"));
    writeFile(root("usr/bin/x"), "old x", 0755);
    // usr takes the new directory, whose file is staged before the refusal.
    if (isRoot()) {
      ASSERT_EQ(::chown(root("usr").c_str(), 65534, 65534), 0);
    }
    std::string file = dir / "x.tar.gz";
    writePackage(file, infoText("x", "1"),
                 {{.name = "files/usr/", .type = '5'},
                  {.name = "files/usr/share/", .type = '5'},
                  {.name = "files/usr/share/x", .data = "x's data"},
                  {.name = "files/usr/bin/x", .mode = 0755, .data = "new x"}});
    auto before = listRoot(root());
    ASSERT_EQ(::chmod(root("usr/bin").c_str(), c.mode), 0);
    auto r = kuv({"install", "-y", file});
    EXPECT_EQ(fatalMessage(r.err),
              "Could not install package\nError: open kuv-root/usr/bin/x: Permission denied\n")
        << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    ::chmod(root("usr/bin").c_str(), 0755);
    EXPECT_EQ(listRoot(root()), before) << c.what;
    EXPECT_EQ(readFile(root("usr/bin/x")), "old x") << c.what;
  }
}

// The database itself refuses the entry while every target would take its
// file: no target may have changed.
TEST_F(PermissionTest, DataDirectory) {
  ownState();
  makeDirs(root("usr/bin"));
  writeFile(root("usr/bin/x"), "old x", 0755);
  if (isRoot()) {
    ASSERT_EQ(::chown(root("usr/bin").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(root("var/lib/kuv/installed").c_str(), 0555), 0);
  std::string file = dir / "x.tar.gz";
  writePackage(file, infoText("x", "1"),
               {{.name = "files/usr/bin/x", .mode = 0755, .data = "new x"},
                {.name = "files/usr/bin/y", .data = "new y"}});
  auto before = listRoot(root());
  auto r = kuv({"install", "-y", file});
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: open "
            "kuv-root/var/lib/kuv/installed/x: Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(listRoot(root()), before);
  EXPECT_EQ(readFile(root("usr/bin/x")), "old x");
}

TEST_F(PermissionTest, PackageFile) {
  std::string file = dir / "x.tar.gz";
  writePackage(file, infoText("x", "1"), {{.name = "files/x", .data = "x"}});
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  auto r = kuv({"install", "-y", file});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fatalMessage(r.err),
            "Could not read package\nError: open " + file + ": Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(root()));
}

}  // namespace
}  // namespace kuvtest
