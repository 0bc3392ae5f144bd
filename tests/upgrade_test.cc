// Installing a package that is installed already replaces it without ever
// losing it: the new version is staged and checked before the old one goes,
// so a damaged file or a failing staging leaves the old version whole, and a
// path both versions hold is swapped in one step, never absent. What the
// upgrade prints and leaves is what a removal followed by an install would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

// Every path below a root with its content and mode.
using Tree = std::map<std::string, std::pair<std::string, mode_t>>;

Tree treeOf(const std::string& root) {
  Tree t;
  for (const auto& rel : listRoot(root)) {
    std::string path = root + "/" + rel;
    t[rel] = {rel.ends_with('/') ? "" : readFile(path), modeOf(path)};
  }
  return t;
}

std::string removingLines(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Removing: ")) lines += line + "\n";
  return lines;
}

// Version 1 and 2 of package "app", between them every way a path can go:
// kept (bin/sh), dropped with its directory (usr/share/gone), dropped while
// the new version's files keep its directory (usr/lib/app/a), a directory
// the removal empties while the new version puts a new one in it (etc/keep),
// a set-user-ID program that loses its bit, and files that only v2 has.
std::vector<Member> version1() {
  return {{.name = "files/bin/", .type = '5'},
          {.name = "files/bin/sh", .mode = 0755, .data = "sh 1"},
          {.name = "files/bin/su", .mode = 04755, .data = "su 1"},
          {.name = "files/usr/", .type = '5'},
          {.name = "files/usr/share/", .type = '5'},
          {.name = "files/usr/share/app/", .type = '5'},
          {.name = "files/usr/share/app/old", .data = "old 1"},
          {.name = "files/usr/share/app/both", .data = "both 1"},
          {.name = "files/usr/share/gone/", .type = '5'},
          {.name = "files/usr/share/gone/x", .data = "x 1"},
          {.name = "files/usr/lib/", .type = '5'},
          {.name = "files/usr/lib/app/", .type = '5'},
          {.name = "files/usr/lib/app/a", .mode = 0600, .data = "a 1"},
          {.name = "files/etc/", .type = '5'},
          {.name = "files/etc/keep/", .type = '5'},
          {.name = "files/etc/keep/x", .data = "keep 1"}};
}

std::vector<Member> version2() {
  return {{.name = "files/bin/", .type = '5'},
          {.name = "files/bin/sh", .mode = 0755, .data = "sh 2"},
          {.name = "files/bin/su", .mode = 0755, .data = "su 2"},
          {.name = "files/usr/", .type = '5'},
          {.name = "files/usr/share/", .type = '5'},
          {.name = "files/usr/share/app/", .type = '5'},
          {.name = "files/usr/share/app/both", .data = "both 2"},
          {.name = "files/usr/share/app/new", .data = "new 2"},
          {.name = "files/usr/lib/", .type = '5'},
          {.name = "files/usr/lib/app/", .type = '5'},
          {.name = "files/usr/lib/app/b", .data = std::string(200000, 'b')},
          {.name = "files/etc/", .type = '5'},
          {.name = "files/etc/keep/", .type = '5'},
          {.name = "files/etc/keep/new/", .type = '5'},
          {.name = "files/etc/keep/new/f", .data = "f 2"}};
}

std::string gzipped(const std::string& version, const std::vector<Member>& members) {
  TarBuilder t;
  t.file("pkg.info", infoText("app", version));
  for (const auto& m : members) t.add(m);
  return gzip(t.tar());
}

class UpgradeTest : public KuvRootTest {
 protected:
  std::string package(const std::string& name, const std::string& bytes) const {
    std::string path = dir / name;
    writeFile(path, bytes);
    return path;
  }
  std::string v1() const { return package("app-1.tar.gz", gzipped("1", version1())); }
  std::string v2() const { return package("app-2.tar.gz", gzipped("2", version2())); }

