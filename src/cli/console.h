// The front end's own system calls: the standard descriptors the process
// inherited, the terminal, a clock that never jumps.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"

namespace kuv::sys {

// Writes all of `text` to standard output (1) or standard error (2), which
// the process inherited. Failures are ignored: there is nobody left to tell.
void writeStandard(int fd, std::string_view text);
// The same, reporting a failure ("write standard output: REASON").
Result<void> writeStandardChecked(int fd, std::string_view text);

// Opens /dev/null, for reading only, on each of descriptors 0, 1 and 2
// that is closed, so that no file the process opens later takes their
// place; writing to one still fails as to a closed descriptor. Best effort.
void openClosedStandardDescriptors();
// Makes writes to a pipe without readers fail with EPIPE instead of killing
// the process, so that a reader that went away cannot cut a change short.
void ignoreBrokenPipes();

// Whether `fd` is a terminal, and its width in columns (0 if unknown).
bool isTerminal(int fd);
int terminalWidth(int fd);
// From the first call on, a change of the terminal's size (SIGWINCH) is
// noted, nothing more: calls under way go on (SA_RESTART). terminalResized()
// says whether one came since it last asked.
void watchTerminalResizes();
bool terminalResized();

// Milliseconds of a clock that never jumps.
uint64_t monotonicMillis();

}  // namespace kuv::sys
