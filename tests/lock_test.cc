// The change lock end to end: who may take it, and what a run that has to
// wait for it says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live_run.h"
#include "testutil.h"

namespace kuvtest {
namespace {

const std::string sep = "----------------\n";

// The lock file held the way another run holds it.
class HeldLock {
 public:
  HeldLock(const std::string& path, const std::string& content) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(root + "/var/lib/kuv");
    makeEntry(root, "one", infoText("one", "1.0"), std::nullopt);
  }
  TempDir dir;
  std::string root = dir / "kuv-root";
  std::string lockFile = root + "/var/lib/kuv/lock";
};

// A user who may not write the lock file cannot hold up those who may: the
// run takes no lock and meets its own permission error at once.
TEST_F(LockTest, RunThatMayNotWriteTheLockTakesNone) {
  HeldLock held(lockFile, "");
  ASSERT_EQ(::chmod(lockFile.c_str(), 0444), 0);
  ASSERT_EQ(::chmod((root + "/var/lib/kuv").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root + "/var/lib/kuv/installed").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root + "/var/lib/kuv/installed/one").c_str(), 0555), 0);
  auto r = runKuvBounded({"remove", "-y", "one"}, {.cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(r.out, sep + infoText("one", "1.0") + sep);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not remove package\nError: remove kuv-root/var/lib/kuv/installed/one/info: "
            "Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// The wait is announced once on standard error, naming the holder;
// standard output is what it would be without the wait; once taken, the
// lock file names the new holder.
TEST_F(LockTest, LongWaitNamesTheHolderOnce) {
  struct Case {
    std::string content;
    std::string holder;
  } cases[] = {
      {"4242\n", "process 4242"},
      {"", "another process"},
      {"not a number\n", "another process"},
  };
  for (const auto& c : cases) {
    makeEntry(root, "one", infoText("one", "1.0"), std::nullopt);
    HeldLock held(lockFile, c.content);
    LiveRun live({"remove", "-y", "one"}, {.cwd = dir.path()});
    const std::string waiting =
        "Waiting for the lock kuv-root/var/lib/kuv/lock, held by " + c.holder + "\n";
    EXPECT_TRUE(live.waitForErr(waiting)) << c.content;
    held.release();
    pid_t pid = live.pid();
    auto r = live.finish();
    EXPECT_EQ(r.err, waiting);
    EXPECT_EQ(r.out, sep + infoText("one", "1.0") + sep +
                         "Removing: kuv-root/var/lib/kuv/installed/one\n"
                         "Package (one) was successfully removed!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(lockFile), std::to_string(pid) + "\n");
  }
}

// A lock taken at once is taken silently.
TEST_F(LockTest, FreeLockIsTakenSilently) {
  auto r = runKuv({"remove", "-y", "one"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(readFile(lockFile).empty());
}

}  // namespace
}  // namespace kuvtest
