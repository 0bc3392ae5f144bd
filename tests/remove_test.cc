// The remove command and the removal under it, end to end: progress lines
// and their order, what stays on disk, and the fatal reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using out::entryGone;
using out::notFound;
using out::removed;
using out::removing;
using out::shown;
const std::string& question = out::removeQuestion;

class RemoveTest : public KuvRootTest {
 protected:
  // Regular files below the root, with their directories.
  void files(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      makeDirs(root() + "/" + p.substr(0, p.rfind('/')));
      writeFile(root() + "/" + p, p);
    }
  }
  void entry(const std::string& name, const std::vector<std::string>& list) {
    std::string text;
    for (const auto& line : list) text += line + "\n";
    makeEntry(root(), name, infoText(name, "1.0"), text);
  }
  void helloEntry() {
    entry("hello", {"usr/share/hello/README", "usr/share/hello/", "usr/share/", "usr/bin/hello",
                    "usr/bin/", "usr/"});
  }
  std::vector<std::string> tree() const { return listRoot(root()); }
  // The tree of an empty database with `more` in it.
  std::vector<std::string> emptyDbWith(std::vector<std::string> more) const {
    more.insert(more.end(), emptyDb.begin(), emptyDb.end());
    std::sort(more.begin(), more.end());
    return more;
  }

  const std::vector<std::string> emptyDb = {"var/", "var/lib/", "var/lib/kuv/",
                                            "var/lib/kuv/installed/"};
};

// A listed directory goes once it is empty; one that still holds what
// others installed stays. The second operand finds the entry gone.
TEST_F(RemoveTest, DirectoriesGoOnceEmptied) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> operands;
    std::string out;
    std::vector<std::string> tree;
  } cases[] = {
      {"shared directories stay",
       {"usr/share/hello/README", "usr/bin/hello", "usr/bin/other", "usr/share/other", "usr/lib/x"},
       {"hello"},
       shown("hello") + removing("usr/share/hello/README") + removing("usr/share/hello") +
           removing("usr/bin/hello") + entryGone("hello") + removed("hello"),
       emptyDbWith({"usr/", "usr/bin/", "usr/bin/other", "usr/lib/", "usr/lib/x", "usr/share/",
                    "usr/share/other"})},
      {"emptied directories go",
       {"usr/share/hello/README", "usr/bin/hello"},
       {"hello", "hello"},
       shown("hello") + removing("usr/share/hello/README") + removing("usr/share/hello") +
           removing("usr/share") + removing("usr/bin/hello") + removing("usr/bin") +
           removing("usr") + entryGone("hello") + removed("hello") + notFound("hello"),
       emptyDb},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root());
    files(c.files);
    helloEntry();
    std::vector<std::string> args = {"remove", "-y"};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    auto r = kuv(args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(tree(), c.tree) << c.what;
  }
}

// A listed path is judged by what it resolves to now; a link is removed
// itself, never its target.
TEST_F(RemoveTest, ListedPathsAsTheyAreNow) {
  files({"usr/bin/kept", "usr/full/x", "target/file"});
  makeDirs(root("target/empty"));
  makeDirs(dir / "outside");
  makeDirs(root("outside"));
  for (auto [link, target] : {std::pair{"usr/to-file", "../target/file"},
                              {"usr/to-nothing", "../target/nothing"},
                              {"usr/to-full", "full"},
                              {"usr/to-empty", "../target/empty"}})
    ASSERT_EQ(::symlink(target, (root() + "/" + link).c_str()), 0);
  entry("odd", {"usr/to-nothing", "usr/to-full", "usr/to-file", "usr/to-empty", "usr/gone",
                "usr/bin/gone/deeper", "", "/", "../../outside", "usr/./bin/../bin/"});
  auto r = kuv({"remove", "-y", "odd"});
  EXPECT_EQ(r.out, shown("odd") + removing("usr/to-file") + removing("usr/to-empty") +
                       removing("outside") + entryGone("odd") + removed("odd"));
  EXPECT_EQ(r.status, 0);
  // The links that stay are checked apart: listTree names a link by its
  // target's path.
  for (auto link : {"usr/to-full", "usr/to-nothing"}) {
    struct stat st;
    ASSERT_EQ(::lstat((root() + "/" + link).c_str(), &st), 0) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    ASSERT_EQ(::unlink((root() + "/" + link).c_str()), 0);
  }
  EXPECT_EQ(tree(), emptyDbWith({"target/", "target/empty/", "target/file", "usr/", "usr/bin/",
                                 "usr/bin/kept", "usr/full/", "usr/full/x"}));
  EXPECT_TRUE(exists(dir / "outside"));
}

