// Bookkeeping that keeps a killed or concurrent kuv from leaving a
// half-changed system.
//
// Each run that changes something keeps a pending record in pendingDir
// (layout.h) of what it is doing.
//
// A pending record is a sequence of entries, each a kind byte
// (JournalKind), a text (most often a path relative to the install
// directory) and a NUL byte. Entries are on disk before the thing they
// name can exist: a new directory too is made under a temporary name, with
// all that goes below it, so that a run stopped at any moment, by a power
// cut too, leaves nothing that a record does not name.
//
// A change has one point of no return, the entry `pointOfNoReturn`,
// synced after everything before it is on disk. Before it nothing visible
// has changed, and a later run undoes the change: it deletes the run's
// temporary files and directories (with all they hold) and the staged
// entry. After it the record names everything needed to finish the
// change, each step idempotent, and a later run rolls it forward: the
// staged directories and then the staged files are renamed onto their
// targets, the staged entry put in
// place (told by its device and inode, whatever names hold what), the old
// version's steps taken (only those of paths its entry lists), the parked
// entries deleted. The record goes last.
//
// What a later run trusts: it deletes and renames only kuv's own names
// (the record, stagingName and parkingName of its process, temporary
// names of its process), and removes only single files and empty
// directories that an entry in the database lists.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/install_root.h"
#include "core/layout.h"
#include "core/sys.h"

namespace kuv {

// Temporary files of run PID are named ".kuv-PID-N.new\n". The line feed,
// which no member name may hold, means that they can never clash with a
// package's own files.
std::string tempPrefix(std::string_view pid);  // ".kuv-PID-"
std::string tempName(std::string_view prefix, uint32_t number);
bool isTempName(std::string_view name, std::string_view prefix);

// What a record entry names. The values are the bytes on disk.
enum class JournalKind : char {
  tempDir = 'F',  // a directory that holds temporary files of the run
  // A directory made under its own name, as older runs did: removed again
  // when empty.
  madeDir = 'd',
  stagedEntry = 'e',  // a staged database entry: removed with what it holds
  // The same staged entry once the commit has begun, as older runs wrote
  // it: when it is gone, it went into the database, and the run's
  // directories stay.
  committing = 'c',
  // What a change is finished with, recorded before its point of no
  // return: the package whose entry it changes, the staged entry's device
  // and inode ("DEV:INO"), each staged file ("N REL": temporary number N,
  // the target REL, in the order they are renamed), and the steps that
  // remove what only the old version had (removal.h's RemovalStep::Act).
  packageName = 'n',
  stagedIdentity = 'i',
  stagedFile = 'm',
  removeFile = 'u',
  removeDir = 'x',
  removeDirOrLink = 'l',
  // A directory staged under a temporary name ("N REL"), new or where the
  // old version has a file: removed with all it holds when the change is
  // undone, renamed onto REL after the old version's steps when it is
  // finished.
  stagedDir = 'D',
  // The point of no return.
  pointOfNoReturn = 'C',
};

class Journal {
 public:
  // Paths resolve inside `root`, which must outlive the journal.
  explicit Journal(const InstallRoot& root) : root_(&root) {}
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  // Records `text` (for most kinds a path relative to the install
  // directory) with `kind`. The record file is made on first use; what is
  // added reaches it at the latest with flush() or sync().
  Result<void> add(JournalKind kind, std::string_view text);
  // Writes what was added to the record file, not waiting for the disk.
  // Each entry is written as it is added, unless a batch is asked for:
  // then only by flush() or sync() (or once much is waiting).
  Result<void> flush();
  void batch(bool on) { batching_ = on; }
  // Puts what was added on disk (when anything was added since the last
  // time), so that it survives a power cut: due before anything that a
  // new entry names comes into being.
  Result<void> sync();
  bool synced() const { return !dirty_; }
  // The pending directory, open once anything was added.
  const sys::Fd& pendingDir() const { return pending_; }
  // Deletes the record: everything it named is committed or removed.
  void discard();

 private:
  const InstallRoot* root_;
  sys::Fd pending_;
  std::string recordName_;
  std::string recordPath_;
  sys::Fd record_;
  std::string unwritten_;  // added, not yet written
  bool batching_ = false;
  bool dirty_ = false;
};

// Told of each dead run whose record is replayed: `finished` when its
// change is rolled forward, otherwise undone.
class RecoveryObserver {
 public:
  virtual ~RecoveryObserver() = default;
  virtual void onRecovering(std::string_view pid, bool finished) = 0;
};

// Finishes or undoes what dead runs left behind: every pending record
// below `installDir` is replayed and deleted, each path it names resolved
// inside `installDir`. Only for a holder of the change lock (lock.h),
// under which every record belongs to a run that is gone. A missing
// pending directory is no error; a record that cannot be replayed stays
// for a later run, and its error is returned after the others.
Result<void> undoDeadRuns(const std::string& installDir, RecoveryObserver* observer = nullptr);

}  // namespace kuv
