// Interrupts (Ctrl-C, a TERM from a service manager, a closed terminal)
// during a change: an install stops before its point of no return, undoes
// what it staged and ends by the same signal, so that a shell loop around
// kuv stops as well. Outside a change the signals act as they always do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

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

// What kuv says on standard error at the first interrupt and at a second.
const std::string again =
    "; interrupt again to stop at once and leave the rest to the next install or remove\n";
const std::string undoing = "kuv: interrupted: undoing the install" + again;
const std::string finishing =
    "kuv: interrupted: finishing the install, which can no longer be undone" + again;
const std::string finishingRemoval =
    "kuv: interrupted: finishing the removal, which cannot be undone" + again;
const std::string stoppedUndoing =
    "kuv: stopped at once: the next install or remove undoes the rest of this install\n";
const std::string stoppedFinishing =
    "kuv: stopped at once: the next install or remove finishes this install\n";
const std::string stoppedRemoval =
    "kuv: stopped at once: the next install or remove finishes this removal\n";
const std::string upgradeUndone =
    "kuv: the upgrade was undone: nothing listed above was removed, and the installed version "
    "stays\n";
const std::string tooLate = "kuv: the change was complete when the interrupt came\n";

class InterruptTest : public KuvRootTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // kuv stops reading the FIFO midway
    makeDirs(root());
  }
  // A root with nothing installed, and `fifo` made; what the root holds.
  std::vector<std::string> emptyRootAndFifo() {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    makeDirs(root("var/lib/kuv"));
    return listRoot(root());
  }
  const std::string fifo = dir / "pkg";
  const std::string package = largePackage("2");

  // "big" 1 installed by hand, with one file of its own.
  void installOld() {
    writeFile(root("old"), "old");
    makeEntry(root(), "big", infoText("big", "1"), "old\n");
  }
};

// Through plain pipes: the record is out, a third of the package is in,
// then the signal; the rest keeps coming, as a slow download would.
TEST_F(InterruptTest, InstallStopsAndUndoesWhatItStaged) {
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
      // Said at once; no "Removing: " line was printed, none to take back.
      EXPECT_EQ(r.err, undoing);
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
// version whole and nothing left for a later run. The "Removing: " lines
// printed before it are taken back in one line.
TEST_F(InterruptTest, DuringTheLastSyncBeforeThePointOfNoReturn) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  writeFile(dir / "p.tar.gz", largePackage("2"));
  installOld();
  const auto before = listRoot(root());
  auto r = runProgram(injecting("syncfs", "signal=INT", "1", {"install", "-y", dir / "p.tar.gz"}),
                      {.cwd = dir.path()});
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_NE(r.out.find(out::removing("old")), std::string::npos) << r.out;
  EXPECT_EQ(r.err, undoing + upgradeUndone);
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

// An install that asked first is undone the same way once the answer has
// begun it: here while it waits for the rest of the package.
TEST_F(InterruptTest, InstallThatAskedFirstIsUndone) {
  const auto before = emptyRootAndFifo();
  LiveRun live({"install", fifo}, {.cwd = dir.path()});
  // kuv reads no more than the record while it asks: the package is
  // written on a thread of its own, the second part once the signal went.
  std::atomic<bool> signalled{false};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const size_t third = package.size() / 3;
    (void)!::write(fd, package.data(), third);
    while (!signalled) ::usleep(1000);
    (void)!::write(fd, package.data() + third, package.size() - third);
    ::close(fd);
  });
  ASSERT_TRUE(live.waitForOut(out::installQuestion));
  live.send("y\n");
  // The change has begun once the lock holds the run's number.
  const std::string pid = std::to_string(live.pid()) + "\n";
  for (int i = 0;
       i < 2000 && !(exists(root("var/lib/kuv/lock")) && readFile(root("var/lib/kuv/lock")) == pid);
       ++i)
    ::usleep(5000);
  ::usleep(100000);
  EXPECT_EQ(::kill(live.pid(), SIGTERM), 0);
  signalled = true;
  auto r = live.finish();
  writer.join();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, out::shown("big", "2") + out::installQuestion);
  EXPECT_EQ(r.err, undoing);
  EXPECT_EQ(listRoot(root()), before);
  EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
}

// A second interrupt stops at once, whatever the install is doing (here
// waiting for more of the package); the next change undoes the rest.
TEST_F(InterruptTest, SecondInterruptStopsAtOnceAndTheNextChangeUndoesTheRest) {
  const auto before = emptyRootAndFifo();
  LiveRun live({"install", "-y", fifo}, {.cwd = dir.path()});
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, package.data(), package.size() / 2),
            static_cast<ssize_t>(package.size() / 2));
  ASSERT_TRUE(live.waitForOut(out::shown("big", "2")));
  ASSERT_EQ(::kill(live.pid(), SIGINT), 0);
  ASSERT_TRUE(live.waitForErr(undoing));
  ASSERT_EQ(::kill(live.pid(), SIGINT), 0);
  const pid_t stopped = live.pid();
  auto r = live.finish();
  ::close(fd);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, undoing + stoppedUndoing);
  EXPECT_NE(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});

  writePackage(dir / "other.tar.gz", infoText("other", "1"), {{.name = "files/o", .data = "o"}});
  auto next = kuv({"install", "-y", dir / "other.tar.gz"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("kuv: undoing the change of process " + std::to_string(stopped)),
            std::string::npos)
      << next.err;
  auto after = before;
  for (const char* p : {"o", "var/lib/kuv/installed/", "var/lib/kuv/installed/other/",
                        "var/lib/kuv/installed/other/files", "var/lib/kuv/installed/other/info"})
    after.push_back(p);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(listRoot(root()), after);
}

