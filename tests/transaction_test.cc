// An install is all or nothing, also once its commit has begun: what would
// fail the commit is found out before its point of no return, and a
// rename that fails all the same after it leaves the change for the next
// run to finish.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <string>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

class TransactionTest : public ::testing::Test {
 protected:
  // Files that the packages below replace, beside others of the root.
  void SetUp() override {
    makeDirs(root("var/lib/kuv/installed"));
    makeDirs(root("d"));
    for (const char* f : {"a1", "a2", "a3", "a4"})
      writeFile(root(std::string("d/") + f), std::string("old ") + f, 0640);
  }
  std::string root(const std::string& rel = "") const {
    return rel.empty() ? dir / "kuv-root" : dir / ("kuv-root/" + rel);
  }
  std::string package(const std::string& name, const std::vector<Member>& members) {
    std::string file = dir / "p.tar.gz";
    writePackage(file, infoText(name, "1"), members);
    return file;
  }
  // Every pre-existing file with its old content and mode, nothing added.
  void expectUnchanged(const std::vector<std::string>& before) {
    EXPECT_EQ(listRoot(root()), before);
    for (const char* f : {"a1", "a2", "a3", "a4"}) {
      EXPECT_EQ(readFile(root(std::string("d/") + f)), std::string("old ") + f);
      EXPECT_EQ(modeOf(root(std::string("d/") + f)), 0640u);
    }
  }

  TempDir dir;
};

// Replaces two files, adds one, replaces two more, then a new directory,
// and gives the first path again.
const std::vector<Member> replacing = {
    {.name = "files/d/a1", .data = "new a1"}, {.name = "files/d/a2", .data = "new a2"},
    {.name = "files/d/new", .data = "new"},   {.name = "files/d/a3", .data = "new a3"},
    {.name = "files/d/a4", .data = "new a4"}, {.name = "files/n/", .type = '5'},
    {.name = "files/n/f", .data = "new f"},   {.name = "files/d/a1", .data = "newer a1"},
};

std::vector<Member> with(std::vector<Member> tail) {
  std::vector<Member> all = replacing;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// What the commit would meet is refused before any target changes.
TEST_F(TransactionTest, WhatWouldFailTheCommitFailsBeforeIt) {
  const std::string longName(300, 'n');
  struct Case {
    const char* what;
    std::string name;
    std::vector<Member> members;
    std::string message;
  } cases[] = {
      {"entry name longer than a directory takes", longName, replacing,
       "open kuv-root/var/lib/kuv/installed/" + longName + ": File name too long"},
      {"file, then a directory of the same name", "clash",
       with({{.name = "files/d/b", .data = "b"}, {.name = "files/d/b/", .type = '5'}}),
       "invalid file name in package: \"d/b/\" names both a file and a directory"},
      {"spelt another way", "clash",
       with({{.name = "files/d/b", .data = "b"}, {.name = "files/./d//b/", .type = '5'}}),
       "invalid file name in package: \"./d//b/\" names both a file and a directory"},
      {"file, a directory and a file in it", "clash",
       with({{.name = "files/d/b", .data = "b"},
             {.name = "files/d/b/", .type = '5'},
             {.name = "files/d/b/c", .data = "c"}}),
       "invalid file name in package: \"d/b/\" names both a file and a directory"},
      {"directory, then a file of the same name", "clash",
       with({{.name = "files/d/b/", .type = '5'}, {.name = "files/d/b", .data = "b"}}),
       "open kuv-root/d/b: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = listRoot(root());
    auto r = runKuv({"install", "-y", package(c.name, c.members)}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fatalMessage(r.err), "Could not install package\nError: " + c.message + "\n");
    expectUnchanged(before);
  }
}

// An immutable target (chattr +i) would refuse the commit's rename past
// its point of no return: it is found out before it.
TEST_F(TransactionTest, ImmutableTargetFailsBeforeTheCommit) {
  if (!isRoot()) GTEST_SKIP() << "needs root to make a file immutable";
  const std::string target = root("d/a2");
  if (runProgram({"chattr", "+i", target}, {}).status != 0)
    GTEST_SKIP() << "this file system takes no immutable flag";
  auto before = listRoot(root());
  auto r = runKuv({"install", "-y", package("tx", replacing)}, {.cwd = dir.path()});
  runProgram({"chattr", "-i", target}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: rename kuv-root/d/a2: Operation not permitted\n");
  expectUnchanged(before);
}

// A data directory on a file system of its own cannot take the entry from
// the staging place: found out before any file is renamed.
TEST_F(TransactionTest, DataDirectoryOnAnotherFileSystem) {
  if (!isRoot()) GTEST_SKIP() << "needs root to mount a file system";
  std::string data = root("var/lib/kuv/installed");
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  auto before = listRoot(root());
  auto r = runKuv({"install", "-y", package("tx", replacing)}, {.cwd = dir.path()});
  ::umount2(data.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: rename "
            "kuv-root/var/lib/kuv/installed/tx: Invalid cross-device link\n");
  expectUnchanged(before);
}

// Every rename of the commit made to fail in turn, past the point of no
// return: the run stops with the target named, and the next change (of
// another package) finishes the install whole.
TEST_F(TransactionTest, FailedRenameIsFinishedByTheNextRun) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  std::string file = package("tx", replacing);
  std::string other = dir / "other.tar.gz";
  writePackage(other, infoText("other", "1"), {{.name = "files/o", .data = "o"}});
  // Seven files, then the entry.
  std::vector<std::pair<std::string, int>> renames = {{"renameat2", 1}};
  for (int when = 1; when <= 7; ++when) renames.push_back({"renameat", when});
  for (const auto& [call, when] : renames) {
    SCOPED_TRACE(call + " #" + std::to_string(when) + " fails");
    std::filesystem::remove_all(root("var/lib/kuv"));
    SetUp();
    auto r = runProgram(injecting(call, "error=EIO", std::to_string(when), {"install", "-y", file}),
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    std::string msg = fatalMessage(r.err);
    const std::string head = "Could not install package\nError: rename kuv-root/";
    ASSERT_TRUE(msg.starts_with(head)) << msg;
    std::string error = msg.substr(head.size());
    EXPECT_TRUE(error.ends_with(": Input/output error\n")) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    EXPECT_EQ(error.find(".kuv-"), std::string::npos) << error;
    auto next = runKuv({"install", "-y", other}, {.cwd = dir.path()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(readFile(root("d/a1")), "newer a1");
    EXPECT_EQ(readFile(root("d/a2")), "new a2");
    EXPECT_EQ(readFile(root("d/a3")), "new a3");
    EXPECT_EQ(readFile(root("n/f")), "new f");
    EXPECT_EQ(readFile(root("var/lib/kuv/installed/tx/files")),
              "n/f\nn/\nd/new\nd/a4\nd/a3\nd/a2\nd/a1\nd/a1\n");
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
    for (const auto& rel : listTree(root())) EXPECT_EQ(rel.find(".kuv-"), std::string::npos) << rel;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kuvtest
