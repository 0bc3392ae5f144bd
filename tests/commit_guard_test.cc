// What guards a change's commit: a fault found before the point of no
// return (an immutable file, an unreadable files list, a failed look at the
// installed version) changes nothing; a stopped change that cannot be
// finished, or cannot be looked for, stops the next; a planted record
// deletes nothing foreign; a large commit goes on with the threads that
// started; and two spellings of one file are one file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "commit_fixture.h"
#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;
namespace fs = std::filesystem;

// A file only the old version has, made immutable, would refuse its
// removal past the upgrade's point of no return: the upgrade fails before
// it, its line the last one printed, and nothing changes.
TEST_F(CommitTest, ImmutableOldFileFailsBeforeTheCommit) {
  if (!isRoot()) GTEST_SKIP() << "needs root to make a file immutable";
  bringTo(1);
  const std::string old = root("usr/share/app/old-only");
  if (runProgram({"chattr", "+i", old}, {}).status != 0)
    GTEST_SKIP() << "this file system takes no immutable flag";
  const Tree before = treeOf(root());
  auto r = kuv({"install", "-y", pkg_[2]});
  runProgram({"chattr", "-i", old}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not remove current version of the package\nError: remove "
            "kuv-root/usr/share/app/old-only: Operation not permitted\n");
  EXPECT_TRUE(r.out.ends_with(out::removing("usr/share/app/old-only"))) << r.out;
  EXPECT_EQ(treeOf(root()), before);
}

// The commit's renames of a large package share the directories among a
// few threads; a thread the system will not start (clone fails with
// EAGAIN, as under a limit on processes) leaves its share to the others.
TEST_F(CommitTest, RenamesGoOnWithTheThreadsThatStarted) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  std::vector<Member> members;
  for (int d = 0; d < 12; ++d) {
    members.push_back({.name = "files/m" + std::to_string(d) + "/", .type = '5'});
    for (int f = 0; f < 60; ++f)
      members.push_back({.name = "files/m" + std::to_string(d) + "/" + std::to_string(f),
                         .data = std::to_string(d * 100 + f)});
  }
  const std::string many = dir / "many.tar.gz";
  writePackage(many, infoText("many", "1"), members);
  for (int when = 1; when <= 12; when += 2) {
    SCOPED_TRACE("thread #" + std::to_string(when) + " on fails");
    fs::remove_all(root());
    auto r = runProgram(injecting("clone,clone3", "error=EAGAIN", std::to_string(when) + "+",
                                  {"install", "-y", many}),
                        {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int d = 0; d < 12; d += 5)
      EXPECT_EQ(readFile(root("m" + std::to_string(d) + "/59")), std::to_string(d * 100 + 59));
    for (const auto& rel : listTree(root())) EXPECT_EQ(rel.find(".kuv-"), std::string::npos) << rel;
  }
}

// A files list that cannot be read (here: every read of it fails with
// EIO) is no empty list: the removal, and the upgrade whose removal it is,
// stop with the error and change nothing.
TEST_F(CommitTest, UnreadableListChangesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"remove", "-y", "app"}, "Could not remove package\nError: read "},
      {{"install", "-y", pkg_[2]}, "Could not remove current version of the package\nError: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    bringTo(1);
    const Tree before = treeOf(root());
    auto r = runProgram(underStrace({"-o", "/dev/null", "-P", entry("app") + "/files", "-e",
                                     "trace=read,pread64", "-e", "inject=read,pread64:error=EIO"},
                                    kuvArgs(c.args)),
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    std::string msg = fatalMessage(r.err);
    EXPECT_EQ(msg, c.message + "kuv-root/var/lib/kuv/installed/app/files: Input/output error\n");
    EXPECT_EQ(r.out.find("Removing: "), std::string::npos) << r.out;
    EXPECT_EQ(treeOf(root()), before);
  }
}

