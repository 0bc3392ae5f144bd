// A kuv run that a test talks to while it runs: standard input, output and
// error are pipes, so that a test can wait for a line (a question, a
// message) before it acts, instead of guessing how long the run takes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace kuvtest {

struct LiveOptions {
  std::string cwd;
  bool unprivileged = false;  // uid/gid 65534 when the suite runs as root
  uint64_t addressSpace = 0;  // RLIMIT_AS in bytes; 0 leaves it
  bool closedStdout = false;  // start with descriptor 1 closed
};

class LiveRun {
 public:
  LiveRun(const std::vector<std::string>& kuvArguments, const LiveOptions& opts);
  ~LiveRun();  // a run still going is killed and reaped
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  pid_t pid() const { return pid_; }
  // Reads until standard output (or error) holds `text`; false when the run
  // ended first, or nothing came for a minute (a hung run, not a slow one).
  bool waitForOut(const std::string& text) { return waitFor(out_, text); }
  bool waitForErr(const std::string& text) { return waitFor(err_, text); }
  void send(const std::string& text);
  // Closes standard input and waits for the end; all output read.
  RunResult finish();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
  };
  bool waitFor(Stream& s, const std::string& text);
  // Reads what is ready on either stream, waiting at most `millis`; false
  // when both are at their end or nothing came in time.
  bool pump(int millis);

  pid_t pid_ = -1;
  int in_ = -1;
  Stream out_, err_;
};

}  // namespace kuvtest
