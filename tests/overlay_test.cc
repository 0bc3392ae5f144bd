// Installing into a container layer: the root is an overlay whose lower
// layer already holds the files a package replaces. A replaced file costs
// no copy of the old one: it is renamed over, never swapped with its
// staged file nor linked, either of which makes overlayfs copy the old
// data up into the upper layer first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

std::string package(const TempDir& dir, const std::string& version, const std::string& only) {
  std::vector<TarBuilder::Member> members = {{.name = "files/usr/", .type = '5'},
                                             {.name = "files/usr/bin/", .type = '5'}};
  for (int i = 0; i < 20; ++i)
    members.push_back({.name = "files/usr/bin/t" + std::to_string(i),
                       .mode = 0755,
                       .data = version == "1" ? std::string(50000, 'o') : "new"});
  members.push_back({.name = "files/usr/bin/" + only, .data = only});
  const std::string file = dir / ("overlaid-" + version + ".tar.gz");
  writePackage(file, infoText("overlaid", version), members);
  return file;
}

// Version 1, entry and all, lies in the lower layer (a base image); each
// upgrade to version 2 is written into a fresh upper one.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount an overlay";
    ASSERT_TRUE(toolInstalled("strace"));
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
    makeDirs(lower);
    makeDirs(merged);
    auto first = runKuv({"install", "-y", package(dir, "1", "only-1")}, {.cwd = dir / "base"});
    ASSERT_EQ(first.status, 0) << first.err;
    two = package(dir, "2", "only-2");
    if (std::string why = mountFresh(); !why.empty()) GTEST_SKIP() << "cannot mount: " << why;
  }
  void TearDown() override { ::umount2(merged.c_str(), MNT_DETACH); }
  // The overlay over a new, empty upper layer; why not, if it cannot be.
  std::string mountFresh() {
    ::umount2(merged.c_str(), MNT_DETACH);
    std::filesystem::remove_all(upper);
    std::filesystem::remove_all(work);
    makeDirs(upper);
    makeDirs(work);
    return mountAgain();
  }
  // The same layers mounted again, as after a restart of the container.
  // The kernel hands out the lowest free device number, so small file
  // systems hold the old one (and those below it) while the overlay is
  // mounted: it comes back under another number, as after a reboot.
  std::string mountAgain() {
    struct stat was {};
    const bool mounted = ::stat(merged.c_str(), &was) == 0;
    ::umount2(merged.c_str(), MNT_DETACH);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    std::vector<std::string> holders;
    std::string why;
    for (int tries = 0; tries < 8; ++tries) {
      if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        why = std::strerror(errno);
        break;
      }
      struct stat now {};
      if (!mounted || (::stat(merged.c_str(), &now) == 0 && now.st_dev != was.st_dev)) break;
      ::umount2(merged.c_str(), MNT_DETACH);
      holders.push_back(dir / ("holder" + std::to_string(tries)));
      makeDirs(holders.back());
      if (::mount("tmpfs", holders.back().c_str(), "tmpfs", 0, "size=64k") != 0) {
        why = std::strerror(errno);
        break;
      }
    }
    for (const auto& h : holders) ::umount2(h.c_str(), MNT_DETACH);
    return why;
  }

  // Version 1 or version 2 whole in the merged view, nothing pending.
  void expectOneVersionWhole() {
    const std::string info = readFile(merged + "/var/lib/kuv/installed/overlaid/info");
    const bool isTwo = info == infoText("overlaid", "2");
    EXPECT_TRUE(isTwo || info == infoText("overlaid", "1")) << info;
    EXPECT_EQ(exists(merged + "/usr/bin/only-1"), !isTwo);
    EXPECT_EQ(exists(merged + "/usr/bin/only-2"), isTwo);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(readFile(merged + "/usr/bin/t" + std::to_string(i)),
                isTwo ? "new" : std::string(50000, 'o'));
    EXPECT_EQ(listTree(merged + "/var/lib/kuv/pending"), std::vector<std::string>{});
  }

  TempDir dir;
  const std::string lower = dir / "base/kuv-root", upper = dir / "upper", work = dir / "work",
                    merged = dir / "kuv-root";
  std::string two;
};

