#include "cli/output.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli/console.h"
#include "core/sys/sys_signal.h"

namespace kuv {

namespace {

bool outputEndsLine = true;
bool outputRequired = false;

void write(std::string_view text) {
  auto written = sys::writeStandardChecked(1, text);
  if (written || !outputRequired) return;
  if (written.error().sysErrno() == EPIPE) sys::dieOfSignal(SIGPIPE);
  fatal(written.error().message());
}

}  // namespace

void failOnOutputErrors() { outputRequired = true; }

void print(std::string_view text) {
  write(text);
  // Empty text leaves the row as it was, so the earlier state stands.
  if (!text.empty()) outputEndsLine = text.back() == '\n';
}

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write(line);
  outputEndsLine = true;
}

bool standardOutputEndsLine() { return outputEndsLine; }

void noteRowClosed() { outputEndsLine = true; }

void fatal(std::string_view message) {
  // One report, whichever thread comes first: another that fails meanwhile
  // (short of memory on a worker as on the main thread) waits for the
  // process to end, and one that fails again while the first ends it (a
  // destructor at exit) ends it at once.
  static std::atomic<bool> reported{false};
  static thread_local bool reporting = false;
  if (reported.exchange(true)) {
    if (reporting) std::_Exit(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  reporting = true;
  // Nothing here allocates: the report may be for a failed allocation, made
  // from the terminate handler, where a second failure would abort.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char line[4096];
  const size_t stampSize = std::strlen(stamp);
  const bool endsLine = message.ends_with('\n');
  if (stampSize + message.size() + 1 <= sizeof line) {
    std::memcpy(line, stamp, stampSize);
    std::memcpy(line + stampSize, message.data(), message.size());
    size_t n = stampSize + message.size();
    if (!endsLine) line[n++] = '\n';
    sys::writeStandard(2, std::string_view(line, n));
  } else {
    sys::writeStandard(2, stamp);
    sys::writeStandard(2, message);
    if (!endsLine) sys::writeStandard(2, "\n");
  }
  std::exit(1);
}

void refuse(std::string_view line) {
  std::string text = "kuv: ";
  text.append(line).push_back('\n');
  sys::writeStandard(2, text);
  std::exit(1);
}

void fatalError(std::string_view what, const Error& error, std::string_view ending) {
  std::string message(what);
  message.append("\nError: ").append(error.message()).append(ending);
  fatal(message);
}

}  // namespace kuv