// A look at the installed version that fails (too few descriptors) is no
// "not installed": whatever limit the upgrade meets, it ends with one whole
// version, the old one when it failed.
TEST_F(CommitTest, FailedLookIsNoMissingEntry) {
  for (const Change& c : changes()) {
    if (c.from == 0) continue;
    for (int limit = 8; limit <= 20; ++limit) {
      SCOPED_TRACE(std::string(c.what) + ", at most " + std::to_string(limit) + " descriptors");
      bringTo(c.from);
      std::vector<std::string> args = {
          "sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
      for (const auto& a : kuvArgs(c.args)) args.push_back(a);
      auto r = runProgram(args, {.cwd = dir.path()});
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
      // Succeeded, it is the new state whole. Failed, it said so, and
      // what it could not finish or undo for want of descriptors the next
      // change does.
      if (r.status == 0) {
        EXPECT_EQ(firstDifference(treeOf(root()), clean_[c.to]), "") << r.out;
      }
      if (c.to == 0 && r.status == 1) {
        auto again = runKuvBounded({"remove", "-y", "app"}, {.cwd = dir.path()});
        EXPECT_EQ(again.status, 0) << again.err;
      }
      expectWhole(c, r.err);
    }
  }
}

// A stopped change that the next run cannot finish either (the disk fails
// again) stops that run's own change, which would otherwise go in over a
// half-changed system, to be overwritten when the stopped change is
// finished at last. The run after that finishes both.
TEST_F(CommitTest, UnfinishedChangeStopsTheNext) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  bringTo(1);
  auto r = runProgram(injecting("renameat", "error=EIO", "5", {"install", "-y", pkg_[2]}),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 1) << r.err;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"install", "-y", other_}, {"remove", "-y", "app"}}) {
    SCOPED_TRACE(args[0]);
    r = runProgram(injecting("renameat", "error=EIO", "1", args), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    // Said first: the stopped change is being finished.
    const size_t said = r.err.find('\n');
    EXPECT_TRUE(r.err.starts_with("kuv: finishing the change of process ")) << r.err;
    const std::string msg = fatalMessage(r.err.substr(said + 1));
    EXPECT_TRUE(msg.starts_with(std::string(args[0] == "install" ? "Could not install package"
                                                                 : "Could not remove package") +
                                "\nError: the change of a stopped run could not be finished, and "
                                "stays for a later run: rename kuv-root/usr/share/app/") &&
                msg.ends_with(": Input/output error\n"))
        << r.err;
    EXPECT_FALSE(exists(root("opt/other")));
    EXPECT_TRUE(exists(root("var/lib/kuv/installed/app")));
  }
  r = kuv({"install", "-y", other_});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kuv({"remove", "-y", "other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(firstDifference(treeOf(root()), clean_[2]), "");
}

// A change that cannot take the lock, or cannot look for stopped runs,
// must not go in over a stopped upgrade (which the next run would finish
// over it): it changes nothing and says why, once. With nothing stopped,
// a failed look is reported as what it is.
TEST_F(CommitTest, NoLockNoChangeOverAStoppedOne) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  // strace matches a path as kuv spells it, inside the root, where it
  // names no file of the machine.
  struct Case {
    const char* what;
    std::vector<std::string> trace;
    const char* said;  // in the fatal message
    bool lockFails;    // else the look for stopped runs under the lock
  } cases[] = {
      {"state directory EIO",
       {"-P", "/var/lib/kuv", "-e", "trace=openat2", "-e", "inject=openat2:error=EIO:when=1"},
       "Input/output error",
       true},
      {"lock file EIO",
       {"-P", "lock", "-e", "trace=openat", "-e", "inject=openat:error=EIO:when=1"},
       "Input/output error",
       true},
      {"flock refused", {"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"}, "No locks", true},
      {"pending EMFILE",
       {"-P", "/var/lib/kuv/pending", "-e", "trace=openat2", "-e",
        "inject=openat2:error=EMFILE:when=1"},
       "Too many open files",
       false},
      // The lock's own opening of the root is the first, the look's the
      // second.
      {"root EMFILE",
       {"-P", "kuv-root", "-e", "trace=openat", "-e", "inject=openat:error=EMFILE:when=2"},
       "Too many open files",
       false},
  };
  for (const auto& c : cases) {
    for (bool stopped : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (stopped ? ", an upgrade stopped" : ", nothing stopped"));
      bringTo(1);
      if (stopped) {
        auto r = runProgram(injecting("renameat", "error=EIO", "5", {"install", "-y", pkg_[2]}),
                            {.cwd = dir.path()});
        ASSERT_EQ(r.status, 1) << r.err;
      }
      std::vector<std::string> options = {"-o", "/dev/null"};
      options.insert(options.end(), c.trace.begin(), c.trace.end());
      auto r =
          runProgram(underStrace(options, kuvArgs({"install", "-y", other_})), {.cwd = dir.path()});
      // Without the lock and nothing stopped, the change may go on.
      if (!stopped && c.lockFails) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with("kuv: going on without the change lock, which cannot be "
                                      "taken (") &&
                    r.err.find(c.said) != std::string::npos)
            << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string msg = fatalMessage(r.err);
      EXPECT_NE(msg.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(msg.find(c.said), msg.rfind(c.said)) << "said twice: " << r.err;
      if (!stopped) {
        EXPECT_EQ(msg.find("could not be finished"), std::string::npos) << r.err;
      }
      EXPECT_FALSE(exists(root("opt/other")));
      EXPECT_FALSE(exists(entry("other")));
      // The stopped upgrade is still there to be finished.
      EXPECT_EQ(listTree(root("var/lib/kuv/pending")).empty(), !stopped);
      r = kuv({"install", "-y", other_});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(entry("app") + "/info"), infoText("app", stopped ? "2" : "1"));
      if (HasFailure()) return;
    }
  }
}