TEST_F(RemoveTest, PathBelowAPlainFileIsFatal) {
  files({"usr/bin/a", "usr/bin/b", "usr/bin/d"});
  entry("hello", {"usr/bin/a", "usr/bin/b/c", "usr/bin/d"});
  auto r = kuv({"remove", "-y", "hello", "other"});
  EXPECT_EQ(r.out, shown("hello") + removing("usr/bin/a"));
  EXPECT_EQ(fatalMessage(r.err),
            "Could not remove package\nError: stat kuv-root/usr/bin/b/c: Not a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(root("usr/bin/a")));
  EXPECT_TRUE(exists(root("usr/bin/d")));
  EXPECT_EQ(readFile(root("var/lib/kuv/installed/hello/files")),
            "usr/bin/a\nusr/bin/b/c\nusr/bin/d\n");
}

// Run unprivileged, so that modes hold for root too. A listed path's line
// comes before its removal and is the last one out when that fails; the
// entry's line comes only after its removal.
TEST_F(RemoveTest, FailuresEndTheRemoval) {
  struct Case {
    const char* what;
    std::optional<std::string> list;
    std::string lockedDir;
    mode_t lockedMode;
    std::string out;
    std::string error;
  } cases[] = {
      {"removing a listed file", "usr/bin/hello\nusr/bin/\n", "usr/bin", 0555,
       shown("hello") + removing("usr/bin/hello"),
       "remove kuv-root/usr/bin/hello: Permission denied"},
      {"reading a listed directory", "usr/bin/\n", "usr/bin", 0, shown("hello"),
       "open kuv-root/usr/bin: Permission denied"},
      {"the status of a listed path", "usr/bin/hello\n", "usr", 0, shown("hello"),
       "stat kuv-root/usr/bin/hello: Permission denied"},
      {"reading the list", "usr/bin/hello\n", "var/lib/kuv/installed/hello/files", 0,
       shown("hello"), "open kuv-root/var/lib/kuv/installed/hello/files: Permission denied"},
      {"removing the entry", std::nullopt, "var/lib/kuv/installed/hello", 0555, shown("hello"),
       "remove kuv-root/var/lib/kuv/installed/hello/info: Permission denied"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    makeDirs(fresh / "kuv-root/usr/bin");
    writeFile(fresh / "kuv-root/usr/bin/hello", "");
    makeEntry(fresh / "kuv-root", "hello", infoText("hello", "1.0"), c.list);
    ASSERT_EQ(::chmod((fresh / "kuv-root/" + c.lockedDir).c_str(), c.lockedMode), 0);
    auto r = runKuv({"remove", "-y", "hello"}, {.cwd = fresh.path(), .unprivileged = true});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(fatalMessage(r.err), "Could not remove package\nError: " + c.error + "\n") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(exists(fresh / "kuv-root/var/lib/kuv/installed/hello/info")) << c.what;
  }
}

// The removal's record is on disk before its first step, or the removal
// does not begin: a failed sync (EIO) ends it with nothing removed. Only a
// disk without room for the record, which a removal may be meant to
// relieve, lets it go on without one.
TEST_F(RemoveTest, RecordThatCannotBeSynced) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  for (const std::string fault : {"EIO", "ENOSPC"}) {
    SCOPED_TRACE(fault);
    std::filesystem::remove_all(root());
    files({"usr/bin/hello", "usr/share/hello/README"});
    helloEntry();
    auto r = runProgram(injecting("fdatasync", "error=" + fault, "1", {"remove", "-y", "hello"}),
                        {.cwd = dir.path()});
    if (fault == "ENOSPC") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tree(), emptyDb);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, shown("hello"));
    const std::string msg = fatalMessage(r.err);
    EXPECT_TRUE(msg.starts_with("Could not remove package\nError: fdatasync ") &&
                msg.ends_with(": Input/output error\n"))
        << msg;
    EXPECT_TRUE(exists(root("usr/bin/hello")));
    EXPECT_TRUE(exists(root("var/lib/kuv/installed/hello/files")));
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  }
}

