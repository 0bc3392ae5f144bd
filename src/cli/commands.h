// The commands that the dispatch runs. Each begins with resolveFlags and
// ends the process only through a fatal report.
#pragma once

namespace kuv {

void versionCommand();
void infoCommand();
void listCommand();
void installCommand();
void removeCommand();

}  // namespace kuv
