// A full disk fails an install with the path and the reason named, and
// leaves every target as it was; a removal needs no space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>

#include "root_snapshot.h"
#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

// A small tmpfs over `dir` for as long as the object lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& options) : dir_(dir) {
    makeDirs(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// Each case installs a package `base` while there is room, then fills the
// file system and installs a package that also overwrites base's file: the
// install must fail with the path and the reason named, and leave the root
// exactly as it was, base's file included.
class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  }
  // Tests go on only when this succeeds (a skip in here would end only the
  // helper, and the test would fill up the real disk).
  bool mountSmall(const std::string& options) {
    small_.emplace(mnt(), options);
    return small_->error().empty();
  }
  std::string mnt() const { return dir / "small"; }
  std::string root() const { return mnt() + "/kuv-root"; }
  RunResult kuv(const std::vector<std::string>& args) {
    return runKuvBounded(args, {.cwd = mnt()});
  }
  std::string pkg(const std::string& name, const std::string& version,
                  const std::vector<Member>& members) {
    std::string path = dir / (name + "-" + version + ".tar.gz");
    writePackage(path, infoText(name, version), members);
    return path;
  }
  void installBase() {
    auto r = kuv({"install", "-y",
                  pkg("base", "1",
                      {{.name = "files/usr/", .type = '5'},
                       {.name = "files/usr/lib/", .type = '5'},
                       {.name = "files/usr/lib/tool", .mode = 0755, .data = "base's tool\n"}})});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Leaves `keep` bytes of free space, beside the root.
  void fillSpace(uint64_t keep) {
    struct statvfs st;
    ASSERT_EQ(::statvfs(mnt().c_str(), &st), 0);
    uint64_t avail = uint64_t{st.f_bavail} * st.f_frsize;
    ASSERT_GE(avail, keep);
    ASSERT_LT(avail, uint64_t{16} << 20) << "not the small file system";
    if (avail > keep) writeFile(mnt() + "/filler", std::string(avail - keep, 'x'));
  }
  // Leaves `keep` free inodes, beside the root; never more files than the
  // small file system can hold.
  void fillInodes(int keep) {
    makeDirs(mnt() + "/fill");
    std::vector<std::string> made;
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 1000) << "the file system does not fill up";
      std::string path = mnt() + "/fill/" + std::to_string(i);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << path;
        break;
      }
      ::close(fd);
      made.push_back(path);
    }
    ASSERT_GE(made.size(), static_cast<size_t>(keep));
    for (int i = 0; i < keep; ++i) ASSERT_EQ(::unlink(made[made.size() - 1 - i].c_str()), 0);
  }
  // The failed install: its message (after "Error: "), and the root as it
  // was before.
  void expectNothingChanged(const RunResult& r, const Snapshot& before,
                            const std::string& errorPattern) {
    EXPECT_EQ(r.status, 1);
    std::string msg = fatalMessage(r.err);
    EXPECT_TRUE(std::regex_match(
        msg, std::regex("Could not install package\nError: " + errorPattern + "\n")))
        << msg;
    EXPECT_EQ(diff(snapshot(root()), before), "");
    EXPECT_EQ(readFile(root() + "/usr/lib/tool"), "base's tool\n");
  }

  TempDir dir;
  std::optional<SmallFileSystem> small_;  // unmounted before dir goes
};

TEST_F(DiskFullTest, DataWrite) {
  if (!mountSmall("size=256k")) GTEST_SKIP() << "cannot mount a tmpfs: " << small_->error();
  installBase();
  // An upgrade too: the disk cannot hold both versions, so it fails before
  // the old version goes, which stays whole.
  ASSERT_EQ(
      kuv({"install", "-y", pkg("app", "1", {{.name = "files/usr/app", .data = "1"}})}).status, 0);
  Snapshot before = snapshot(root());
  auto r = kuv({"install", "-y",
                pkg("app", "2",
                    {{.name = "files/usr/app", .data = "2"},
                     {.name = "files/usr/lib/tool", .data = "app's tool\n"},
                     {.name = "files/usr/huge", .data = std::string(1 << 20, 'h')}})});
  expectNothingChanged(r, before, "write kuv-root/usr/huge: No space left on device");
}

TEST_F(DiskFullTest, TemporaryFile) {
  if (!mountSmall("size=1m,nr_inodes=64"))
    GTEST_SKIP() << "cannot mount a tmpfs: " << small_->error();
  installBase();
  Snapshot before = snapshot(root());
  fillInodes(1);  // for the pending record, and none for the file itself
  auto r = kuv({"install", "-y",
                pkg("extra", "1", {{.name = "files/usr/lib/tool", .data = "extra's tool\n"}})});
  expectNothingChanged(r, before, "open kuv-root/usr/lib/tool: No space left on device");
}

TEST_F(DiskFullTest, DatabaseEntry) {
  if (!mountSmall("size=256k")) GTEST_SKIP() << "cannot mount a tmpfs: " << small_->error();
  installBase();
  Snapshot before = snapshot(root());
  // Empty files need no space, but their long names make a files list
  // larger than what is left.
  std::vector<Member> members = {{.name = "files/usr/lib/tool", .data = "extra's tool\n"}};
  for (int i = 0; i < 100; ++i)
    members.push_back({.name = "files/usr/lib/" + std::to_string(i) + std::string(200, 'n')});
  std::string file = pkg("extra", "1", members);
  fillSpace(16 * 1024);
  auto r = kuv({"install", "-y", file});
  expectNothingChanged(r, before, "write kuv-root/var/lib/kuv/[^:]*: No space left on device");
}

// A full disk must not keep a package from going: removing frees space
// and needs none, even where the pending record cannot be written.
TEST_F(DiskFullTest, RemovalNeedsNoSpace) {
  if (!mountSmall("size=256k,nr_inodes=64"))
    GTEST_SKIP() << "cannot mount a tmpfs: " << small_->error();
  installBase();
  fillSpace(0);
  fillInodes(0);
  auto r = kuv({"remove", "-y", "base"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(diff(snapshot(root()), emptyDatabase), "");
}

}  // namespace
}  // namespace kuvtest
