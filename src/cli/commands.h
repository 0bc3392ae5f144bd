// The commands that the dispatch runs. Each begins with resolveFlags and
// ends the process only through a fatal report.
#pragma once

namespace kuv {

// Read once by the dispatch (cli.h).
struct CommandLine;

void versionCommand(const CommandLine& line);
void infoCommand(const CommandLine& line);
void listCommand(const CommandLine& line);
void installCommand(const CommandLine& line);
void removeCommand(const CommandLine& line);

}  // namespace kuv
