/*
 * Prints package records and one-line notices, with the opening half of a record block kept apart
 * so that consecutive records share one separator.
 */
#include "cli/display.h"

#include "cli/output.h"
#include "cli/system_root.h"

namespace kuv {

namespace {

void printOpening(const packageInfo& info) {
  std::string block(separator);
  block.push_back('\n');
  block.append(createInfoFile(info));
  print(block);
}

}  // namespace

void printRecord(const packageInfo& info) {
  printOpening(info);
  printLine(separator);
}

void printRecords(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    auto info = installedRecord(names[i]);
    if (!info) {
      printNotFound(names[i]);
      continue;
    }
    printOpening(*info);
    // Tied to the last name, not the last record found: if the second of two names is missing, its
    // not-found line ends the output.
    if (i + 1 == names.size()) printLine(separator);
  }
}

void printNotFound(std::string_view name) {
  print("Package (" + std::string(name) + ") could not be found\n");
}

void printRemoving(std::string_view path) {
  std::string line = "Removing: ";
  line.append(path).push_back('\n');
  print(line);
}

}  // namespace kuv
