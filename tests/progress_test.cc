// The progress line of long installs: drawn on a terminal only, and wiped
// before anything else is printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "cli/progress.h"
#include "testutil.h"

namespace kuvtest {
namespace {

// Narrower terminals give up the bar first, then the file count, then the
// size; the percentage stays. Nothing is ever cut mid-word, and nothing
// trails the text.
TEST(ProgressTextTest, FitsTheTerminal) {
  const kuv::InstallProgress sized{.compressedRead = 50,
                                   .compressedTotal = 200,
                                   .bytesWritten = 3 * 1024 * 1024 + 512 * 1024,
                                   .members = 12};
  kuv::InstallProgress piped = sized;
  piped.compressedTotal = 0;  // a pipe: no size to measure against
  kuv::InstallProgress large{.compressedRead = 96,
                             .compressedTotal = 100,
                             .bytesWritten = uint64_t{4766} * 1024 * 1024 / 10,
                             .members = 17642};
  kuv::InstallProgress largePiped = large;
  largePiped.compressedTotal = 0;
  struct Case {
    const kuv::InstallProgress& p;
    int width;
    std::string text;
  };
  const Case cases[] = {
      {sized, 80, "Installing: 3.5 MiB, 12 files [##########..............................] 25%"},
      {sized, 48, "Installing: 3.5 MiB, 12 files [##.........] 25%"},
      {sized, 40, "Installing: 3.5 MiB, 12 files 25%"},
      {sized, 30, "Installing: 3.5 MiB 25%"},
      {sized, 20, "Installing: 25%"},
      {piped, 80, "Installing: 3.5 MiB, 12 files"},
      {piped, 25, "Installing: 3.5 MiB"},
      {large, 30, "Installing: 476.6 MiB 96%"},
      {large, 20, "Installing: 96%"},
      {largePiped, 30, "Installing: 476.6 MiB"},
      {largePiped, 20, "Installing:"},
  };
  for (const auto& c : cases) EXPECT_EQ(kuv::progressText(c.p, c.width), c.text) << c.width;
}

// After the reading each phase has its words, its headway where it has
// one, and short forms for narrow terminals.
TEST(ProgressTextTest, PhasesAfterTheReading) {
  using kuv::InstallPhase;
  const kuv::InstallProgress read{.members = 2000};
  struct Case {
    kuv::PhaseProgress phase;
    int width;
    std::string text;
  };
  const Case cases[] = {
      {{InstallPhase::syncingStaged}, 80, "Installing: 2000 files, syncing"},
      {{InstallPhase::committing}, 30, "Installing: committing"},
      {{InstallPhase::removingOld, 257, 3000},
       80,
       "Installing: removing the old version, 257 of 3000"},
      {{InstallPhase::removingOld, 257, 3000}, 40, "Removing old files: 257 of 3000"},
      {{InstallPhase::removingOld, 257, 3000}, 25, "Installing: removing"},
      {{InstallPhase::syncing}, 80, "Installing: 2000 files, committed, syncing"},
      {{InstallPhase::undoing}, 80, "Undoing the install: 2000 files"},
      {{InstallPhase::undoing, 512, 2000}, 80, "Undoing the install: 512 of 2000 files"},
      {{InstallPhase::undoing, 2100, 2000}, 30, "Undoing: 2000 of 2000 files"},
      {{InstallPhase::undoing, 512, 2000}, 21, "Undoing the install"},
      {{InstallPhase::undoing, 512, 2000}, 12, "Undoing:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kuv::progressText(read, c.width, c.phase), c.text) << c.width << " " << c.text;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Opens a FIFO for writing once a reader has it open; -1 when none comes
// within ten seconds, so that a kuv that failed early cannot hang the test.
int openWriter(const std::string& fifo) {
  for (int i = 0; i < 2000; ++i) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

struct PtyRun {
  std::string terminal;  // what reached the terminal (standard error)
  std::string out;       // standard output, kept in a file
  int status = -1;
};

// Runs `kuv install -y FIFO` with standard error on a pseudo-terminal; the
// FIFO gets the package with a pause in the middle so that the install runs
// long enough. kuv reads the record and then the whole package from the one
// FIFO it opened.
PtyRun installThroughPty(const TempDir& dir, const std::string& package, int pauseMillis) {
  std::string fifo = dir / "pkg";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string outPath = dir / "stdout";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    if (::chdir(dir.path().c_str()) != 0) _exit(126);
    ::execl(KUV_TEST_BINARY, KUV_TEST_BINARY, "install", "-y", fifo.c_str(), nullptr);
    _exit(127);
  }
  std::thread feeder([&] {
    ::signal(SIGPIPE, SIG_IGN);
    int fd = openWriter(fifo);
    size_t half = package.size() / 2;
    (void)!::write(fd, package.data(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMillis));
    (void)!::write(fd, package.data() + half, package.size() - half);
    ::close(fd);
  });
  PtyRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    run.terminal.append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  feeder.join();
  ::close(master);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = readFile(outPath);
  return run;
}

std::string slowPackage() {
  TarBuilder t;
  t.file("pkg.info", infoText("slow", "1"))
      .file("files/a", randomBytes(300 * 1024, 1))
      .file("files/b", randomBytes(300 * 1024, 2));
  return gzip(t.tar());
}

const std::string successOut = out::shown("slow", "1") + out::installed("slow");

TEST(ProgressLineTest, DrawnOnATerminalAndWipedCompletely) {
  TempDir dir;
  makeDirs(dir / "kuv-root");
  PtyRun run = installThroughPty(dir, slowPackage(), 1200);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, successOut);  // standard output is exactly as always
  const std::string shown = testing::PrintToString(run.terminal.substr(0, 400));
  EXPECT_TRUE(run.terminal.starts_with("\rInstalling: ")) << shown;
  EXPECT_TRUE(run.terminal.ends_with("\r\x1b[K")) << shown;
  EXPECT_TRUE(readFile(dir / "kuv-root/b") == randomBytes(300 * 1024, 2));
}

TEST(ProgressLineTest, NothingForAShortInstall) {
  TempDir dir;
  makeDirs(dir / "kuv-root");
  PtyRun run = installThroughPty(dir, slowPackage(), 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, successOut);
  EXPECT_EQ(run.terminal, "");
}

}  // namespace
}  // namespace kuvtest
