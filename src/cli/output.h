// Standard output, unbuffered: every text is written when it is printed,
// also a question that ends without a line feed. Write failures are ignored
// (a change goes on: the output is not what it is for) unless the command
// has said that its output is its whole job.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace kuv {

void print(std::string_view text);
// From now on a failed write of standard output is fatal ("write standard
// output: REASON"); a reader gone (a broken pipe) ends the process quietly,
// as it ends any program that writes to one, by SIGPIPE.
void failOnOutputErrors();
// The text followed by one line feed, in a single write.
void printLine(std::string_view text);
// Whether the last byte written to standard output was a line feed (true
// before anything is written): a question leaves its row open, and a line
// drawn on the same terminal then has to start on a row of its own.
bool standardOutputEndsLine();
// Says that the row standard output left open has been closed by other
// means: a terminal echoes the line feed of an answer typed at it.
void noteRowClosed();

// The fatal report: the local date and time ("2026/12/20 06:25:41 "), the
// message, a line feed where the message does not end in one, all on
// standard error; then the process exits with status 1.
[[noreturn]] void fatal(std::string_view message);

// A refusal that is kuv's own, not a failed step: "kuv: LINE" on standard
// error, without the time, then exit status 1.
[[noreturn]] void refuse(std::string_view line);

// The fatal report of a failed step: "WHAT\nError: " and the error's
// message, then `ending` (the list's report has none of its own, so that an
// error ending in a line feed gets no second one).
[[noreturn]] void fatalError(std::string_view what, const Error& error,
                             std::string_view ending = "\n");

}  // namespace kuv
