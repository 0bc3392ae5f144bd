// The change lock end to end: who may take it, and what a run that has to
// wait for it says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live_run.h"
#include "testutil.h"
#include "tracing.h"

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

namespace kuvtest {
namespace {

// Nobody but its owner may open the lock file, and so flock it: a reader's
// lock would keep every change waiting.
TEST_F(LockTest, LockFileIsItsOwnersAlone) {
  auto r = runKuvBounded({"remove", "-y", "one"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(lockFile), 0600u);
  // One made by an older kuv is tightened, when it is root's own.
  if (!isRoot()) GTEST_SKIP() << "an existing lock file is tightened only when root owns it";
  ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
  makeEntry(root, "two", infoText("two", "1.0"), std::nullopt);
  r = runKuvBounded({"remove", "-y", "two"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(lockFile), 0600u);
}

// A lock that cannot be taken (flock fails with ENOLCK, as on a file system
// without locks) replays no record: any may be a live run's. With records
// there, the change does not go on either. The run beside, staging as the
// other is refused, is unharmed, and so is a dead run's record, left for a
// run that holds the lock.
TEST_F(LockTest, WithoutTheLockNothingIsReplayed) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  // Data that does not compress, so that half of the file is half of the
  // files.
  std::vector<TarBuilder::Member> members;
  uint64_t x = 88172645463325252ull;
  for (int f = 0; f < 40; ++f) {
    std::string data(32768, '\0');
    for (auto& c : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    members.push_back({.name = "files/big" + std::to_string(f), .data = data});
  }
  const std::string big = dir / "big.tar.gz", other = dir / "other.tar.gz";
  writePackage(big, infoText("big", "1"), members);
  writePackage(other, infoText("other", "1"), {{.name = "files/other", .data = "other"}});
  const std::string bytes = readFile(big);
  const std::string pending = root + "/var/lib/kuv/pending";
  LiveRun live({"install", "-y", "/dev/stdin"}, {.cwd = dir.path()});
  live.send(bytes.substr(0, bytes.size() / 2));
  const std::string record = pending + "/" + std::to_string(live.pid());
  for (int waited = 0; !exists(record) && waited < 10000; waited += 10) ::usleep(10000);
  ASSERT_TRUE(exists(record)) << "the live run never began to stage";
  // As a dead run would have left it, beside the live one.
  writeFile(pending + "/999999999",
            std::string("e") + "var/lib/kuv/pending/999999999.entry" + '\0');
  makeDirs(pending + "/999999999.entry");
  const auto staged = listTree(root);

  auto r = runProgram(
      underStrace({"-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"},
                  kuvArgs({"install", "-y", other})),
      {.cwd = dir.path()});
  // The records may be a live run's, or a stopped change that the next run
  // would finish over this one: it changes nothing, and says why.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: the change of a stopped run waits to be "
            "finished, which needs the change lock: lock kuv-root/var/lib/kuv/lock: No locks "
            "available\n");
  EXPECT_FALSE(exists(root + "/other"));
  for (const auto& path : staged)
    EXPECT_TRUE(exists(root + "/" + path)) << path << " was taken from the live run";

  live.send(bytes.substr(bytes.size() / 2));
  auto done = live.finish();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(readFile(root + "/big7"), members[7].data);
  // Left by the live run only for a run that holds the lock.
  EXPECT_TRUE(exists(pending + "/999999999.entry"));
}

}  // namespace
}  // namespace kuvtest
