// An install that says it succeeded survives a power cut: its system calls,
// traced, show every write on disk before what depends on it. Under
// eatmydata, which users take for speed over safety, nothing is synced.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
    makeDirs(dir / "kuv-root/etc");
    writeFile(dir / "kuv-root/etc/conf", "old");
    writePackage(package, infoText("durable", "1"),
                 {{.name = "files/etc/conf", .data = "new"},
                  {.name = "files/usr/", .type = '5'},
                  {.name = "files/usr/bin/", .type = '5'},
                  {.name = "files/usr/bin/a", .mode = 0755, .data = "a"},
                  {.name = "files/usr/bin/b", .mode = 04755, .data = "b"},
                  {.name = "files/usr/share/", .type = '5'},
                  {.name = "files/usr/share/c", .data = std::string(100000, 'c')}});
  }
  // The install under strace, tracing `calls`, before `wrapper` (if any);
  // returns the trace, one call a line.
  // With `paths`, each descriptor is shown with its path: "7</x/y>".
  std::vector<std::string> traced(const std::string& calls,
                                  const std::vector<std::string>& wrapper = {},
                                  bool paths = false) {
    std::vector<std::string> program = wrapper;
    for (const auto& a : kuvArgs({"install", "-y", package})) program.push_back(a);
    std::vector<std::string> options = {"-s", "64", "-o", log / "calls", "-e", "trace=" + calls};
    if (paths) options.push_back("-y");
    auto r = runProgram(underStrace(options, program), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "kuv-root/usr/share/c"), std::string(100000, 'c'));
    std::vector<std::string> lines;
    std::istringstream in(readFile(log / "calls"));
    for (std::string line; std::getline(in, line);)
      if (line.find("resumed>") == std::string::npos) lines.push_back(line);
    return lines;
  }

  TempDir dir;
  TempDir log;
  std::string package = dir / "durable.tar.gz";
};

// "PID name(" -> name; "PID name(FD, ..." -> FD.
std::string callOf(const std::string& line) {
  size_t start = line.find_first_not_of("0123456789 ");
  size_t paren = line.find('(', start);
  return start == std::string::npos || paren == std::string::npos
             ? ""
             : line.substr(start, paren - start);
}
std::string firstArg(const std::string& line) {
  size_t paren = line.find('(');
  size_t end = line.find_first_of(",)<", paren);
  return line.substr(paren + 1, end - paren - 1);
}
// "PID name(FD</path>, ..." -> /path.
std::string firstPath(const std::string& line) {
  size_t open = line.find('<', line.find('('));
  if (open == std::string::npos) return "";
  return line.substr(open + 1, line.find('>', open) - open - 1);
}

TEST_F(DurabilityTest, EverythingIsOnDiskBeforeWhatDependsOnIt) {
  auto calls =
      traced("openat,mkdirat,write,linkat,renameat,renameat2,fsync,fdatasync,syncfs", {}, true);
  // The directories renamed into since the last sync of each: a few of
  // them are synced each in place of the file system.
  const std::regex renamedInto(R"(renameat2?\([0-9]+<[^>]*>, "[^"]*", [0-9]+<([^>]*)>)");
  std::set<std::string> renamedDirs;
  // The record is made in the pending directory, by whole path or relative
  // to the directory's descriptor.
  const std::regex recordOpen(
      R"(openat\((?:AT_FDCWD, "[^"]*/pending/|[0-9]+(?:<[^>]*>)?, ")[0-9]+", [^)]*O_CREAT.*= ([0-9]+))");
  std::string recordFd;
  // Written since the last sync: to the pending record; to anything else;
  // and renamed.
  bool recordDirty = false, anyDirty = false, renamesDirty = false;
  bool named = false, renamed = false, succeeded = false;
  for (const auto& line : calls) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_search(line, m, recordOpen)) recordFd = m[1];
    const std::string call = callOf(line), fd = firstArg(line);
    if (call == "write" && fd == "1" &&
        line.find("was successfully installed") != std::string::npos) {
      EXPECT_FALSE(renamesDirty) << "success told before the renames were on disk";
      succeeded = true;
    } else if (call == "write" && fd != "1" && fd != "2") {
      if (fd == recordFd)
        recordDirty = true;
      else
        anyDirty = true;
    } else if ((call == "fdatasync" || call == "fsync") && fd == recordFd) {
      recordDirty = false;
    } else if (call == "fdatasync" || call == "fsync") {
      renamedDirs.erase(firstPath(line));
      renamesDirty = !renamedDirs.empty();
    } else if (call == "syncfs") {
      recordDirty = anyDirty = renamesDirty = false;
      renamedDirs.clear();
    } else if (call == "linkat" ||
               (call == "mkdirat" && line.find(".entry\"") != std::string::npos)) {
      EXPECT_FALSE(recordDirty) << "named before the pending record was on disk";
      named = true;
    } else if (call == "renameat" || call == "renameat2") {
      EXPECT_FALSE(anyDirty) << "renamed before the staged data was on disk";
      EXPECT_FALSE(recordDirty) << "renamed before the point of no return was on disk";
      renamesDirty = renamed = true;
      if (std::regex_search(line, m, renamedInto)) renamedDirs.insert(m[1]);
    }
  }
  EXPECT_FALSE(recordFd.empty());
  EXPECT_TRUE(named && renamed && succeeded);
}

