// The remove command.
#include "cli/cli.h"
#include "cli/commands.h"

namespace kuv {

void removeCommand() { (void)resolveFlags(); }

}  // namespace kuv
