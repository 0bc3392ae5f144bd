// The process: its id, the processors it may use, its threads and limits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <thread>

#include "core/base/error.h"

namespace kuv::sys {

// This process's id.
long processId();
// Whether this process may run on more than one processor, so that a
// second thread can pay for itself.
bool hasSeveralProcessors();
// How many processors this process may run on (at least 1).
unsigned processorCount();
// A new thread running `body`, or "start a thread: REASON" when the system
// will not make one (a limit on processes or threads, a cgroup's pids
// limit, too little address space for its stack). Threads only ever make
// kuv faster, so callers go on with those that did start.
Result<std::thread> startThread(std::function<void()> body);

// How many files this process may have open at once (the soft
// RLIMIT_NOFILE; a very large number when there is no limit).
size_t openFileLimit();
// The process's file-creation mask (read without changing it for good; call
// it before starting threads).
mode_t currentUmask();

}  // namespace kuv::sys
