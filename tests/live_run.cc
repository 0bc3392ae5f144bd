/*
 * Runs kuv as a child process with its standard streams on pipes and gathers its output while the
 * test acts on it. The constructor forks and execs, waitFor and finish both read through pump, and
 * pump appends to the two stream buffers, setting a stream's descriptor to -1 at its end. Once
 * finish has reaped the child it sets pid_ to -1, so the destructor kills and reaps only a run
 * that was never finished.
 */
#include "live_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kuvtest {

namespace {

void failHere(const char* what) {
  perror(what);
  std::abort();
}

}  // namespace

LiveRun::LiveRun(const std::vector<std::string>& kuvArguments, const LiveOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 0 to 2 stay
  // open. Otherwise kuv would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    failHere("pipe");
  std::vector<std::string> args = kuvArgs(kuvArguments);
  pid_ = fork();
  if (pid_ < 0) failHere("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (opts.closedStdout) ::close(1);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.unprivileged && geteuid() == 0) {
      // The user ID goes last, since after setuid the process may no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
    }
    if (opts.addressSpace != 0) {
      struct rlimit limit = {opts.addressSpace, opts.addressSpace};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
}

LiveRun::~LiveRun() {
  for (int fd : {in_, out_.fd, err_.fd})
    if (fd >= 0) ::close(fd);
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void LiveRun::send(const std::string& text) {
  if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "could not send " << text;
}

bool LiveRun::pump(int millis) {
  struct pollfd fds[2];
  Stream* streams[2];
  int n = 0;
  for (Stream* s : {&out_, &err_}) {
    if (s->fd < 0) continue;
    fds[n] = {s->fd, POLLIN, 0};
    streams[n++] = s;
  }
  if (n == 0) return false;
  int ready = ::poll(fds, static_cast<nfds_t>(n), millis);
  // An interrupted poll counts as progress, so the caller's loop simply calls again.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  for (int i = 0; i < n; ++i) {
    // A hang-up without data also sets revents; the read then returns 0 and the stream is closed
    // below.
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      streams[i]->text.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(streams[i]->fd);
      streams[i]->fd = -1;
    }
  }
  return true;
}

bool LiveRun::waitFor(Stream& s, const std::string& text) {
  // Text gathered by earlier calls is searched too, so a match may need no read at all.
  while (s.text.find(text) == std::string::npos)
    if (!pump(60000)) return false;
  return true;
}

RunResult LiveRun::finish() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  while (pump(60000)) {
  }
  RunResult r;
  r.out = out_.text;
  r.err = err_.text;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A death by signal is reported as a shell would: SIGINT, which is 2, gives 130.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

}  // namespace kuvtest
