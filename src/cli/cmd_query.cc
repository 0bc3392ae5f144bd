// The read-only commands: info and list. Their output is their job: one
// that cannot be written is a failure.
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/display.h"
#include "cli/output.h"
#include "cli/system_root.h"

namespace kuv {

void infoCommand(const CommandLine& line) {
  auto operands = getOperands(line, resolveFlags(line));
  failOnOutputErrors();
  if (operands.empty()) {
    printLine("No packages were given");
    return;
  }
  requireRoot();
  printRecords(operands);
}

void listCommand(const CommandLine& line) {
  (void)resolveFlags(line);  // -e is accepted but has nothing to select on
  failOnOutputErrors();
  requireRoot();
  auto names = getInstalledPackages();
  if (!names) fatalError("Could not get installed packages", names.error(), "");
  if (names->empty()) {
    printLine("No packages have been installed");
    return;
  }
  printRecords(*names);
}

}  // namespace kuv
