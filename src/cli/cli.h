// The command line: the command-word table, the flag grammar, the help text
// and the dispatch. One invocation runs one command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/lock.h"

namespace kuv {

// Keeps the process's argument vector for getArgs; called once by main.
void setArgs(int argc, char** argv);

// The arguments without the program name, each taken unchanged.
std::vector<std::string> getArgs();

// The kind of the command word: 1 version, 2 info, 3 list, 4 install,
// 5 remove, 6 cleanup; 0 for no argument or any other word.
int getCommandType();

struct Flags {
  std::vector<std::string> words;  // each without its one leading "-"
  int count = 0;
};

// The flags that follow the command word, up to the first argument that is
// empty or does not begin with "-". An argument whose flag word the command
// does not accept ends the process with "Invalid flag ARG".
Flags resolveFlags();

// The arguments after the flags.
std::vector<std::string> getOperands(const Flags& flags);

// Classifies the command word and runs the command to its end.
void resolveCommand();

// Takes the change lock below `rootDir` for one change, saying once on
// standard error when that means a long wait.
ChangeLock lockForChange();

}  // namespace kuv