  void install(const std::string& file, RunOptions opts = {}) {
    auto r = kuv({"install", "-y", file}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// ---- a failure before the removal ----

TEST_F(UpgradeTest, DamagedFileKeepsInstalledVersion) {
  const std::string whole = gzipped("2", version2());
  std::string badCrc = whole;
  badCrc[badCrc.size() - 8] ^= 1;
  std::vector<Member> unknownType = version2();
  unknownType.push_back({.name = "files/usr/share/app/fifo", .type = '6'});
  std::vector<Member> unlistable = version2();
  unlistable.push_back({.name = "files/usr/share/app/two\nlines", .data = "x"});
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // what the message says, after "Error: "
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 40), ""},
      {"wrong CRC", badCrc, ""},
      {"unknown member type", gzipped("2", unknownType), "ExtractTarGz: uknown type: 54"},
      {"unlistable name", gzipped("2", unlistable), "invalid file name in package"},
  };
  const std::string one = v1();
  for (const auto& c : cases) {
    std::string file = package("damaged.tar.gz", c.bytes);
    for (bool asked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (asked ? ", asked" : ", with -y"));
      std::filesystem::remove_all(root());
      install(one);
      const Tree before = treeOf(root());
      auto r = asked ? kuv({"install", file}, {.in = Stdin::fromPipe("y\n")})
                     : kuv({"install", "-y", file});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(removingLines(r.out), "");
      std::string msg = fatalMessage(r.err);
      EXPECT_TRUE(msg.starts_with("Could not install package\nError: ") ||
                  msg.starts_with("Could not read package\nError: "))
          << msg;
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
      EXPECT_EQ(treeOf(root()), before);
    }
  }
}

// Run unprivileged, so that the denial holds when the suite runs as root.
// A directory that nobody may write to any more fails the staging when the
// new version puts a file there, which leaves the old version whole, and
// otherwise the removal, which stops at its first path there.
TEST_F(UpgradeTest, PermissionDenied) {
  struct Case {
    const char* locked;
    std::string out;
    const char* message;
  } cases[] = {
      {"usr/share/app", out::shown("app", "2"),
       "Could not install package\nError: open kuv-root/usr/share/app/both: Permission denied\n"},
      {"usr/share/gone", out::shown("app", "2") + out::removing("usr/share/gone/x"),
       "Could not remove current version of the package\nError: remove "
       "kuv-root/usr/share/gone/x: Permission denied\n"},
  };
  const RunOptions unprivileged{.unprivileged = true};
  const std::string one = v1(), two = v2();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked);
    std::filesystem::remove_all(root());
    makeDirs(root());
    if (isRoot()) {
      ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    }
    install(one, unprivileged);
    ASSERT_EQ(::chmod(root(c.locked).c_str(), 0555), 0);
    const Tree before = treeOf(root());
    auto r = kuv({"install", "-y", two}, unprivileged);
    ::chmod(root(c.locked).c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fatalMessage(r.err), c.message);
    Tree now = treeOf(root());
    now[std::string(c.locked) + "/"].second = 0555;
    EXPECT_EQ(now, before);
  }
}

// ---- a successful upgrade ----

// The output and the tree of the same change made as an explicit removal
// followed by an install, on a root of its own.
struct Twin {
  std::string removing;  // the removal's "Removing: " lines
  Tree tree;
};

Twin removalThenInstall(const std::string& from, const std::string& to) {
  TempDir twin;
  const RunOptions here{.cwd = twin.path()};
  EXPECT_EQ(runKuv({"install", "-y", from}, here).status, 0);
  auto removal = runKuv({"remove", "-y", "app"}, here);
  EXPECT_EQ(removal.status, 0) << removal.err;
  auto install = runKuv({"install", "-y", to}, here);
  EXPECT_EQ(install.status, 0) << install.err;
  return {removingLines(removal.out), treeOf(twin / "kuv-root")};
}

TEST_F(UpgradeTest, MatchesRemovalThenInstall) {
  const std::string one = v1(), two = v2();
  struct Case {
    const char* what;
    std::string from, to, version;
    const char* question;  // what asking prints before the answer
  } cases[] = {
      {"update", one, two, "2",
       "This file contains a newer version of this package (1 -> 2)\n"
       "Do you wish to update this package? [y\\N] "},
      {"downgrade", two, one, "1",
       "This file contains an older version of this package (2 -> 1)\n"
       "Do you wish to downgrade this package? (Not recommended) [y\\N] "},
      {"reinstall", one, one, "1",
       "This package is already installed on the system and is up to date\n"
       "Do you wish to reinstall this package? [y\\N] "},
  };
  for (const auto& c : cases) {
    const Twin twin = removalThenInstall(c.from, c.to);
    EXPECT_NE(twin.removing, "") << c.what;
    for (bool asked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (asked ? ", asked" : ", with -y"));
      std::filesystem::remove_all(root());
      install(c.from);
      auto r = asked ? kuv({"install", c.to}, {.in = Stdin::fromPipe("y\n")})
                     : kuv({"install", "-y", c.to});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, out::shown("app", c.version) + (asked ? c.question : "") + twin.removing +
                           out::installed("app"));
      EXPECT_EQ(treeOf(root()), twin.tree);
    }
  }
}

