/*
 * Picks the command named by the first argument from a table and runs it, and holds what install
 * and remove share: the messages of a change and its handling of interrupts. The command run gets
 * the whole argument list back and must resolve its flags before its operands, because the flag
 * count tells where the operands begin. A LockedChange spans one change: signals are caught after
 * its Change is built, complete() marks success, and the destructor gives the signals back.
 */
#include "cli/cli.h"

#include <array>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/system_root.h"
#include "core/sys/sys_signal.h"
#include "core/txn/version.h"

namespace kuv {

namespace {

struct Command {
  std::string_view word;
  CommandKind kind;
  std::string_view acceptedFlag;         // empty: accepts none
  void (*run)(const CommandLine& line);  // null: the help text
};

// The command words. No word (and cleanup, which has nothing to work on)
// lead to the help text.
constexpr std::array<Command, 6> commands = {{
    {"version", CommandKind::version, "", versionCommand},
    {"info", CommandKind::info, "", infoCommand},
    {"list", CommandKind::list, "e", listCommand},
    {"install", CommandKind::install, "y", installCommand},
    {"remove", CommandKind::remove, "y", removeCommand},
    {"cleanup", CommandKind::cleanup, "", nullptr},
}};

// Null for CommandKind::none, which has no row in the table, so callers must test the result.
const Command* findCommand(CommandKind kind) {
  for (const auto& c : commands)
    if (c.kind == kind) return &c;
  return nullptr;
}

constexpr std::string_view helpText =
    "------Help------\n"
    "kuv version | shows information on the installed version of kuv\n"
    "kuv info | shows information on an installed package\n"
    "kuv list [-e] | lists all installed packages. -e lists only explicitly "
    "installed packages\n"
    "kuv install [-y] <files...> | installs the following files. -y skips the "
    "confirmation prompt\n"
    "kuv remove [-y] <packages...> | removes the following packages. -y skips "
    "the confirmation prompt\n"
    "kuv cleanup | removes all unneeded dependencies\n"
    "----------------\n";

}  // namespace

std::vector<std::string> getArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// Only a whole-word match in first place counts: "kuv -y install" yields none and so leads to the
// help text.
CommandKind getCommandType(const std::vector<std::string>& args) {
  if (args.empty()) return CommandKind::none;
  for (const auto& c : commands)
    if (args[0] == c.word) return c.kind;
  return CommandKind::none;
}

Flags resolveFlags(const CommandLine& line) {
  const auto& args = line.args;
  const Command* command = findCommand(line.kind);
  std::string_view accepted = command ? command->acceptedFlag : "";
  Flags flags;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Flags end at the first operand: in "install a -y" the "-y" is taken as a second file.
    if (arg.empty() || arg[0] != '-') break;
    std::string word = arg.substr(1);
    // The test for an empty `accepted` is needed for a lone "-": its word is "", which would equal
    // the empty accepted flag and pass. A repeated flag is allowed and counted each time, which
    // getOperands relies on.
    if (accepted.empty() || word != accepted) fatal("Invalid flag " + arg);
    flags.words.push_back(std::move(word));
  }
  flags.count = static_cast<int>(flags.words.size());
  return flags;
}

std::vector<std::string> getOperands(const CommandLine& line, const Flags& flags) {
  const auto& args = line.args;
  // The 1 stands for the command word: for install, -y, a, b the count is 1, so operands start at
  // index 2 and are a and b.
  size_t first = static_cast<size_t>(flags.count) + 1;
  if (first >= args.size()) return {};
  return std::vector<std::string>(args.begin() + static_cast<long>(first), args.end());
}

void resolveCommand(int argc, char** argv) {
  CommandLine line{getArgs(argc, argv)};
  line.kind = getCommandType(line.args);
  const Command* command = findCommand(line.kind);
  // Two cases fall through to the help text: no row at all, and the cleanup row with its null
  // function.
  if (command && command->run) {
    command->run(line);
    return;
  }
  failOnOutputErrors();
  print(helpText);
}

void ChangeLines::onWaiting(const std::string& lockFile, std::string_view holder) {
  std::string line = "Waiting for the lock " + lockFile + ", held by ";
  line.append(holder.empty() ? "another process" : "process " + std::string(holder));
  line.push_back('\n');
  sys::writeStandard(2, line);
}

void ChangeLines::onRecovering(std::string_view pid, bool finished) {
  sys::writeStandard(2, std::string("kuv: ") + (finished ? "finishing" : "undoing") +
                            " the change of process " + std::string(pid) + ", which was stopped\n");
}

void ChangeLines::onUnlocked(const Error& why) {
  sys::writeStandard(2, "kuv: going on without the change lock, which cannot be taken (" +
                            why.message() + "); nothing left by other runs is cleaned up\n");
}

void ChangeLines::onRemoving(std::string_view path) { printRemoving(path); }

void sayOnInterrupt(Interrupted what) {
  // Written by the signal handler, so made once and kept; on a terminal
  // the progress line's row is wiped first.
  static const std::array<std::string, 6> words = [] {
    const std::string wipe = sys::isTerminal(2) ? "\r\x1b[K" : "";
    const std::string again =
        "; interrupt again to stop at once and leave the rest to the next install or remove\n";
    const std::string stopped = "kuv: stopped at once: the next install or remove ";
    return std::array<std::string, 6>{
        wipe + "kuv: interrupted: undoing the install" + again,
        wipe + stopped + "undoes the rest of this install\n",
        wipe + "kuv: interrupted: finishing the install, which can no longer be undone" + again,
        wipe + stopped + "finishes this install\n",
        wipe + "kuv: interrupted: finishing the removal, which cannot be undone" + again,
        wipe + stopped + "finishes this removal\n",
    };
  }();
  // Each value of `what` owns two neighbouring texts, for the first and the second interrupt:
  // finishesInstall is 1 and takes entries 2 and 3. The enum's order and the array's must
  // therefore stay in step.
  const size_t at = 2 * static_cast<size_t>(what);
  sys::sayOnInterrupt(words[at].c_str(), words[at + 1].c_str());
}

LockedChange::LockedChange(ChangeLines& lines, Interrupted what) : change_(systemRoot(), &lines) {
  sys::catchInterrupts();
  sayOnInterrupt(what);
}

// The messages are withdrawn before the signal is sampled. In the other order, an interrupt
// between the two steps could be announced as undoing the install and then reported as arriving
// after completion.
void LockedChange::complete() {
  sys::sayOnInterrupt(nullptr, nullptr);
  completeBeforeInterrupt_ = sys::interruption() == 0;
}

LockedChange::~LockedChange() {
  // One that came before was answered when it came.
  if (completeBeforeInterrupt_ && sys::interruption())
    sys::writeStandard(2, "kuv: the change was complete when the interrupt came\n");
  // Comes last because a noted signal ends the process here, so the line above must already be
  // written. With several operands, this is also what stops the run between two packages.
  sys::stopCatchingInterrupts();
}

void endIfInterrupted() {
  if (int sig = sys::interruption()) sys::dieOfSignal(sig);
}

// The flags are resolved only for their check: version accepts none, so any flag is fatal before
// anything is printed.
void versionCommand(const CommandLine& line) {
  (void)resolveFlags(line);
  failOnOutputErrors();
  print(std::string("Tolvin Package Manager (KUV)\nVersion: ") + kuvVer + "\n");
}

}  // namespace kuv