TEST_F(OverlayTest, UpgradeOverTheLowerLayerCopiesNothingUp) {
  TempDir log;
  auto r = runProgram(underStrace({"-s", "256", "-o", log / "calls", "-e",
                                   "trace=renameat,renameat2,rename,link,linkat"},
                                  kuvArgs({"install", "-y", two})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  int renames = 0;
  std::istringstream calls(readFile(log / "calls"));
  for (std::string line; std::getline(calls, line);) {
    if (line.find("\"t") == std::string::npos) continue;
    EXPECT_EQ(line.find("RENAME_EXCHANGE"), std::string::npos) << line;
    EXPECT_EQ(line.find("link"), std::string::npos) << line;
    renames += line.find("rename") != std::string::npos;
  }
  EXPECT_EQ(renames, 20);
  const std::string old(50000, 'o');
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/usr/bin/t" + std::to_string(i);
    EXPECT_EQ(readFile(merged + name), "new");
    EXPECT_EQ(readFile(upper + name), "new");
    EXPECT_EQ(readFile(lower + name), old);
  }
  EXPECT_FALSE(exists(merged + "/usr/bin/only-1"));
  EXPECT_EQ(readFile(merged + "/usr/bin/only-2"), "only-2");
  EXPECT_EQ(readFile(merged + "/var/lib/kuv/installed/overlaid/info"), infoText("overlaid", "2"));
  EXPECT_EQ(listTree(merged + "/var/lib/kuv/pending"), std::vector<std::string>{});
  // The upper layer holds the new files and the database, nothing of the
  // old data.
  for (const auto& rel : listTree(upper)) {
    if (std::filesystem::is_regular_file(upper + "/" + rel)) {
      EXPECT_NE(readFile(upper + "/" + rel), old) << rel;
    }
  }
}

// The same upgrade killed at each rename and unlink, then a change of
// another package: version 1 or version 2 whole, the old entry having gone
// in place where it could not be moved.
TEST_F(OverlayTest, UpgradeKilledOverTheLowerLayerEndsWhole) {
  const std::string other = dir / "other.tar.gz";
  writePackage(other, infoText("other", "1"), {{.name = "files/other", .data = "o"}});
  for (const std::string call : {"renameat", "renameat2", "unlinkat"}) {
    for (int when = 1; when <= 24; when += 3) {
      SCOPED_TRACE(call + " #" + std::to_string(when));
      if (std::string why = mountFresh(); !why.empty()) GTEST_SKIP() << "cannot mount: " << why;
      auto r =
          runProgram(injecting(call, "signal=KILL", std::to_string(when), {"install", "-y", two}),
                     {.cwd = dir.path()});
      EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.err;
      auto next = runKuv({"install", "-y", other}, {.cwd = dir.path()});
      ASSERT_EQ(next.status, 0) << next.err;
      expectOneVersionWhole();
      if (HasFailure()) return;
    }
  }
}

// The upgrade killed at each rename and unlink of its commit, then the
// overlay mounted again before the next change: what the stopped run
// staged is found again by what it wrote, not by the device it was on.
TEST_F(OverlayTest, UpgradeKilledFinishedAfterAMountAgain) {
  const std::string other = dir / "other.tar.gz";
  writePackage(other, infoText("other", "1"), {{.name = "files/other", .data = "o"}});
  auto device = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(merged.c_str(), &st), 0);
    return st.st_dev;
  };
  for (const std::string call : {"renameat", "renameat2", "unlinkat"}) {
    for (int when = 1; when <= 24; when += 3) {
      SCOPED_TRACE(call + " #" + std::to_string(when));
      if (std::string why = mountFresh(); !why.empty()) GTEST_SKIP() << "cannot mount: " << why;
      auto r =
          runProgram(injecting(call, "signal=KILL", std::to_string(when), {"install", "-y", two}),
                     {.cwd = dir.path()});
      EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.err;
      const dev_t killedOn = device();
      ASSERT_EQ(mountAgain(), "");
      ASSERT_NE(device(), killedOn);
      auto next = runKuv({"install", "-y", other}, {.cwd = dir.path()});
      ASSERT_EQ(next.status, 0) << next.err;
      expectOneVersionWhole();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kuvtest