// A failure while the removal looks at its paths (EIO on any open) stops
// it at that path, and what it removes before is named by its record on
// disk first, and on disk itself before the run ends.
TEST_F(RemoveTest, FailedLookDeletesNothingUnrecorded) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TempDir log;
  const std::regex call(R"(^\d+ +(\w+)\((.*)\) += (-?\d+))");
  const std::regex listedName(R"(^\d+, "[123abc]")");
  bool stoppedHalfway = false;
  for (const std::string opener : {"openat", "openat2"}) {
    for (int when = 1; when <= 30; ++when) {
      SCOPED_TRACE(opener + " " + std::to_string(when));
      std::filesystem::remove_all(root());
      std::vector<std::string> paths, list;
      for (std::string d : {"c", "b", "a"})
        for (std::string f : {"3", "2", "1"}) paths.push_back("opt/" + d + "/" + f);
      files(paths);
      for (const auto& p : paths) {
        list.push_back(p);
        if (p.ends_with("/1")) list.push_back(p.substr(0, p.size() - 2) + "/");
      }
      entry("p", list);
      auto r = runProgram(
          underStrace({"-o", log / "calls", "-e", "trace=unlinkat,fdatasync,fsync,syncfs," + opener,
                       "-e", "inject=" + opener + ":error=EIO:when=" + std::to_string(when)},
                      kuvArgs({"remove", "-y", "p"})),
          {.cwd = dir.path()});
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
      size_t gone = 0;
      for (const auto& p : paths) gone += !exists(root(p));
      if (r.status == 1 && gone > 0 && gone < paths.size()) stoppedHalfway = true;
      // Every deletion of a listed path comes after a sync (the record's),
      // and a sync of the file system after the last one.
      bool synced = false, syncedSince = true;
      std::istringstream in(readFile(log / "calls"));
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call) || m[3] != "0") continue;
        // The package's own names; the record's is its process's number.
        if (m[1] == "unlinkat" && std::regex_search(m[2].str(), listedName)) {
          if (!synced) ADD_FAILURE() << "deleted before its record was on disk: " << line;
          syncedSince = false;
        } else if (m[1] != "unlinkat") {
          synced = true;
          if (m[1] == "syncfs") syncedSince = true;
        }
      }
      // Stopped past its steps, it leaves its record for the next run,
      // which finishes it; stopped before, the entry stays.
      if (r.status == 1 && !listTree(root("var/lib/kuv/pending")).empty()) {
        writePackage(dir / "q.tar.gz", infoText("q", "1"), {});
        EXPECT_EQ(kuv({"install", "-y", dir / "q.tar.gz"}).status, 0);
        EXPECT_EQ(listTree(root("opt")), std::vector<std::string>{});
        EXPECT_FALSE(exists(root("var/lib/kuv/installed/p")));
        EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
      } else if (r.status == 1) {
        if (gone > 0 && !syncedSince) ADD_FAILURE() << "deletions not on disk at the end";
        EXPECT_TRUE(exists(root("var/lib/kuv/installed/p/files")));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_TRUE(stoppedHalfway) << "no open failed with some paths removed";
}

