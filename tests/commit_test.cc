// A change ends as one whole version whatever stops it: killed or failed at
// any rename, unlink or sync of its commit, the next change of another
// package finishes it or undoes it, and the root then holds the old
// version whole or the new one whole (files, bytes and entry agreeing),
// no file that no entry lists, and nothing in pending/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commit_fixture.h"
#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

namespace fs = std::filesystem;

const std::string renames = "rename,renameat,renameat2";
const std::string unlinks = "unlink,unlinkat,rmdir";
const std::string syncs = "fsync,fdatasync,syncfs";

TEST_F(CommitTest, KilledAtARename) { stopAtEachCall(renames, "signal=KILL"); }
TEST_F(CommitTest, KilledAtAnUnlink) { stopAtEachCall(unlinks, "signal=KILL"); }
TEST_F(CommitTest, KilledAtASync) { stopAtEachCall(syncs, "signal=KILL"); }
TEST_F(CommitTest, RenameFails) { stopAtEachCall(renames, "error=EIO"); }
TEST_F(CommitTest, UnlinkFails) { stopAtEachCall(unlinks, "error=EIO"); }
TEST_F(CommitTest, SyncFails) { stopAtEachCall(syncs, "error=EIO"); }
TEST_F(CommitTest, SyncFindsTheDiskFull) { stopAtEachCall(syncs, "error=ENOSPC"); }
// strace counts each call of a set apart: the entry's exchange is the
// first renameat2, which the set of renames never stops at.
TEST_F(CommitTest, KilledAtTheEntry) { stopAtEachCall("renameat2", "signal=KILL", false, true); }
// What was staged is told by what kuv wrote, never by device or inode
// numbers, which a file system mounted again need not keep.
TEST_F(CommitTest, KilledAtARenameThenRenumbered) { stopAtEachCall(renames, "signal=KILL", true); }
TEST_F(CommitTest, KilledAtASyncThenRenumbered) { stopAtEachCall(syncs, "signal=KILL", true); }
TEST_F(CommitTest, RenameFailsThenRenumbered) { stopAtEachCall(renames, "error=EIO", true); }
TEST_F(CommitTest, KilledAtTheEntryThenRenumbered) {
  stopAtEachCall("renameat2", "signal=KILL", true, true);
}

// The root on an ext4 image: attached to one loop device while a change
// is stopped, then to another, as a disk image comes back after a restart
// under another device number.
class LoopRoot {
 public:
  explicit LoopRoot(std::string at) : at_(std::move(at)), image_(at_ + ".img") {}
  ~LoopRoot() {
    ::umount2(at_.c_str(), MNT_DETACH);
    for (const auto& d : devices_) runProgram({"losetup", "-d", d}, {});
  }
  // Why the image cannot be made and mounted, or "".
  std::string make() {
    writeFile(image_, "");
    if (::truncate(image_.c_str(), 32 << 20) != 0) return std::strerror(errno);
    auto r = runProgram({"mkfs.ext4", "-q", "-F", image_}, {});
    if (r.status != 0) return "mkfs.ext4: " + r.err;
    makeDirs(at_);
    return attach();
  }
  // Unmounted, attached to another loop device (the old one let go only
  // then, so the numbers differ), and mounted again.
  std::string moveToAnotherDevice() {
    if (::umount2(at_.c_str(), 0) != 0) return std::string("umount: ") + std::strerror(errno);
    const std::string old = devices_.back();
    if (std::string why = attach(); !why.empty()) return why;
    runProgram({"losetup", "-d", old}, {});
    devices_.erase(devices_.begin());
    return "";
  }
  dev_t device() const {
    struct stat st {};
    return ::stat(at_.c_str(), &st) == 0 ? st.st_dev : 0;
  }

 private:
  std::string attach() {
    auto r = runProgram({"losetup", "-f", "--show", image_}, {});
    if (r.status != 0) return "losetup: " + r.err;
    std::string device = r.out.substr(0, r.out.find('\n'));
    devices_.push_back(device);
    if (::mount(device.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0)
      return std::string("mount: ") + std::strerror(errno);
    return "";
  }

  std::string at_, image_;
  std::vector<std::string> devices_;
};

// An install, an upgrade and a removal stopped at their commit's renames
// and unlinks on an image, finished after the image came back on another
// loop device.
TEST_F(CommitTest, FinishedFromAnotherLoopDevice) {
  if (!isRoot()) GTEST_SKIP() << "needs root to attach and mount a disk image";
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  if (!toolInstalled("mkfs.ext4") || !toolInstalled("losetup"))
    GTEST_SKIP() << "needs mkfs.ext4 and losetup";
  LoopRoot image(root());
  if (std::string why = image.make(); !why.empty()) GTEST_SKIP() << "no disk image: " << why;
  fs::remove_all(root("lost+found"));
  struct Point {
    const char* call;
    int when;
  } points[] = {{"renameat2", 1}, {"renameat", 1}, {"renameat", 60}, {"renameat", 108},
                {"unlinkat", 1},  {"unlinkat", 3}, {"unlinkat", 40}, {"unlinkat", 120}};
  for (const Change& c : changes()) {
    for (const auto& p : points) {
      SCOPED_TRACE(std::string(c.what) + ", killed at " + p.call + " #" + std::to_string(p.when));
      // The image stays mounted: only what is on it goes.
      for (const auto& child : fs::directory_iterator(root())) fs::remove_all(child.path());
      if (c.from != 0) {
        auto r = kuv({"install", "-y", pkg_[c.from]});
        ASSERT_EQ(r.status, 0) << r.err;
      }
      auto r = runProgram(injecting(p.call, "signal=KILL", std::to_string(p.when), c.args),
                          {.cwd = dir.path()});
      EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << " " << r.err;
      const dev_t before = image.device();
      ASSERT_EQ(image.moveToAnotherDevice(), "");
      ASSERT_NE(image.device(), before);
      expectWhole(c, r.err);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kuvtest
