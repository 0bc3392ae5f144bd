// What a removal may delete, end to end: only what the package made, and
// only the package the user confirmed, whatever stands at its listed paths
// and whatever other runs did while the question was open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live_run.h"
#include "testutil.h"

namespace kuvtest {
namespace {

const std::string sep = "----------------\n";
const std::string question = "Do you wish to remove this package? [y\\N] ";

std::string shown(const std::string& name, const std::string& version = "1.0") {
  return sep + infoText(name, version) + sep;
}
std::string removing(const std::string& path) { return "Removing: kuv-root/" + path + "\n"; }
std::string entryGone(const std::string& name) { return removing("var/lib/kuv/installed/" + name); }
std::string removed(const std::string& name) {
  return "Package (" + name + ") was successfully removed!\n";
}
std::string notFound(const std::string& name) {
  return "Package (" + name + ") could not be found\n";
}

mode_t typeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

class RemovalIntegrityTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.cwd = dir.path();
    return runKuv(args, opts);
  }
  TempDir dir;
  std::string root = dir / "kuv-root";
};

// A directory member over something that is no directory leaves that thing
// as it is, and the list still names the path with its "/": the removal
// must not take it for the package's directory.
TEST_F(RemovalIntegrityTest, ListedDirectoryThatIsNoDirectoryStays) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& root);
    mode_t type;
  } cases[] = {
      {"a regular file", [](const std::string& p, const std::string&) { writeFile(p, "hosts"); },
       S_IFREG},
      {"a FIFO",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       S_IFIFO},
      {"a link to an empty directory",
       [](const std::string& p, const std::string& r) {
         makeDirs(r + "/usr/lib");
         ASSERT_EQ(::symlink("usr/lib", p.c_str()), 0);
       },
       S_IFLNK},
      {"a link to a file",
       [](const std::string& p, const std::string& r) {
         writeFile(r + "/target", "t");
         ASSERT_EQ(::symlink("target", p.c_str()), 0);
       },
       S_IFLNK},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    std::string r = fresh / "kuv-root";
    makeDirs(r);
    c.make(r + "/lib", r);
    makeEntry(r, "pkg", infoText("pkg", "1.0"), "lib/\n");
    auto got = runKuv({"remove", "-y", "pkg"}, {.cwd = fresh.path()});
    EXPECT_EQ(got.out, shown("pkg") + entryGone("pkg") + removed("pkg")) << c.what;
    EXPECT_EQ(got.status, 0) << c.what;
    EXPECT_EQ(typeOf(r + "/lib"), c.type) << c.what;
  }
}

// The package's own directories still go when they are empty, and a file
// listed without "/" still goes whatever it is.
TEST_F(RemovalIntegrityTest, RealDirectoriesAndListedFilesGo) {
  makeDirs(root + "/opt/empty");
  makeDirs(root + "/opt/full");
  writeFile(root + "/opt/full/other", "");
  ASSERT_EQ(::mkfifo((root + "/opt/fifo").c_str(), 0644), 0);
  makeEntry(root, "pkg", infoText("pkg", "1.0"), "opt/full/\nopt/fifo\nopt/empty/\n");
  auto r = run({"remove", "-y", "pkg"});
  EXPECT_EQ(r.out, shown("pkg") + removing("opt/fifo") + removing("opt/empty") + entryGone("pkg") +
                       removed("pkg"));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(root + "/opt/empty"));
  EXPECT_FALSE(exists(root + "/opt/fifo"));
  EXPECT_TRUE(exists(root + "/opt/full/other"));
}

// The list is read as the removal goes: its line rules hold there too.
TEST_F(RemovalIntegrityTest, ListLineRulesHoldAtRemoval) {
  makeDirs(root);
  for (auto name : {"a", "b", "c", "d"}) writeFile(root + "/" + name, "");
  std::string tooLong(65536, 'x');
  makeEntry(root, "pkg", infoText("pkg", "1.0"), "d\r\nc\n" + tooLong + "\nb\na\n");
  auto r = run({"remove", "-y", "pkg"});
  EXPECT_EQ(r.out,
            shown("pkg") + removing("d") + removing("c") + entryGone("pkg") + removed("pkg"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(root + "/a"));
  EXPECT_TRUE(exists(root + "/b"));
}

class SecondLookTest : public RemovalIntegrityTest {
 protected:
  void SetUp() override {
    makeDirs(root + "/usr/bin");
    writeFile(root + "/usr/bin/one", "1");
    makeEntry(root, "one", infoText("one", "1.0"), "usr/bin/one\nusr/bin/\nusr/\n");
  }
  // A removal of "one" that has shown the record and waits at the question.
  std::unique_ptr<LiveRun> asking() {
    auto live = std::make_unique<LiveRun>(std::vector<std::string>{"remove", "one"},
                                          LiveOptions{.cwd = dir.path()});
    EXPECT_TRUE(live->waitForOut(question));
    return live;
  }
};

TEST_F(SecondLookTest, TwoRemovalsAtOnceRemoveOnce) {
  auto first = asking();
  auto second = asking();
  first->send("y\n");
  auto a = first->finish();
  second->send("y\n");
  auto b = second->finish();
  EXPECT_EQ(a.out, shown("one") + question + removing("usr/bin/one") + removing("usr/bin") +
                       removing("usr") + entryGone("one") + removed("one"));
  EXPECT_EQ(b.out, shown("one") + question + notFound("one"));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
}

// Another run put a new version in place while the question was open: that
// is not the package the user confirmed.
TEST_F(SecondLookTest, VersionInstalledMeanwhileStays) {
  auto live = asking();
  writePackage(dir / "one-2.tar.gz", infoText("one", "2.0"),
               {{.name = "files/usr/", .type = '5', .mode = 0755},
                {.name = "files/usr/bin/", .type = '5', .mode = 0755},
                {.name = "files/usr/bin/one", .data = "2"}});
  auto installed = run({"install", "-y", "one-2.tar.gz"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  live->send("y\n");
  auto r = live->finish();
  EXPECT_EQ(r.out, shown("one") + question + notFound("one"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(root + "/usr/bin/one"), "2");
  EXPECT_EQ(readFile(root + "/var/lib/kuv/installed/one/info"), infoText("one", "2.0"));
}

}  // namespace
}  // namespace kuvtest
