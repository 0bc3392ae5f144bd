// The install command.
#include "cli/cli.h"
#include "cli/commands.h"

namespace kuv {

void installCommand() { (void)resolveFlags(); }

}  // namespace kuv
