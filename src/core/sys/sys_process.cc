/*
 * Answers questions about the running process and starts its threads; where a processor or limit
 * query fails, a usable default is returned instead of an error.
 */
#include "core/sys/sys_process.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/sys/sys_fd.h"

namespace kuv::sys {

long processId() { return static_cast<long>(::getpid()); }

bool hasSeveralProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

unsigned processorCount() {
  cpu_set_t set;
  // One processor on failure, in step with hasSeveralProcessors, which then says false.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Result<std::thread> startThread(std::function<void()> body) {
  // std::thread reports a failed pthread_create by throwing; nothing else
  // in kuv expects that.
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return systemError("start", "a thread", e.code().value());
  }
}

mode_t currentUmask() {
  // umask can only be read by setting it, so the mask is briefly 0; a file another thread created
  // meanwhile would get unmasked permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

size_t openFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace kuv::sys