// Records that a later run replays, damaged so that they name another tree
// of the root, the database, or steps of no entry: nothing but kuv's own
// names goes, whether the record stops before its point of no return or
// after it.
TEST_F(CommitTest, PlantedRecordDeletesNothingForeign) {
  const std::string z(1, '\0');
  const std::string records[] = {
      "esrv" + z + "Fsrv" + z + "dsrv/sub" + z + "dsrv/empty" + z + "dsrv" + z +
          "evar/lib/kuv/installed" + z + "e/" + z,
      "napp" + z + "i1:2" + z + "m1 srv/a" + z + "usrv/a" + z + "xsrv/sub" + z + "lsrv" + z +
          "usr/share/app/f1" + z + "esrv" + z + "Csrv" + z,
      "nsrv" + z + "usrv/a" + z + "Cx" + z,
  };
  for (const auto& record : records) {
    bringTo(1);
    makeDirs(root("srv/sub"));
    writeFile(root("srv/a"), "a");
    writeFile(root("srv/sub/b"), "b");
    makeDirs(root("srv/empty"));
    makeDirs(root("var/lib/kuv/pending"));
    writeFile(root("var/lib/kuv/pending/4000000"), record);
    Tree before = treeOf(root());
    before.erase("var/lib/kuv/pending/4000000");
    auto r = kuv({"install", "-y", other_});
    ASSERT_EQ(r.status, 0) << r.err;
    // The record goes, all else stays.
    EXPECT_EQ(firstDifference(treeOf(root()), before), "");
    EXPECT_NE(r.err.find("of process 4000000, which was stopped"), std::string::npos) << r.err;
  }
}

// With /bin a link to usr/bin, version 1 lists bin/sh and version 2
// usr/bin/sh: one file, which the upgrade replaces in one rename and never
// deletes, ending as removal then install ends.
TEST_F(CommitTest, AliasedPathIsOneFile) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  auto version = [&](const std::string& v, const std::string& sh, const std::string& only) {
    std::string path = dir / ("alias-" + v + ".tar.gz");
    writePackage(path, infoText("alias", v),
                 {{.name = "files/usr/", .type = '5'},
                  {.name = "files/usr/bin/", .type = '5'},
                  {.name = "files/" + sh, .mode = 0755, .data = "sh " + v},
                  {.name = "files/" + only, .data = only}});
    return path;
  };
  const std::string one = version("1", "bin/sh", "bin/one"),
                    two = version("2", "usr/bin/sh", "usr/bin/two");
  auto prepare = [](const std::string& at) {
    makeDirs(at + "/kuv-root/usr/bin");
    ASSERT_EQ(::symlink("usr/bin", (at + "/kuv-root/bin").c_str()), 0);
  };
  TempDir twin;
  prepare(twin.path());
  ASSERT_EQ(runKuv({"install", "-y", one}, {.cwd = twin.path()}).status, 0);
  auto removal = runKuv({"remove", "-y", "alias"}, {.cwd = twin.path()});
  ASSERT_EQ(removal.status, 0) << removal.err;
  ASSERT_EQ(runKuv({"install", "-y", two}, {.cwd = twin.path()}).status, 0);

  prepare(dir.path());
  ASSERT_EQ(kuv({"install", "-y", one}).status, 0);
  TempDir log;
  auto r = runProgram(underStrace({"-s", "256", "-o", log / "calls", "-e",
                                   "trace=unlink,unlinkat,rename,renameat,renameat2"},
                                  kuvArgs({"install", "-y", two})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string lines;
  std::istringstream in(removal.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Removing: ")) lines += line + "\n";
  EXPECT_EQ(r.out, out::shown("alias", "2") + lines + out::installed("alias"));
  EXPECT_EQ(treeOf(root()), treeOf(twin / "kuv-root"));
  EXPECT_EQ(readFile(root("bin/sh")), "sh 2");
  std::istringstream calls(readFile(log / "calls"));
  for (std::string line; std::getline(calls, line);) {
    if (line.find("\"sh\"") != std::string::npos || line.find("/sh\"") != std::string::npos) {
      EXPECT_EQ(line.find("unlink"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kuvtest