// The removal's line for a path that the new version installs as well is
// printed, but the path itself is replaced by one plain rename, never
// deleted first, swapped or linked (which on overlayfs would copy the old
// file up): at no moment of the upgrade is there no bin/sh.
TEST_F(UpgradeTest, SharedPathIsReplacedNeverDeleted) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  install(v1());
  struct stat old;
  ASSERT_EQ(::stat(root("bin/sh").c_str(), &old), 0);
  TempDir log;
  auto r =
      runProgram(underStrace({"-s", "256", "-o", log / "calls", "-e",
                              "trace=unlink,unlinkat,rmdir,rename,renameat,renameat2,link,linkat"},
                             kuvArgs({"install", "-y", v2()})),
                 {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(out::removing("bin/sh")), std::string::npos) << r.out;
  int renamed = 0;
  std::istringstream calls(readFile(log / "calls"));
  for (std::string line; std::getline(calls, line);) {
    const bool namesSh = line.find("\"kuv-root/bin/sh\"") != std::string::npos ||
                         line.find(", \"sh\"") != std::string::npos;
    if (!namesSh) continue;
    EXPECT_EQ(line.find("unlink"), std::string::npos) << line;
    EXPECT_EQ(line.find("rmdir"), std::string::npos) << line;
    EXPECT_EQ(line.find("link("), std::string::npos) << line;
    EXPECT_EQ(line.find("linkat("), std::string::npos) << line;
    EXPECT_EQ(line.find("RENAME_EXCHANGE"), std::string::npos) << line;
    renamed += line.find("rename") != std::string::npos;
  }
  EXPECT_EQ(renamed, 1) << readFile(log / "calls");
  struct stat now;
  ASSERT_EQ(::stat(root("bin/sh").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(readFile(root("bin/sh")), "sh 2");
}

// A commit that fails after its point of no return (a rename of a file, or
// the entry's) stops with the error; the next change, of another package,
// finishes the upgrade: the tree is that of removal then install.
TEST_F(UpgradeTest, FailedCommitIsFinishedByTheNextRun) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::string one = v1(), two = v2();
  const Twin twin = removalThenInstall(one, two);
  const std::string other = package("other.tar.gz", [] {
    TarBuilder t;
    t.file("pkg.info", infoText("other", "1"));
    t.file("files/other", "other");
    return gzip(t.tar());
  }());
  for (const auto& [call, when] : std::vector<std::pair<std::string, int>>{
           {"renameat", 1}, {"renameat", 4}, {"renameat2", 1}}) {
    SCOPED_TRACE(call + " #" + std::to_string(when) + " fails");
    std::filesystem::remove_all(root());
    install(one);
    auto r = runProgram(injecting(call, "error=EIO", std::to_string(when), {"install", "-y", two}),
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out::shown("app", "2") + twin.removing);
    std::string msg = fatalMessage(r.err);
    EXPECT_TRUE(msg.starts_with("Could not install package\nError: rename ")) << msg;
    EXPECT_TRUE(msg.ends_with(": Input/output error\n")) << msg;
    auto next = kuv({"install", "-y", other});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.err.starts_with("kuv: finishing the change of process ") &&
                next.err.ends_with(", which was stopped\n") &&
                next.err.find('\n') == next.err.size() - 1)
        << next.err;
    auto gone = kuv({"remove", "-y", "other"});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(treeOf(root()), twin.tree);
  }
}

// A path that is a directory in version 1 and a file in version 2: the
// upgrade ends as removal then install ends, output and tree.
TEST_F(UpgradeTest, DirectoryBecomesAFile) {
  const std::string one =
      package("app-1.tar.gz", gzipped("1", {{.name = "files/usr/", .type = '5'},
                                            {.name = "files/usr/lib/", .type = '5'},
                                            {.name = "files/usr/lib/x/", .type = '5'},
                                            {.name = "files/usr/lib/x/y", .data = "y"},
                                            {.name = "files/usr/lib/x/z/", .type = '5'},
                                            {.name = "files/usr/lib/keep", .data = "k1"}}));
  const std::string two =
      package("app-2.tar.gz", gzipped("2", {{.name = "files/usr/", .type = '5'},
                                            {.name = "files/usr/lib/", .type = '5'},
                                            {.name = "files/usr/lib/x", .data = "x 2"},
                                            {.name = "files/usr/lib/keep", .data = "k2"}}));
  const Twin twin = removalThenInstall(one, two);
  install(one);
  auto r = kuv({"install", "-y", two});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out::shown("app", "2") + twin.removing + out::installed("app"));
  EXPECT_EQ(treeOf(root()), twin.tree);
  EXPECT_EQ(readFile(root("usr/lib/x")), "x 2");

  // A directory that holds what the old version does not list stays, and
  // the upgrade is refused before anything changes.
  std::filesystem::remove_all(root());
  install(one);
  writeFile(root("usr/lib/x/mine"), "mine");
  const Tree before = treeOf(root());
  r = kuv({"install", "-y", two});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: open kuv-root/usr/lib/x: Is a directory\n");
  EXPECT_EQ(treeOf(root()), before);
}

