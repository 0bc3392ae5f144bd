// The names of kuv's own state below the root; every path of its
// bookkeeping is made from them.
//
//   var/lib/kuv/                      stateDir
//   var/lib/kuv/lock                  lockFile: flock'ed for each change,
//                                     never deleted; holds the PID of the
//                                     run that took it last
//   var/lib/kuv/installed/            dataDir: the database (database.h)
//   var/lib/kuv/pending/              pendingDir: records of runs that have
//                                     not committed (journal.h)
//   var/lib/kuv/pending/PID           the record of run PID
//   var/lib/kuv/pending/PID.entry     stagingName: the entry run PID writes
//   var/lib/kuv/pending/PID.removed   parkingName: an entry run PID deletes
//   DIR/.kuv-PID-N.new\n              tempName: file or directory N that run
//                                     PID stages in DIR
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kuv::layout {

inline constexpr std::string_view stateDir = "var/lib/kuv";
// Below stateDir.
inline constexpr std::string_view dataName = "installed";
inline constexpr std::string_view pendingName = "pending";
inline constexpr std::string_view lockName = "lock";

// The names that run `pid` gives, in pendingDir, to the entry it stages and
// to the entry it parks there for deletion.
std::string stagingName(long pid);
std::string parkingName(long pid);

// `name` in pendingDir, relative to the install directory (as pending
// records name paths).
std::string inPending(std::string_view name);

}  // namespace kuv::layout

namespace kuv {

// Temporary files and directories of run PID are named ".kuv-PID-N.new\n".
// The line feed, which no member name may hold, means that they can never
// clash with a package's own files.
std::string tempPrefix(std::string_view pid);  // ".kuv-PID-"
std::string tempName(std::string_view prefix, uint32_t number);
bool isTempName(std::string_view name, std::string_view prefix);

// The directories and the lock file below `installDir`.
std::string stateDirOf(std::string_view installDir);
std::string dataDirOf(std::string_view installDir);
std::string pendingDirOf(std::string_view installDir);
std::string lockFileOf(std::string_view installDir);

}  // namespace kuv
