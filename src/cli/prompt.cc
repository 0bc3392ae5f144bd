#include "cli/prompt.h"

#include <cstring>
#include <string>

#include "cli/console.h"
#include "cli/output.h"
#include "core/base/text.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"

namespace kuv {

namespace {

// The one reader of standard input for the whole process. It reads in
// blocks, so a pipe or a file hands it more than one line at a time; what
// follows the answer's line feed stays here for the next question instead of
// being dropped, and each question reads exactly the next line.
struct StdinReader {
  char buf[4096];
  size_t start = 0;
  size_t end = 0;
};

StdinReader stdinReader;

// Reads up to and including the next line feed, of any length. End of input
// or a read error before a line feed ends the line where it stands; neither
// is remembered, so a later question tries standard input again.
std::string readAnswerLine() {
  StdinReader& r = stdinReader;
  std::string line;
  for (;;) {
    const char* begin = r.buf + r.start;
    size_t held = r.end - r.start;
    if (const void* feed = std::memchr(begin, '\n', held)) {
      size_t take = static_cast<size_t>(static_cast<const char*>(feed) - begin) + 1;
      line.append(begin, take);
      r.start += take;
      return line;
    }
    line.append(begin, held);
    r.start = r.end = 0;
    sys::Fd in(0);
    auto got = sys::read(in, r.buf, sizeof r.buf, "standard input");
    in.release();  // borrowed, not ours to close
    if (!got || *got == 0) return line;
    r.end = *got;
  }
}

// Only the ASCII letters Y, E and S lower-case to y, e and s, so ASCII
// lower-casing decides "y" and "yes" exactly as full Unicode lower-casing
// would; every other character leaves the answer a refusal either way.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool skipsPrompt(const std::vector<std::string>& flagWords) {
  for (const auto& word : flagWords)
    if (word == "y") return true;
  return false;
}

bool askConfirmation(std::string_view question) {
  print(question);
  std::string line = readAnswerLine();
  if (line.ends_with('\n') && sys::isTerminal(0)) noteRowClosed();
  std::string answer = asciiLower(trimWhiteSpace(line));
  return answer == "y" || answer == "yes";
}

void printSkipping(std::string_view name) {
  print("Skipping package (" + std::string(name) + ")...\n");
}

}  // namespace kuv