// Past the point of no return an interrupt finishes the change, and a
// second stops it at once for the next change to finish. The signals come
// at the commit's renames (first, then every one after it) and at a
// removal's deletions.
TEST_F(InterruptTest, PastThePointOfNoReturnTheChangeIsFinished) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TarBuilder v1, v2;
  v1.file("pkg.info", infoText("p", "1")).dir("files/d/");
  v2.file("pkg.info", infoText("p", "2")).dir("files/d/");
  for (const char* f : {"files/d/a", "files/d/b", "files/d/c"}) {
    v1.file(f, "one");
    v2.file(f, "two");
  }
  writeFile(dir / "p1.tar.gz", gzip(v1.tar()));
  writeFile(dir / "p2.tar.gz", gzip(v2.tar()));
  writePackage(dir / "other.tar.gz", infoText("other", "1"), {{.name = "files/o", .data = "o"}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* call;
    const char* when;
    std::string out, err;
    bool left;  // a record for the next change to finish
  };
  const std::string listed = out::removing("d/c") + out::removing("d/b") + out::removing("d/a") +
                             out::removing("d") + out::entryGone("p");
  const std::string upgraded = out::shown("p", "2") + listed + out::installed("p");
  const std::string removed = out::shown("p", "1") + listed + out::removed("p");
  const std::vector<Case> cases = {
      {"upgrade, once",
       {"install", "-y", dir / "p2.tar.gz"},
       "renameat",
       "1",
       upgraded,
       finishing,
       false},
      {"upgrade, twice",
       {"install", "-y", dir / "p2.tar.gz"},
       "renameat",
       "1+",
       out::shown("p", "2") + listed,
       finishing + stoppedFinishing,
       true},
      {"removal, once", {"remove", "-y", "p"}, "unlinkat", "1", removed, finishingRemoval, false},
      {"removal, twice",
       {"remove", "-y", "p"},
       "unlinkat",
       "1+",
       out::shown("p", "1") + out::removing("d/c") + out::removing("d/b"),
       finishingRemoval + stoppedRemoval,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    makeDirs(root());
    ASSERT_EQ(kuv({"install", "-y", dir / "p1.tar.gz"}).status, 0);
    auto r = runProgram(injecting(c.call, "signal=INT", c.when, c.args), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")).empty(), !c.left);
    auto next = kuv({"install", "-y", dir / "other.tar.gz"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("kuv: finishing the change of process") == 0, c.left) << next.err;
    const bool upgrade = c.args[0] == "install";
    EXPECT_EQ(exists(entry("p")), upgrade);
    for (const char* f : {"d/a", "d/b", "d/c"})
      if (upgrade)
        EXPECT_EQ(readFile(root(f)), "two");
      else
        EXPECT_FALSE(exists(root(f))) << f;
  }
}

// Once the change is complete, an interrupt (here at the write of the
// success line) only ends kuv by its signal, saying that it came too late.
// Where that write falls is counted in a first run.
TEST_F(InterruptTest, AfterTheChangeIsCompleteItSaysSo) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  writePackage(dir / "p.tar.gz", infoText("p", "1"), {{.name = "files/f", .data = "f"}});
  const std::vector<std::vector<std::string>> changes = {{"install", "-y", dir / "p.tar.gz"},
                                                         {"remove", "-y", "p"}};
  std::vector<size_t> writes;
  for (const auto& args : changes) {
    auto traced =
        runProgram(underStrace({"-o", dir / "writes", "-e", "trace=write"}, kuvArgs(args)),
                   {.cwd = dir.path()});
    ASSERT_EQ(traced.status, 0) << traced.err;
    std::istringstream lines(readFile(dir / "writes"));
    size_t n = 0, at = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("write(") != std::string::npos && ++n &&
          line.find("successfully") != std::string::npos)
        at = n;
    ASSERT_GT(at, 0u);
    writes.push_back(at);
  }
  std::filesystem::remove_all(root());
  makeDirs(root());
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i][0]);
    auto r = runProgram(injecting("write", "signal=INT", std::to_string(writes[i]), changes[i]),
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_TRUE(r.out.ends_with(i == 0 ? out::installed("p") : out::removed("p"))) << r.out;
    EXPECT_EQ(r.err, tooLate);
    EXPECT_EQ(exists(entry("p")), i == 0);
  }
}

}  // namespace
}  // namespace kuvtest