TEST_F(RemoveTest, SetIdBitsClearedBeforeUnlinking) {
  files({"usr/bin/su-tool", "usr/bin/sg-tool", "usr/bin/plain"});
  ASSERT_EQ(::chmod((root("usr/bin/su-tool")).c_str(), 04755), 0);
  ASSERT_EQ(::chmod((root("usr/bin/sg-tool")).c_str(), 02711), 0);
  // Absolute, as links of a system image are: it resolves inside the root.
  writeFile(root("linked-target"), "", 04755);
  ASSERT_EQ(::symlink("/linked-target", (root("usr/bin/link")).c_str()), 0);
  for (auto name : {"su-tool", "sg-tool", "plain"})
    ASSERT_EQ(::link((root("usr/bin/") + name).c_str(), (dir / "keep-" + name).c_str()), 0);
  entry("tools", {"usr/bin/su-tool", "usr/bin/sg-tool", "usr/bin/plain", "usr/bin/link"});

  auto r = kuv({"remove", "-y", "tools"});
  EXPECT_EQ(r.out, shown("tools") + removing("usr/bin/su-tool") + removing("usr/bin/sg-tool") +
                       removing("usr/bin/plain") + removing("usr/bin/link") + entryGone("tools") +
                       removed("tools"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(modeOf(dir / "keep-su-tool"), 0755u);
  EXPECT_EQ(modeOf(dir / "keep-sg-tool"), 0711u);
  EXPECT_EQ(modeOf(dir / "keep-plain"), 0644u);
  EXPECT_EQ(modeOf(root("linked-target")), 04755u) << "a link's target is not ours";
  EXPECT_EQ(tree(), emptyDbWith({"linked-target", "usr/", "usr/bin/"}));
}

// Names that are not one path element would each lead to something
// removable if they were joined onto the data directory.
TEST_F(RemoveTest, InvalidNamesTouchNothing) {
  files({"usr/bin/hello"});
  entry("hello", {"usr/bin/hello", "usr/bin/", "usr/"});
  entry("a/b", {"usr/bin/hello"});
  const std::string data = root("var/lib/kuv/installed");
  writeFile(data + "/info", infoText("dot", "1"));
  writeFile(data + "/files", "usr/bin/hello\n");
  writeFile(root("var/lib/kuv/info"), infoText("dotdot", "1"));
  writeFile(root("var/lib/kuv/files"), "usr/bin/hello\n");
  auto before = tree();
  const std::vector<std::string> names = {"", ".", "..", "a/b", "../hello", "hello/", "/hello"};
  std::vector<std::string> args = {"remove", "-y"};
  args.insert(args.end(), names.begin(), names.end());
  auto r = kuv(args);
  std::string out;
  for (const auto& n : names) out += notFound(n);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tree(), before);
}

TEST_F(RemoveTest, EntriesWithoutListOrRecord) {
  makeEntry(root(), "nolist", infoText("nolist", "1.0"), std::nullopt);
  makeEntry(root(), "norecord", std::nullopt, "");
  makeEntry(root(), "garbled", "no colon\n", "");
  auto r = kuv({"remove", "-y", "nolist", "norecord", "garbled"});
  EXPECT_EQ(r.out, shown("nolist") + entryGone("nolist") + removed("nolist") +
                       notFound("norecord") + notFound("garbled"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tree(),
            emptyDbWith({"var/lib/kuv/installed/garbled/", "var/lib/kuv/installed/garbled/files",
                         "var/lib/kuv/installed/garbled/info", "var/lib/kuv/installed/norecord/",
                         "var/lib/kuv/installed/norecord/files"}));
}

// An entry's shape that holds no list is no list, never an error nor a
// wait: a directory or a FIFO in the place of `files`, the entry itself a
// plain file. The removal deletes the entry, an install replaces it; a
// FIFO is never opened for a writer that would never come.
TEST_F(RemoveTest, ShapesOfAnEntryThatHoldNoList) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& entry);
  } cases[] = {
      {"files a directory", [](const std::string& e) { makeDirs(e + "/files"); }},
      {"files a FIFO",
       [](const std::string& e) { ASSERT_EQ(::mkfifo((e + "/files").c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool upgrade : {false, true}) {
      std::filesystem::remove_all(root());
      makeEntry(root(), "hello", infoText("hello", "1.0"), std::nullopt);
      c.spoil(KuvRootTest::entry("hello"));
      RunResult r;
      if (upgrade) {
        writePackage(dir / "hello.tar.gz", infoText("hello", "2.0"),
                     {{.name = "files/new", .data = "n"}});
        r = kuv({"install", "-y", dir / "hello.tar.gz"});
        EXPECT_EQ(readFile(KuvRootTest::entry("hello") + "/files"), "new\n");
      } else {
        r = kuv({"remove", "-y", "hello"});
        EXPECT_EQ(r.out, shown("hello") + entryGone("hello") + removed("hello"));
        EXPECT_FALSE(exists(KuvRootTest::entry("hello")));
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
  // The entry a plain file: not found for the removal, replaced by an
  // install.
  std::filesystem::remove_all(root());
  makeDirs(root("var/lib/kuv/installed"));
  writeFile(KuvRootTest::entry("hello"), "not an entry");
  auto r = kuv({"remove", "-y", "hello"});
  EXPECT_EQ(r.out, notFound("hello"));
  EXPECT_EQ(r.status, 0);
  writePackage(dir / "hello.tar.gz", infoText("hello", "2.0"),
               {{.name = "files/new", .data = "n"}});
  r = kuv({"install", "-y", dir / "hello.tar.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(KuvRootTest::entry("hello") + "/files"), "new\n");
  EXPECT_EQ(readFile(root("new")), "n");
}

// Short of descriptors, no look at an entry is taken for a missing one:
// each run shows the record (the removal then declined) or fails with the
// reason, status 1.
TEST_F(RemoveTest, NoDescriptorsIsNoMissingPackage) {
  helloEntry();
  files({"usr/bin/hello"});
  for (int limit = 4; limit <= 8; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    for (const std::string command : {"info", "remove"}) {
      std::string line = "ulimit -n " + std::to_string(limit) + " && exec";
      for (const auto& a : kuvArgs({command, "hello"})) line += " '" + a + "'";
      auto r = runProgram({"sh", "-c", line}, {.cwd = dir.path()});
      EXPECT_EQ(r.out.find("could not be found"), std::string::npos) << command << r.out;
      if (r.status != 0) {
        EXPECT_EQ(r.status, 1) << command << r.err;
        EXPECT_NE(fatalMessage(r.err).find("Too many open files"), std::string::npos)
            << command << r.err;
      }
    }
  }
  EXPECT_TRUE(exists(KuvRootTest::entry("hello") + "/info"));
}

TEST_F(RemoveTest, OperandsAndFlags) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"remove"}, {"remove", "-y"}, {"remove", "-y", "-y"}}) {
    auto r = kuv(args);
    EXPECT_EQ(r.out, "No packages were given\n") << testing::PrintToString(args);
    EXPECT_EQ(r.status, 0);
  }
  makeEntry(root(), "hello", infoText("hello", "1.0"), "");
  auto r = kuv({"remove", "hello", "-y"}, {.in = Stdin::fromPipe("y\n")});
  EXPECT_EQ(r.out,
            shown("hello") + question + entryGone("hello") + removed("hello") + notFound("-y"));
  EXPECT_EQ(r.status, 0);
}

// The record's name is what the user is told about; the operand is what is
// looked up and removed.
TEST_F(RemoveTest, MessagesNameTheRecord) {
  makeEntry(root(), "hello", infoText("other", "1.0"), "");
  auto r = kuv({"remove", "hello"}, {.in = Stdin::fromPipe("n\n")});
  EXPECT_EQ(r.out, shown("other") + question + "Skipping package (other)...\n");
  EXPECT_TRUE(exists(root("var/lib/kuv/installed/hello")));
  r = kuv({"remove", "-y", "hello", "other"});
  EXPECT_EQ(r.out, shown("other") + entryGone("hello") + removed("other") + notFound("other"));
  EXPECT_EQ(tree(), emptyDb);
}

}  // namespace
}  // namespace kuvtest

namespace kuvtest {
namespace {

// A reader that went away must not cut a removal short: the writes fail and
// are ignored, and the change runs to its end.
class BrokenPipeTest : public KuvRootTest {};

TEST_F(BrokenPipeTest, RemovalRunsToItsEndWhenNobodyReads) {
  makeDirs(root("usr/bin"));
  std::string files;
  for (int i = 0; i < 200; ++i) {
    writeFile(root("usr/bin/f") + std::to_string(i), "x");
    files = "usr/bin/f" + std::to_string(i) + "\n" + files;
  }
  makeEntry(root(), "many", infoText("many", "1"), files + "usr/bin/\nusr/\n");
  auto r = runProgram({"bash", "-c",
                       "(sleep 0.2; exec " KUV_TEST_BINARY " remove -y many) | true; "
                       "echo \"${PIPESTATUS[0]}\""},
                      {.cwd = dir.path()});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listRoot(root()), (std::vector<std::string>{"var/", "var/lib/", "var/lib/kuv/",
                                                        "var/lib/kuv/installed/"}));
}

}  // namespace
}  // namespace kuvtest
