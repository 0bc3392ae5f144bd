// How records are shown: a block of an opening separator, the record's four
// lines and a closing separator line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/format/record.h"

namespace kuv {

inline constexpr std::string_view separator = "----------------";

// The single form: opening separator, record, closing separator line.
void printRecord(const packageInfo& info);

// The run form over `names`: each found record with its opening separator,
// the not-found line for each name without a record, and the closing
// separator line only right after the last name's record when it was found.
void printRecords(const std::vector<std::string>& names);

// "Package (NAME) could not be found".
void printNotFound(std::string_view name);

// "Removing: PATH", for a path a removal deletes: printed at once, so that
// the line of a path whose removal fails is out before the fatal report.
void printRemoving(std::string_view path);

}  // namespace kuv
