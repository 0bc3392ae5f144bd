// The pending records of runs that are gone: each change undone (before
// its point of no return) or finished (after it), the record deleted last.
// Only the run's own names are deleted and only what an entry lists is
// removed; the table of what each record comes to is in
// docs/ARCHITECTURE.md.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/txn/install_root.h"
#include "core/txn/observer.h"

namespace kuv {

// Finishes or undoes what dead runs left below `root`; only under the
// change lock, where every record is a dead run's. No pending directory is
// no error; one that cannot be read is. A record that cannot be replayed
// stays, and the failure says so once the others are replayed.
Result<void> recoverDeadRuns(const InstallRoot& root, ChangeObserver* observer = nullptr);

// For a change without the lock (`why`): fine when no record of a stopped
// run lies below `root`; otherwise, or when that cannot be told, why the
// change must not go on (the stopped one would be finished over it).
Result<void> checkNothingStopped(const InstallRoot& root, const Error& why);

}  // namespace kuv
