// What a later run does with the pending records (journal.h) of runs that
// are gone: it finishes or undoes each change, and deletes the record.
//
// Undoing a change that had not reached its point of no return deletes
// the run's temporary files and directories (with all they hold) and its
// staged and parked entries: names of that run's process, and nothing
// else. Finishing one past it takes the old version's steps (only those of
// paths the old entry lists, and never one at a path where the new version
// is in place already), renames the staged directories and then the
// staged files onto their targets, puts the staged entry in place (told
// by its checksum, whatever names hold what), and deletes the parked
// entries. The record goes last, once all that is on disk.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/install_root.h"
#include "core/observer.h"

namespace kuv {

// Finishes or undoes what dead runs left below `root`. Only for a holder
// of the change lock (lock.h), under which every record belongs to a run
// that is gone. No pending directory is no error. A pending directory that
// cannot be read fails with that error; a record that cannot be replayed
// stays for a later run, and the failure says so (after the other records
// are replayed).
Result<void> recoverDeadRuns(const InstallRoot& root, ChangeObserver* observer = nullptr);

// For a change without the lock (`why` it could not be taken): fine when
// no record of a stopped run lies below `root`; otherwise, or when that
// cannot be found out, the reason that the change must not go on, since
// the stopped change would be finished over it later.
Result<void> checkNothingStopped(const InstallRoot& root, const Error& why);

}  // namespace kuv
