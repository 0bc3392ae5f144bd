// Bookkeeping that keeps a killed or concurrent kuv from leaving a
// half-changed system: the pending record of a run, and its format.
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
// has changed, and a later run undoes the change; after it the record
// names everything needed to finish the change, each step idempotent, and
// a later run rolls it forward (recovery.h).
//
// Nothing in a record names a device or an inode: a file system may come
// back under other numbers after a restart. What a run made is told by
// its names (those of its process) and by what it wrote (the staged
// entry's checksum).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/install_root.h"
#include "core/layout.h"
#include "core/sys_fd.h"

namespace kuv {

// What a removal step does to a listed path (removal.h's RemovalStep).
enum class RemovalAct {
  none,       // told only: the path stays (an upgrade keeps it)
  file,       // unlinked: anything but a directory
  dir,        // removed when it is an empty directory
  dirOrLink,  // as dir, or unlinked when it is not a directory
};

// What a record entry names. The values are the bytes on disk, and only
// the journal turns one into the other.
enum class JournalKind : char {
  tempDir = 'F',  // a directory that holds temporary files of the run
  // A directory made under its own name, as older runs did: no run removes
  // it again, for nothing proves that the run made it.
  madeDir = 'd',
  stagedEntry = 'e',  // a staged database entry: removed with what it holds
  // The same staged entry once the commit has begun, as older runs wrote
  // it.
  committing = 'c',
  // What a change is finished with, recorded before its point of no
  // return: the package whose entry it changes, the staged entry's
  // checksum (entryChecksum), each staged file ("N REL": temporary number
  // N, the target REL, in the order they are renamed), and the steps that
  // remove what only the old version had.
  packageName = 'n',
  // The staged entry by device and inode ("DEV:INO"), as older runs wrote
  // it: never trusted, since the numbers need not survive a restart.
  stagedIdentity = 'i',
  entryChecksum = 'h',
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

  // Each adds one entry (paths relative to the install directory). The
  // record file is made on first use; what is added reaches it at the
  // latest with flush() or sync().
  Result<void> addTempDir(std::string_view rel);
  Result<void> addStagedEntry(std::string_view rel);
  Result<void> addPackage(std::string_view name);
  Result<void> addEntryChecksum(std::string_view checksum);
  Result<void> addStagedFile(uint32_t number, std::string_view rel);
  Result<void> addStagedDir(uint32_t number, std::string_view rel);
  // Nothing for a step that deletes nothing.
  Result<void> addRemovalStep(RemovalAct act, std::string_view listed);
  Result<void> addPointOfNoReturn(std::string_view text);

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
  Result<void> add(JournalKind kind, std::string_view text);

  const InstallRoot* root_;
  sys::Fd pending_;
  std::string recordName_;
  std::string recordPath_;
  sys::Fd record_;
  std::string unwritten_;  // added, not yet written
  bool batching_ = false;
  bool dirty_ = false;
};

// One entry of a record read back.
struct JournalEntry {
  JournalKind kind;
  std::string text;
};

// The entries of a record's bytes, in order. An entry cut short by a kill,
// or of a kind no run writes, is left out: it is never acted on.
std::vector<JournalEntry> parseJournal(std::string_view bytes);

// A staged file's or directory's text, "N REL": its temporary number and
// its target; nothing when it names no temporary of ours.
std::optional<std::pair<uint32_t, std::string>> parseStaged(std::string_view text);

// The step that a removal entry's kind records, or nothing for another
// kind.
std::optional<RemovalAct> removalActOf(JournalKind kind);

}  // namespace kuv
