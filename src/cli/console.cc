#include "cli/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/sys/sys_file.h"
#include "core/sys/sys_signal.h"

namespace kuv::sys {

void writeStandard(int fd, std::string_view text) { (void)writeStandardChecked(fd, text); }

Result<void> writeStandardChecked(int fd, std::string_view text) {
  Fd stream(fd);
  auto written = writeAll(stream, text, fd == 1 ? "standard output" : "standard error");
  stream.release();  // borrowed, not ours to close
  return written;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

uint64_t monotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int terminalWidth(int fd) {
  struct winsize ws;
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// Set by the handler, taken by terminalResized(): a lock-free atomic is
// safe to touch in a signal handler.
std::atomic<bool> resizeNoted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void noteResize(int) { resizeNoted.store(true); }

}  // namespace

void watchTerminalResizes() { noteSignal(SIGWINCH, noteResize); }

bool terminalResized() { return resizeNoted.exchange(false); }

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: those below it are open.
    // Opened for reading only, so that a write to a closed standard output
    // still fails (EBADF), as it would without this.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

}  // namespace kuv::sys
