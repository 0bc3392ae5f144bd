#include "core/sys/sys_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace kuv::sys {

// Handlers that only note the signal; a system call it interrupts goes on.
void noteSignal(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

namespace {

constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> interruptNoted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What is said at the first interrupt and at a second one (sayOnInterrupt).
std::atomic<const char*> firstWords{nullptr};
std::atomic<const char*> againWords{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void say(const char* words) {
  if (words) (void)!::write(2, words, std::strlen(words));
}

void noteInterrupt(int sig) {
  int none = 0;
  if (interruptNoted.compare_exchange_strong(none, sig)) {
    say(firstWords.load());
    return;
  }
  const char* again = againWords.load();
  if (!again) return;
  say(again);
  // The default action, taken when the handler returns: the process ends
  // by this signal, whatever call it is in.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void catchInterrupts() {
  for (int sig : interruptSignals) noteSignal(sig, noteInterrupt);
}

int interruption() { return interruptNoted.load(); }

void sayOnInterrupt(const char* first, const char* again) {
  firstWords.store(first);
  againWords.store(again);
}

Result<void> checkInterruption() {
  int sig = interruption();
  if (sig == 0) return {};
  const char* name = ::sigabbrev_np(sig);
  return Error(std::string("interrupted by SIG") + (name ? name : std::to_string(sig).c_str()));
}

void stopCatchingInterrupts() {
  for (int sig : interruptSignals) ::signal(sig, SIG_DFL);
  if (int sig = interruption()) dieOfSignal(sig);
}

void dieOfSignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace kuv::sys
