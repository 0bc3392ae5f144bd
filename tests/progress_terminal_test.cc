// The progress line and the terminal around it: the row the question left,
// very narrow terminals, and a terminal resized while the line is shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {
namespace {

// What a terminal session looks like to the test: standard error (and, if
// asked, standard output) on a pseudo-terminal whose output is passed on
// byte for byte, standard input a pipe holding the typed-ahead answer.
struct Session {
  std::vector<std::string> args;  // after "kuv"; the package path is appended
  unsigned short columns = 80;
  bool stdoutOnTerminal = false;
  std::string typedAhead;       // standard input's whole content
  unsigned short resizeTo = 0;  // columns to shrink to once the line is drawn
  // The package a regular file of many small members, each opening slowed
  // by strace so that the install lasts long enough for the line, instead
  // of a FIFO fed slowly.
  bool regularFile = false;
  // The answer typed at the terminal (and echoed by it) once the question
  // is on the screen, instead of standard input's content.
  std::string typedAtTerminal;
  int interruptWith = 0;  // a signal sent once the line is drawn
  // With a regular file: how many small files it holds, and more for
  // strace to do (say, injecting a signal and slowing deletions).
  int files = 80;
  std::vector<std::string> strace;
};

struct SessionResult {
  std::string terminal;  // all bytes that reached the terminal
  size_t resizedAt = 0;  // offset in `terminal` when the resize was made
  std::string out;       // standard output when not on the terminal
  int status = -1;
  int signal = 0;  // the signal that ended the run
};

// Two members of incompressible bytes, so that the compressed package is
// as large as what it installs.
std::string slowPackageFile() {
  std::mt19937 gen(7);
  TarBuilder t;
  t.file("pkg.info", infoText("slow", "1"));
  for (const char* name : {"files/a", "files/b"}) {
    std::string data(300 * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    t.file(name, data);
  }
  return gzip(t.tar());
}

// The terminal's bytes as the reader gathers them, for the thread that
// feeds the package to look at.
class Screen {
 public:
  void append(const char* p, size_t n) {
    std::lock_guard lock(m_);
    text_.append(p, n);
  }
  bool holds(const std::string& needle, size_t from) {
    std::lock_guard lock(m_);
    return text_.size() > from && text_.find(needle, from) != std::string::npos;
  }
  size_t size() {
    std::lock_guard lock(m_);
    return text_.size();
  }
  std::string text() {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

// "slow" 1 with `files` small files.
std::string manyFilesPackage(int files) {
  TarBuilder t;
  t.file("pkg.info", infoText("slow", "1"));
  for (int i = 0; i < files; ++i) t.file("files/f" + std::to_string(i), "data");
  return gzip(t.tar());
}

// Blocks until kuv opens `fifo` to read; -1 when it does not within ten
// seconds.
int writerFor(const std::string& fifo) {
  for (int tries = 0; tries < 2000; ++tries) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) return ::fcntl(fd, F_SETFL, 0) == 0 ? fd : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Runs `kuv ARGS PACKAGE` in the session, PACKAGE being a FIFO that kuv
// opens once and reads both the record and the install from. It gets the
// package slowly until the progress line is on the screen, and with a
// resize, until the terminal has been wiped after it, so that the install
// is still running at each step.
SessionResult runSession(const TempDir& dir, const Session& s) {
  const std::string pkg = dir / "pkg";
  if (s.regularFile)
    writeFile(pkg, manyFilesPackage(s.files));
  else
    EXPECT_EQ(::mkfifo(pkg.c_str(), 0600), 0);
  makeDirs(dir / "kuv-root");
  const std::string outPath = dir / "stdout";
  int input[2];
  EXPECT_EQ(::pipe(input), 0);
  (void)!::write(input[1], s.typedAhead.data(), s.typedAhead.size());
  ::close(input[1]);

  std::vector<std::string> argv = {KUV_TEST_BINARY};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  argv.push_back(pkg);
  if (s.regularFile) {
    // The reading lasts about 1.6 s, whatever the number of files.
    std::vector<std::string> options = {
        "-o", "/dev/null", "-e", "inject=openat:delay_enter=" + std::to_string(1600000 / s.files)};
    options.insert(options.end(), s.strace.begin(), s.strace.end());
    argv = underStrace(options, argv);
  }
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = s.columns;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    struct termios tio;
    if (::tcgetattr(2, &tio) == 0) {
      tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // "\n" stays "\n"
      ::tcsetattr(2, TCSANOW, &tio);
    }
    if (s.typedAtTerminal.empty()) ::dup2(input[0], 0);
    if (!s.stdoutOnTerminal) {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
    }
    if (::chdir(dir.path().c_str()) != 0) _exit(126);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    _exit(127);
  }
  ::close(input[0]);

  Screen screen;
  SessionResult result;
  const std::string package = slowPackageFile();
  std::thread feeder([&] {
    if (s.regularFile) return;
    ::signal(SIGPIPE, SIG_IGN);
    int fd = writerFor(pkg);
    // Dripped in small pieces, so that kuv keeps reporting progress, until
    // `done` holds or the package is all written.
    size_t at = 0;
    auto drip = [&](const std::function<bool()>& done) {
      while (at < package.size() && !done()) {
        const size_t n = std::min<size_t>(1024, package.size() - at);
        if (::write(fd, package.data() + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    };
    drip([&] { return screen.holds("Installing: ", 0); });
    if (s.interruptWith != 0) {
      EXPECT_EQ(::kill(pid, s.interruptWith), 0);
    }
    if (s.resizeTo != 0) {
      result.resizedAt = screen.size();
      struct winsize smaller = size;
      smaller.ws_col = s.resizeTo;
      EXPECT_EQ(::ioctl(master, TIOCSWINSZ, &smaller), 0);
      drip([&] { return screen.holds("\x1b[J", result.resizedAt); });
    }
    drip([] { return false; });
    ::close(fd);
  });
  char buf[4096];
  bool typed = s.typedAtTerminal.empty();
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    screen.append(buf, static_cast<size_t>(n));
    if (!typed && screen.holds("[y\\N] ", 0)) {
      typed = true;
      EXPECT_EQ(::write(master, s.typedAtTerminal.data(), s.typedAtTerminal.size()),
                static_cast<ssize_t>(s.typedAtTerminal.size()));
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  feeder.join();
  ::close(master);
  result.terminal = screen.text();
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  if (!s.stdoutOnTerminal) result.out = readFile(outPath);
  return result;
}

const std::string question = "Do you wish to install this package? [y\\N] ";
const std::string shownRecord = "----------------\n" + infoText("slow", "1") + "----------------\n";
const std::string success = "Package (slow) was successfully installed!\n";

// The question stays on its row: the progress line takes the next one when
// the answer came without an echo (an echoed answer has closed the row
// already), and the row it took is wiped after. With -y the record comes
// first, as soon as it is read, from a pipe or a file.
TEST(ProgressTerminalTest, LeavesTheQuestionsRowAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string typedAhead;
    std::string typedAtTerminal;
    bool regularFile;
    std::string before;  // what the terminal shows before the first draw
  };
  const std::vector<Case> cases = {
      {{"install"}, "y\n", "", false, shownRecord + question + "\n\r"},
      {{"install"}, "", "y\n", false, shownRecord + question + "y\n\r"},
      {{"install", "-y"}, "", "", false, shownRecord + "\r"},
      {{"install", "-y"}, "", "", true, shownRecord + "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 2 ? (c.regularFile ? "-y, a file" : "-y, a pipe")
                                    : "asked, " + testing::PrintToString(c.typedAhead));
    if (c.regularFile && !straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
    TempDir dir;
    auto r = runSession(dir, {.args = c.args,
                              .stdoutOnTerminal = true,
                              .typedAhead = c.typedAhead,
                              .regularFile = c.regularFile,
                              .typedAtTerminal = c.typedAtTerminal});
    EXPECT_EQ(r.status, 0);
    const auto drawn = r.terminal.find("Installing: ");
    ASSERT_NE(drawn, std::string::npos) << testing::PrintToString(r.terminal.substr(0, 300));
    EXPECT_EQ(r.terminal.substr(0, drawn), c.before);
    EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K" + success))
        << testing::PrintToString(r.terminal.substr(r.terminal.size() - 80));
  }
}

// Below twenty columns the line would say nothing useful, and at one
// column every redraw would scroll the terminal: nothing is drawn.
TEST(ProgressTerminalTest, NarrowTerminalsGetNoLine) {
  for (unsigned short columns : {1, 2, 19}) {
    TempDir dir;
    auto r = runSession(dir, {.args = {"install", "-y"}, .columns = columns});
    EXPECT_EQ(r.status, 0) << columns;
    EXPECT_EQ(r.out, shownRecord + success) << columns;
    EXPECT_EQ(r.terminal, "") << columns;
  }
}

// The drawn texts of a stretch of terminal output: what follows each
// "Installing: " up to the erasure of the rest of its row.
std::vector<std::string> drawnTexts(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t at = stream.find("Installing: "); at != std::string::npos;
       at = stream.find("Installing: ", at + 1))
    out.push_back(stream.substr(at, stream.find("\x1b[K", at) - at));
  return out;
}

// The drawn texts of the package's reading (`reading`), or of the phases
// after it, which have words of their own.
std::vector<std::string> drawnTexts(const std::string& stream, bool reading) {
  std::vector<std::string> out;
  for (auto& text : drawnTexts(stream))
    if ((text.find(" MiB") != std::string::npos) == reading) out.push_back(std::move(text));
  return out;
}

// Without a known size (a FIFO), narrow or wide, the line says whole
// words and nothing trails them: "Installing: 0.3 MiB, 2 files" gives up
// its file count where it does not fit.
TEST(ProgressTerminalTest, WholeWordsAndNothingAfterThem) {
  struct Case {
    unsigned short columns;
    std::string ending;  // of every text drawn
  };
  const std::vector<Case> cases = {{80, " files"}, {25, " MiB"}};
  for (const auto& c : cases) {
    TempDir dir;
    auto r = runSession(dir, {.args = {"install", "-y"}, .columns = c.columns});
    EXPECT_EQ(r.status, 0);
    const auto texts = drawnTexts(r.terminal, true);
    EXPECT_FALSE(texts.empty()) << c.columns;
    for (const auto& text : texts)
      EXPECT_TRUE(text.ends_with(c.ending)) << testing::PrintToString(text);
  }
}

// Once the package is read, the line tells each phase as it begins: the
// sync of what was staged, the commit, the sync that ends it. A narrow
// terminal gets the short forms.
TEST(ProgressTerminalTest, TellsEachPhaseAfterTheReading) {
  struct Case {
    unsigned short columns;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {80,
       {"Installing: 2 files, syncing", "Installing: 2 files, committing",
        "Installing: 2 files, committed, syncing"}},
      {25, {"Installing: syncing", "Installing: committing", "Installing: syncing"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = runSession(dir, {.args = {"install", "-y"}, .columns = c.columns});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drawnTexts(r.terminal, false), c.phases) << c.columns;
    EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K")) << c.columns;
  }
}

// After the terminal shrinks, the rows the old line now wraps to are
// wiped from the first of them, and what is drawn then fits the new width.
TEST(ProgressTerminalTest, RedrawsWithinTheNewWidthAfterAResize) {
  struct Case {
    unsigned short from, to;
    std::string wipe;  // "Installing: 0.3 MiB, 2 files " is 29 columns
    bool drawn;        // whether a line fits the new width
  };
  const std::vector<Case> cases = {
      {80, 20, "\x1b[1A\r\x1b[J", true},
      {80, 10, "\x1b[2A\r\x1b[J", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = runSession(dir, {.args = {"install", "-y"}, .columns = c.from, .resizeTo = c.to});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, shownRecord + success);
    // A redraw at the old width may still have been on its way.
    const auto wiped = r.terminal.find(c.wipe, r.resizedAt);
    ASSERT_NE(wiped, std::string::npos) << testing::PrintToString(r.terminal.substr(r.resizedAt));
    const auto texts = drawnTexts(r.terminal.substr(wiped));
    for (const auto& text : texts) EXPECT_LT(text.size(), c.to) << testing::PrintToString(text);
    EXPECT_EQ(!texts.empty(), c.drawn) << c.to;
  }
}

// Interrupted while the line is shown: kuv says so at once, the line tells
// the undoing and is wiped, what was staged is undone, and kuv ends by the
// signal.
TEST(ProgressTerminalTest, WipedWhenInterrupted) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    TempDir dir;
    makeDirs(dir / "kuv-root/var/lib/kuv");
    auto r = runSession(dir, {.args = {"install", "-y"}, .interruptWith = sig});
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, shownRecord);
    // Said at once, on a row wiped of the line; then the undoing is drawn.
    const std::string said =
        "\r\x1b[Kkuv: interrupted: undoing the install; interrupt again to stop at once and "
        "leave the rest to the next install or remove\n";
    const size_t at = r.terminal.find(said);
    EXPECT_NE(at, std::string::npos) << testing::PrintToString(r.terminal);
    EXPECT_NE(r.terminal.find("\rUndoing the install: ", at), std::string::npos)
        << testing::PrintToString(r.terminal.substr(at == std::string::npos ? 0 : at));
    EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K"))
        << testing::PrintToString(r.terminal.substr(r.terminal.size() - 40));
    EXPECT_EQ(listRoot(dir / "kuv-root"),
              (std::vector<std::string>{"var/", "var/lib/", "var/lib/kuv/"}));
    EXPECT_EQ(listTree(dir / "kuv-root/var/lib/kuv/pending"), std::vector<std::string>{});
  }
}

// Undoing many files shows its headway: the deletions are counted as they
// go. The signal comes while the files are staged (at a look at a
// target, which only the reading thread makes), the deletions slowed.
TEST(ProgressTerminalTest, UndoingCountsItsDeletions) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  TempDir dir;
  auto r = runSession(dir, {.args = {"install", "-y"},
                            .regularFile = true,
                            .files = 600,
                            .strace = {"-e", "inject=statx:signal=INT:when=300", "-e",
                                       "inject=unlinkat:delay_enter=3000"}});
  EXPECT_EQ(r.signal, SIGINT) << r.status;
  const size_t said = r.terminal.find("kuv: interrupted: undoing the install");
  ASSERT_NE(said, std::string::npos) << testing::PrintToString(r.terminal);
  const size_t counted = r.terminal.find("\rUndoing the install: 256 of ", said);
  EXPECT_NE(counted, std::string::npos) << testing::PrintToString(r.terminal.substr(said));
  EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K"));
  EXPECT_EQ(listRoot(dir / "kuv-root"),
            (std::vector<std::string>{"var/", "var/lib/", "var/lib/kuv/"}));
}

}  // namespace
}  // namespace kuvtest