// Every file system that a change deletes from is synced before the
// change counts as done: an unlink on /opt, its own file system, that a
// power cut undid would bring back a file that no entry lists. The old
// version's file goes in an upgrade, the package's in a removal; /opt is a
// tmpfs, whose syncfs the trace shows all the same.
TEST_F(DurabilityTest, EachFileSystemDeletedFromIsSynced) {
  if (!isRoot()) GTEST_SKIP() << "needs root to mount a file system";
  const std::string opt = dir / "kuv-root/opt";
  makeDirs(opt);
  if (::mount("tmpfs", opt.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Made only once the mount has succeeded, this unmounts on every way out, a failed ASSERT
  // included, and before the fixture's directories are destroyed. MNT_DETACH works even while
  // something still uses the mount.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{opt};
  const std::string v1 = dir / "v1.tar.gz", v2 = dir / "v2.tar.gz";
  // Version 2 lacks `files/opt/x`, so the upgrade has to delete it from the tmpfs.
  writePackage(v1, infoText("two", "1"),
               {{.name = "files/opt/x", .data = "x"}, {.name = "files/etc/y", .data = "1"}});
  writePackage(v2, infoText("two", "2"), {{.name = "files/etc/y", .data = "2"}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* success;
  } cases[] = {{"upgrade", {"install", "-y", v2}, "was successfully installed"},
               {"removal", {"remove", "-y", "two"}, "was successfully removed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runKuv({"install", "-y", v1}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // strace's own `-y` prints the path behind each descriptor, as in
    // `syncfs(5</tmp/t/kuv-root/opt>)`; without it a sync of /opt would look like any other.
    r = runProgram(underStrace({"-y", "-s", "256", "-o", log / "calls", "-e",
                                "trace=unlink,unlinkat,syncfs,write"},
                               kuvArgs(c.args)),
                   {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(opt + "/x"));
    bool unlinked = false, synced = false, succeeded = false;
    std::istringstream in(readFile(log / "calls"));
    for (std::string line; std::getline(in, line);) {
      const std::string call = callOf(line);
      const bool onOpt = line.find("kuv-root/opt>") != std::string::npos ||
                         line.find("kuv-root/opt/x") != std::string::npos;
      if (call == "unlinkat" && onOpt && line.find("\"x\"") != std::string::npos) unlinked = true;
      // A sync counts only after the unlink, since an earlier one says nothing about whether the
      // deletion is on disk.
      if (call == "syncfs" && unlinked && onOpt) synced = true;
      if (call == "write" && line.find(c.success) != std::string::npos) {
        succeeded = true;
        EXPECT_TRUE(synced) << "success told before /opt was synced";
      }
    }
    EXPECT_TRUE(unlinked && succeeded) << readFile(log / "calls");
    // The upgrade leaves version 2 installed; removing it lets the next case start again from a
    // fresh install of version 1.
    if (std::string(c.what) == "upgrade") {
      r = runKuv({"remove", "-y", "two"}, {.cwd = dir.path()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
}

TEST_F(DurabilityTest, RemovalIsOnDiskBeforeItsSuccessLine) {
  // Used here only to install the package, with its checks; the trace it returns is ignored.
  traced("syncfs");
  auto r = runProgram(underStrace({"-s", "64", "-o", log / "removal", "-e",
                                   "trace=unlinkat,renameat,renameat2,rename,syncfs,write"},
                                  kuvArgs({"remove", "-y", "durable"})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(dir / "kuv-root/usr/share/c"));
  bool dirty = false, told = false;
  std::istringstream in(readFile(log / "removal"));
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    const std::string call = callOf(line);
    // Any unlink or rename after the last syncfs sets the flag again, so the success line must
    // follow a sync that comes after all of them.
    if (call == "syncfs") dirty = false;
    if (call.starts_with("unlink") || call.starts_with("rename")) dirty = true;
    if (call == "write" && line.find("was successfully removed") != std::string::npos) {
      EXPECT_FALSE(dirty) << "success told before the removal was on disk";
      told = true;
    }
  }
  EXPECT_TRUE(told);
}

TEST_F(DurabilityTest, EatmydataTurnsTheSyncsOff) {
  if (runProgram({"sh", "-c", "command -v eatmydata"}, {}).status != 0)
    GTEST_SKIP() << "eatmydata is not installed (scripts/install-deps installs it)";
  const std::string syncs = "fsync,fdatasync,syncfs,sync_file_range,sync";
  // The control run: it shows that the trace does catch syncs, without which the empty trace
  // expected below would prove nothing.
  EXPECT_FALSE(traced(syncs).empty()) << "an install syncs nothing";
  EXPECT_EQ(traced(syncs, {"eatmydata"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace kuvtest
