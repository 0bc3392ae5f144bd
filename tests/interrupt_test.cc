// Interrupts (Ctrl-C, a TERM from a service manager, a closed terminal)
// during a change: an install stops before its point of no return, undoes
// what it staged and ends by the same signal, so that a shell loop around
// kuv stops as well. Outside a change the signals act as they always do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "live_run.h"
#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

// pkg.info first, then 4 MiB that do not compress.
std::string largePackage(const std::string& version) {
  std::mt19937 gen(11);
  TarBuilder t;
  t.file("pkg.info", infoText("big", version)).dir("files/big/");
  for (int i = 0; i < 4; ++i) {
    std::string data(size_t{1} << 20, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    t.file("files/big/" + std::to_string(i), data);
  }
  return gzip(t.tar());
}

class InterruptTest : public KuvRootTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // kuv stops reading the FIFO midway
    makeDirs(root());
  }
  // "big" 1 installed by hand, with one file of its own.
  void installOld() {
    writeFile(root("old"), "old");
    makeEntry(root(), "big", infoText("big", "1"), "old\n");
  }
};

// Through plain pipes: the record is out, a third of the package is in,
// then the signal; the rest keeps coming, as a slow download would.
TEST_F(InterruptTest, InstallStopsAndUndoesWhatItStaged) {
  const std::string fifo = dir / "pkg";
  const std::string package = largePackage("2");
  for (const bool upgrade : {false, true}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) + (upgrade ? ", upgrade" : ""));
      std::filesystem::remove_all(root());
      makeDirs(root("var/lib/kuv"));
      if (upgrade) installOld();
      const auto before = listRoot(root());
      ::unlink(fifo.c_str());
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      LiveRun live({"install", "-y", fifo}, {.cwd = dir.path()});
      int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Written on until `end`, or until kuv has gone.
      size_t at = 0;
      auto feed = [&](size_t end) {
        while (at < end) {
          ssize_t n = ::write(fd, package.data() + at, std::min<size_t>(65536, end - at));
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      };
      feed(package.size() / 3);
      ASSERT_TRUE(live.waitForOut(out::shown("big", "2")));
      ASSERT_EQ(::kill(live.pid(), sig), 0);
      feed(package.size());
      ::close(fd);
      auto r = live.finish();
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.out, out::shown("big", "2"));
      EXPECT_EQ(r.err, "");
      // No temporary file, no directory made, no pending record.
      EXPECT_EQ(listRoot(root()), before);
      EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
      if (upgrade) {
        EXPECT_EQ(readFile(root("old")), "old");
      }
    }
  }
}

// The last wait before the point of no return is the sync of what was
// staged: a signal that comes during it still undoes the install, the old
// version whole and nothing left for a later run.
TEST_F(InterruptTest, DuringTheLastSyncBeforeThePointOfNoReturn) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  writeFile(dir / "p.tar.gz", largePackage("2"));
  installOld();
  const auto before = listRoot(root());
  auto r = runProgram(injecting("syncfs", "signal=INT", "1", {"install", "-y", dir / "p.tar.gz"}),
                      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listRoot(root()), before);
  EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  EXPECT_EQ(readFile(root("old")), "old");
}

// At the question nothing has begun: the signal ends kuv at once, as it
// would any program.
TEST_F(InterruptTest, AtTheQuestionKuvEndsAtOnce) {
  writeFile(dir / "p.tar.gz", largePackage("2"));
  LiveRun live({"install", dir / "p.tar.gz"}, {.cwd = dir.path()});
  ASSERT_TRUE(live.waitForOut(out::installQuestion));
  ASSERT_EQ(::kill(live.pid(), SIGINT), 0);
  auto r = live.finish();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_FALSE(exists(entry("big")));
}

}  // namespace
}  // namespace kuvtest
