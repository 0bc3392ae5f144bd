// The confirmation asked before each change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuv {

// Whether the flag words hold "y", which skips every question.
bool skipsPrompt(const std::vector<std::string>& flagWords);

// Prints `question` as it is and reads one answer line from standard input;
// true for "y" or "yes" in any case, with white space around it. End of
// input or a read error is a refusal. Each question reads exactly the next
// line: nothing that follows the answer is lost.
bool askConfirmation(std::string_view question);

// "Skipping package (NAME)...".
void printSkipping(std::string_view name);

}  // namespace kuv