// A package that names a path as a directory and then as a file is
// refused as an upgrade as it is as a fresh install, wherever the
// directory stands already: the entry could list it as both.
TEST_F(UpgradeTest, DirectoryThenFileOfOneNameIsRefusedAsWhenFresh) {
  const std::string one = package(
      "app-1.tar.gz",
      gzipped("1", {{.name = "files/z/", .type = '5'}, {.name = "files/z/in", .data = "i"}}));
  const std::string two =
      package("app-2.tar.gz",
              gzipped("2", {{.name = "files/z/", .type = '5'}, {.name = "files/z", .data = "z"}}));
  const std::string error = "Could not install package\nError: open kuv-root/z: Is a directory\n";
  auto r = kuv({"install", "-y", two});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), error);
  install(one);
  const Tree before = treeOf(root());
  r = kuv({"install", "-y", two});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), error);
  EXPECT_EQ(treeOf(root()), before);
}

// A path that is a file in version 1 and a directory in version 2, with a
// directory and files below it: the upgrade ends as removal then install
// ends, output and tree.
TEST_F(UpgradeTest, FileBecomesADirectory) {
  const std::vector<Member> base = {{.name = "files/usr/", .type = '5'},
                                    {.name = "files/usr/lib/", .type = '5'},
                                    {.name = "files/usr/lib/keep", .data = "k"}};
  auto with = [&](std::vector<Member> more) {
    std::vector<Member> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string one =
      package("app-1.tar.gz", gzipped("1", with({{.name = "files/usr/lib/x", .data = "x 1"}})));
  const std::string two =
      package("app-2.tar.gz", gzipped("2", with({{.name = "files/usr/lib/x/", .type = '5'},
                                                 {.name = "files/usr/lib/x/y", .data = "y 2"},
                                                 {.name = "files/usr/lib/x/sub/", .type = '5'},
                                                 {.name = "files/usr/lib/x/sub/z", .data = "z"}})));
  const std::string empty =
      package("app-3.tar.gz", gzipped("3", with({{.name = "files/usr/lib/x/", .type = '5'}})));
  for (const std::string& to : {two, empty}) {
    SCOPED_TRACE(to);
    const Twin twin = removalThenInstall(one, to);
    std::filesystem::remove_all(root());
    install(one);
    auto r = kuv({"install", "-y", to});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              out::shown("app", to == two ? "2" : "3") + twin.removing + out::installed("app"));
    EXPECT_EQ(treeOf(root()), twin.tree);
    EXPECT_TRUE(std::filesystem::is_directory(root("usr/lib/x")));
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  }

  // A file that is not the old version's stays: a fresh install with files
  // below it fails as it always has, with nothing changed; one that only
  // lists the directory goes in beside it.
  std::filesystem::remove_all(root());
  std::filesystem::create_directories(root("usr/lib"));
  writeFile(root("usr/lib/x"), "mine");
  const Tree before = treeOf(root("usr"));
  auto r = kuv({"install", "-y", two});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: open kuv-root/usr/lib/x/y: Not a directory\n");
  EXPECT_EQ(treeOf(root("usr")), before);
  EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  r = kuv({"install", "-y", empty});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("usr/lib/x")), "mine");
}

// A hard link made elsewhere to a set-user-ID program that the upgrade
// replaces keeps the old file alive, but no longer privileged.
TEST_F(UpgradeTest, ReplacedSetIdFileIsDisarmed) {
  install(v1());
  ASSERT_EQ(::link(root("bin/su").c_str(), (dir / "su-link").c_str()), 0);
  install(v2());
  EXPECT_EQ(readFile(dir / "su-link"), "su 1");
  EXPECT_EQ(modeOf(dir / "su-link"), 0755u);
  EXPECT_EQ(modeOf(root("bin/su")), 0755u);
}

}  // namespace
}  // namespace kuvtest
