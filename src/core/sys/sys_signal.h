// Interrupts: noted by the front end's handlers, asked after by the core at
// the points where a change may stop and undo what it did.
#pragma once

#include "core/base/error.h"

namespace kuv::sys {

// Makes `handler` the action for `sig`; a system call it interrupts goes on
// (SA_RESTART).
void noteSignal(int sig, void (*handler)(int));

// From the call on, SIGINT, SIGTERM and SIGHUP are only noted, nothing
// more (calls under way go on: SA_RESTART), so that a change can stop at a
// point of its own choosing and undo what it did. interruption() gives the
// signal noted first, or 0; checkInterruption() the same as an error
// ("interrupted by SIGINT"). stopCatchingInterrupts() restores the default
// actions and, where one was noted meanwhile, ends the process by it.
void catchInterrupts();
int interruption();
Result<void> checkInterruption();
void stopCatchingInterrupts();
// While interrupts are caught: `first` (when not null) is written to
// standard error at once when the first one is noted; at any later one
// `again` is, and the process then ends by that signal at once, leaving
// what it was doing as a kill would (for the next run to finish or undo).
// Null `again` keeps later interrupts only noted. Both texts must outlive
// the catching; they may be changed at any time.
void sayOnInterrupt(const char* first, const char* again);
// Ends the process by `sig` as if nothing had caught it, so that the
// parent (a shell loop, say) sees how it ended.
[[noreturn]] void dieOfSignal(int sig);

}  // namespace kuv::sys
