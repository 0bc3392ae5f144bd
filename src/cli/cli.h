// The command line: the command-word table, the flag grammar, the help text
// and the dispatch. One invocation runs one command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/txn/change.h"

namespace kuv {

// The arguments of argument vector `argv` without the program name, each
// taken unchanged.
std::vector<std::string> getArgs(int argc, char** argv);

// The kind of a command word; `none` for no argument or any other word.
// The numbers are those the kinds are documented by.
enum class CommandKind { none = 0, version, info, list, install, remove, cleanup };
CommandKind getCommandType(const std::vector<std::string>& args);

// The command line, read once: the arguments and the kind of their first.
struct CommandLine {
  std::vector<std::string> args;
  CommandKind kind = CommandKind::none;
};

struct Flags {
  std::vector<std::string> words;  // each without its one leading "-"
  int count = 0;
};

// The flags that follow the command word, up to the first argument that is
// empty or does not begin with "-". An argument whose flag word the command
// does not accept ends the process with "Invalid flag ARG".
Flags resolveFlags(const CommandLine& line);

// The arguments after the flags.
std::vector<std::string> getOperands(const CommandLine& line, const Flags& flags);

// Reads the command line of argument vector `argv`, classifies the command
// word and runs the command to its end.
void resolveCommand(int argc, char** argv);

// What every change shows: on standard error, a long wait for the lock
// (said once), the runs it finishes or undoes, a lock that cannot be
// taken and a replay that failed; on standard output, each "Removing: "
// line.
class ChangeLines : public ChangeObserver {
 public:
  void onWaiting(const std::string& lockFile, std::string_view holder) override;
  void onRecovering(std::string_view pid, bool finished) override;
  void onUnlocked(const Error& why) override;
  void onRemoving(std::string_view path) override;
};

// What an interrupt meets: an install that undoes what it staged, one past
// its point of no return that finishes, or a removal, which always
// finishes.
enum class Interrupted { undoesInstall, finishesInstall, finishesRemoval };

// Says on standard error, at once, what the first interrupt does to the
// change, and that a second one stops it at once, leaving the rest to the
// next change; the second says so as it stops.
void sayOnInterrupt(Interrupted what);

// One change under way below `rootDir` (change.h), told to `lines`: the
// change lock held, and SIGINT, SIGTERM and SIGHUP only noted for as long
// as it is, so that an install can stop where it checks (before its point
// of no return) and undo what it staged, and what is past that point is
// finished; a first interrupt is answered at once (sayOnInterrupt), a
// second ends the process at once. When the change ends, the signals'
// default actions come back, and one noted meanwhile ends the process by
// that signal, so that a shell loop around kuv stops too; after a change
// marked complete() it first says that the change was complete.
class LockedChange {
 public:
  LockedChange(ChangeLines& lines, Interrupted what);
  ~LockedChange();
  LockedChange(const LockedChange&) = delete;
  LockedChange& operator=(const LockedChange&) = delete;

  Change* operator->() { return &change_; }
  // The change is done (its success line comes next): an interrupt from
  // now on is told as one that came too late.
  void complete();

 private:
  Change change_;
  bool completeBeforeInterrupt_ = false;
};

// Where a change has stopped for a signal noted: ends the process by it.
// Does nothing otherwise.
void endIfInterrupted();

}  // namespace kuv
