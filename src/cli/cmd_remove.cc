// The remove command.
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/system_root.h"

namespace kuv {

namespace {

constexpr std::string_view removeQuestion = "Do you wish to remove this package? [y\\N] ";

// The operand as typed is what is looked up and removed; the messages after
// the question name the package as its installed record does.
void removeOne(const std::string& operand, bool skipPrompt) {
  auto pkgInfo = installedRecord(operand);
  if (!pkgInfo) {
    printNotFound(operand);
    return;
  }
  printRecord(*pkgInfo);
  if (!skipPrompt && !askConfirmation(removeQuestion)) {
    printSkipping(pkgInfo->name);
    return;
  }
  ChangeLines lines;
  LockedChange change(lines, Interrupted::finishesRemoval);
  // Only the package the user confirmed is removed: one that another run
  // removed or replaced since its record was shown is not found. Both looks
  // read an entry without a record the user may read as a package not
  // found, and a failure of the system as an error, never "not installed".
  auto removed = change->remove(operand, &*pkgInfo);
  if (!removed) fatalError("Could not remove package", removed.error());
  if (*removed != RemovalOutcome::removed) {
    printNotFound(operand);
    return;
  }
  change.complete();
  print("Package (" + pkgInfo->name + ") was successfully removed!\n");
}

}  // namespace

void removeCommand(const CommandLine& line) {
  Flags flags = resolveFlags(line);
  auto operands = getOperands(line, flags);
  if (operands.empty()) {
    printLine("No packages were given");
    return;
  }
  requireRoot();
  bool skipPrompt = skipsPrompt(flags.words);
  for (const auto& operand : operands) removeOne(operand, skipPrompt);
}

}  // namespace kuv
