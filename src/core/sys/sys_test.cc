/*
 * Exercises the file system wrappers on real trees built below a temporary directory. The first
 * two tests check the progress ticks of a tree removal and the refusal of paths that hold a NUL
 * byte. The others open paths through a fixture full of awkward links, once confined to that
 * fixture's root and once with the system's own root. The larger tests are tables: a row gives the
 * call or its arguments and the exact outcome, and one loop runs the rows and checks both the
 * result and what is left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/sys/sys_dir.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_lock.h"
#include "core/sys/sys_root.h"
#include "testutil.h"

namespace kuv::sys {
namespace {

using namespace std::string_literals;
using kuvtest::exists;
using kuvtest::makeDirs;
using kuvtest::readFile;
using kuvtest::writeFile;

// Lets calls with different result types share one std::function type in a table: the value is
// destroyed here, closing any descriptor it owns, while the error passes through whole, so its
// message and errno can still be compared.
template <typename T>
Result<void> dropValue(Result<T> r) {
  if (!r) return r.error();
  return {};
}

// A tree removed in one call tells its headway every 256 names, on the
// thread that asked, until told to stop.
TEST(SysTest, DeletionsAreTickedWhileAsked) {
  kuvtest::TempDir dir;
  makeDirs(dir / "tree/sub");
  // With the two directories this makes 602 names, so the count passes 256 and 512 but stays short
  // of 768: two ticks, each giving the running total rather than the step.
  for (int i = 0; i < 600; ++i) writeFile(dir / ("tree/sub/" + std::to_string(i)), "");
  std::vector<uint64_t> ticks;
  tickOnDeletions([&](uint64_t n) { ticks.push_back(n); });
  auto top = openDirAt(cwd, dir.path(), Follow::yes, dir.path());
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_TRUE(removeTreeAt(top->get(), "tree", dir / "tree"));
  // An empty function ends the ticking. The callback refers to the local `ticks`, so it must not
  // stay installed once this test returns.
  tickOnDeletions({});
  EXPECT_EQ(ticks, (std::vector<uint64_t>{256, 512}));
  makeDirs(dir / "again");
  // 300 names are more than one step of 256, so a callback still installed would add a third tick.
  for (int i = 0; i < 300; ++i) writeFile(dir / ("again/" + std::to_string(i)), "");
  ASSERT_TRUE(removeTreeAt(top->get(), "again", dir / "again"));
  EXPECT_EQ(ticks.size(), 2u);
}

// Every call that takes a path refuses one holding a NUL byte, and never
// acts on the shorter path before the NUL (here the file "f" and the empty
// directory "d", which a cut path would name).
TEST(SysTest, PathHoldingNulIsRefused) {
  kuvtest::TempDir dir;
  const std::string f = dir / "f", d = dir / "d";
  // The s suffix matters: as plain literals these would be read as C strings and end at the NUL,
  // leaving f and d unchanged. fNul is f, a NUL and an x.
  const std::string fNul = f + "\0x"s, dNul = d + "\0"s;
  // A backslash and a zero as two visible characters, the form in which messages show the NUL.
  const std::string shownF = f + "\\0x", shownD = d + "\\0";
  // Some rows pass the raw path as the name to show and others the escaped one; both must give the
  // same message. Rows with a short name such as "n" check that the message uses that name instead
  // of the path.
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    std::string want;  // the message
  } cases[] = {
      {"stat", [&] { return dropValue(stat(fNul)); }, "stat " + shownF},
      {"statAt", [&] { return dropValue(statAt(cwd, dNul, Follow::no, dNul)); }, "stat " + shownD},
      {"openRead", [&] { return dropValue(openRead(fNul)); }, "open " + shownF},
      {"openDirAt", [&] { return dropValue(openDirAt(cwd, dNul, Follow::yes, dNul)); },
       "open " + shownD},
      {"createExclusiveAt",
       [&] { return dropValue(createExclusiveAt(cwd, d + "/n\0"s, 0644, "n")); }, "open n"},
      {"openHandleAt", [&] { return dropValue(openHandleAt(cwd, fNul, Follow::no, shownF)); },
       "open " + shownF},
      {"makeDirAt", [&] { return makeDirAt(cwd, d + "/sub\0"s, 0755, d + "/sub\0"s); },
       "mkdir " + d + "/sub\\0"},
      {"makeDirAll", [&] { return makeDirAll(d + "/a\0/b"s); }, "mkdir " + d + "/a\\0/b"},
      {"unlinkAt file", [&] { return unlinkAt(cwd, fNul, Unlink::file, shownF); },
       "remove " + shownF},
      {"unlinkAt dir", [&] { return unlinkAt(cwd, dNul, Unlink::dir, shownD); },
       "remove " + shownD},
      {"renameAt from", [&] { return renameAt(cwd, fNul, cwd, dir / "g", fNul, dir / "g"); },
       "rename " + shownF + " " + dir / "g"},
      {"renameAt to", [&] { return renameAt(cwd, dir / "g", cwd, dNul, dir / "g", dNul); },
       "rename " + dir / "g" + " " + shownD},
      {"createTruncateAt", [&] { return dropValue(createTruncateAt(cwd, fNul, 0644, shownF)); },
       "open " + shownF},
      {"openReadAt", [&] { return dropValue(openReadAt(cwd, fNul, Follow::yes, shownF)); },
       "open " + shownF},
      {"openLockFileAt", [&] { return dropValue(openLockFileAt(cwd, fNul, shownF)); },
       "open " + shownF},
      {"removeTreeAt", [&] { return removeTreeAt(cwd, dNul, shownD); }, "remove " + shownD},
      {"renameNoReplaceAt", [&] { return renameNoReplaceAt(cwd, fNul, cwd, dir / "h", "h"); },
       "rename h"},
      {"exchangeAt", [&] { return exchangeAt(cwd, fNul, cwd, dir / "g", "g"); }, "rename g"},
      {"checkPathLength", [&] { return checkPathLength(fNul, "x"); }, "open x"},
  };
  // The three entries are put back before each row, since a failed EXPECT lets the loop go on and
  // a row must not inherit the damage of an earlier one.
  for (const auto& c : cases) {
    writeFile(f, "kept");
    makeDirs(d);
    writeFile(dir / "g", "other");
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.want + ": Invalid argument") << c.what;
    EXPECT_EQ(r.error().sysErrno(), EINVAL) << c.what;
    // Catches a call that reports the error but has already acted on the cut path: a removal or
    // rename would take f away, and createTruncateAt would empty it.
    EXPECT_EQ(readFile(f), "kept") << c.what;
    EXPECT_TRUE(exists(d)) << c.what;
    // A rename cut to f would replace g, and an exchange would swap the two contents; either shows
    // here as "kept".
    EXPECT_EQ(readFile(dir / "g"), "other") << c.what;
    // The cut paths of makeDirAt, makeDirAll and createExclusiveAt would have left these entries
    // in d.
    EXPECT_FALSE(exists(d + "/sub")) << c.what;
    EXPECT_FALSE(exists(d + "/a")) << c.what;
    EXPECT_FALSE(exists(d + "/n")) << c.what;
  }
}

// A root below a temporary directory, with a file outside it that ordinary
// resolution of its links would reach.
class InRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(dir / "outside");
    writeFile(dir / "outside/x", "outside");
    makeDirs(root("etc"));
    writeFile(root("etc/x"), "inside");
    link("abs", "/etc");              // absolute, as in a system image
    link("chain", "abs");             // relative, to an absolute one
    link("up", "../../../../../..");  // climbs as far as it can
    // Inside the root this absolute target starts again at the root, where no such path exists, so
    // out/x gives "No such file or directory" instead of the outside file.
    link("out", dir / "outside");     // the outside, by its real path
    link("file", "/etc/x");
    link("loop", "loop");
    link("dangling", "/nowhere");
  }
  std::string root(const std::string& rel = "") const {
    return rel.empty() ? dir / "root" : dir / ("root/" + rel);
  }
  // The target is stored as written and need not exist, which is what makes the looping and
  // dangling links possible.
  void link(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, root(name));
  }
  // Whether `fd` is the file at `path` (not following a last link).
  static bool isFile(const Fd& fd, const std::string& path) {
    // An inode number is unique only within its device, so both are compared. If either stat
    // fails, the answer is false.
    auto got = fstat(fd, "fd");
    auto want = statAt(cwd, path, Follow::no, path);
    return got && want && got->dev == want->dev && got->ino == want->ino;
  }

  kuvtest::TempDir dir;
};

using OpenInRoot = Result<Fd> (*)(const Root&, const std::string&, OpenAs, Follow,
                                  const std::string&);

TEST_F(InRootTest, LinksAndDotDotStayInside) {
  auto confined = openRoot(root());
  ASSERT_TRUE(confined.ok()) << confined.error().message();
  EXPECT_FALSE(confined->isSystemRoot);
  struct Case {
    std::string rel;
    OpenAs as;
    Follow follow;
    std::string want;  // the path opened, or the error's reason
  } cases[] = {
      {"etc/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"/etc/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"../../../../etc/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"etc/../../../etc/./x", OpenAs::read, Follow::yes, root("etc/x")},
      {"abs/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"chain/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"up/etc/x", OpenAs::read, Follow::yes, root("etc/x")},
      {"file", OpenAs::read, Follow::yes, root("etc/x")},
      {"abs", OpenAs::dir, Follow::yes, root("etc")},
      {"up", OpenAs::dirHandle, Follow::yes, root()},
      {"/", OpenAs::dir, Follow::yes, root()},
      {"abs/", OpenAs::dirHandle, Follow::no, root("etc")},
      {"file", OpenAs::handle, Follow::no, root("file")},
      {"out/x", OpenAs::read, Follow::yes, "No such file or directory"},
      {"dangling", OpenAs::read, Follow::yes, "No such file or directory"},
      {"", OpenAs::read, Follow::yes, "No such file or directory"},
      {"file", OpenAs::read, Follow::no, "Too many levels of symbolic links"},
      {"abs", OpenAs::dir, Follow::no, "Not a directory"},
      {"loop/x", OpenAs::read, Follow::yes, "Too many levels of symbolic links"},
      {"etc/x/y", OpenAs::read, Follow::yes, "Not a directory"},
      {"etc/x", OpenAs::dir, Follow::yes, "Not a directory"},
      {"etc/x\0"s, OpenAs::read, Follow::yes, "Invalid argument"},
  };
  // Both ways of resolving run the same table, so they must agree on the file opened and on the
  // exact error. Naming the first pair's type lets the second be a bare braced list.
  for (auto [name, open] :
       {std::pair<const char*, OpenInRoot>{"openat2", openInRoot}, {"walk", openInRootByWalk}}) {
    for (const auto& c : cases) {
      auto fd = open(*confined, c.rel, c.as, c.follow, "shown");
      // A wanted path is absolute and so begins with a slash, which no error text in the table
      // does; that alone tells success rows from failure rows.
      if (c.want.starts_with('/')) {
        ASSERT_TRUE(fd.ok()) << name << " " << c.rel << ": " << fd.error().message();
        EXPECT_TRUE(isFile(*fd, c.want)) << name << " " << c.rel << " is not " << c.want;
      } else {
        ASSERT_FALSE(fd.ok()) << name << " " << c.rel;
        EXPECT_EQ(fd.error().message(), "open shown: " + c.want) << name << " " << c.rel;
      }
    }
  }
}

// With the system's own root, resolution is the ordinary one: the same
// links lead where they always do.
TEST_F(InRootTest, SystemRootResolvesAsUsual) {
  auto top = openRoot("/");
  ASSERT_TRUE(top.ok()) << top.error().message();
  EXPECT_TRUE(top->isSystemRoot);
  // The second form drops the leading slash, and must still be resolved from the root directory,
  // not from the current one.
  for (const auto& rel : {root("out/x"), root("out/x").substr(1)}) {
    auto fd = openInRoot(*top, rel, OpenAs::read, Follow::yes, rel);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    // The same link that finds nothing under the confined root reaches the outside file here.
    EXPECT_TRUE(isFile(*fd, dir / "outside/x")) << rel;
  }
}

}  // namespace
}  // namespace kuv::sys
