// Running kuv under strace, for tests that watch or fail its system calls.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace kuvtest {

// Whether strace can run a process here.
inline bool straceWorks() {
  static const bool works = [] {
    return runProgram({"strace", "-qq", "-o", "/dev/null", "true"}, {}).status == 0;
  }();
  return works;
}

// The argument vector that runs `program` (after any wrapper in it) under
// strace with `options`, following threads. A sanitized build's leak
// checker cannot work under a tracer, nor its runtime come after a
// preloaded library, so both are told.
inline std::vector<std::string> underStrace(const std::vector<std::string>& options,
                                            const std::vector<std::string>& program) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> args = {"env",
                                   std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                       ":detect_leaks=0:verify_asan_link_order=0",
                                   "strace", "-f", "-qq"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

// The argument vector that runs the kuv test binary with `args` under
// strace, making `calls` (a comma-separated list) fail as `inject` says
// ("error=EIO", "signal=KILL") at the call numbered `when` ("3", or "3+"
// for the third and every one after it).
inline std::vector<std::string> injecting(const std::string& calls, const std::string& inject,
                                          const std::string& when,
                                          const std::vector<std::string>& args) {
  return underStrace({"-o", "/dev/null", "-e", "trace=" + calls, "-e",
                      "inject=" + calls + ":" + inject + ":when=" + when},
                     kuvArgs(args));
}

}  // namespace kuvtest
