// The pending record of one run: entries added, put on disk, read back.
// An entry is a kind byte (JournalKind), a text and a NUL. Each is on disk
// before what it names exists, and no entry names a device or inode (a file
// system may come back under other numbers). The transaction the entries
// make up is drawn in docs/ARCHITECTURE.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"
#include "core/txn/layout.h"

namespace kuv {

// What a removal step does to a listed path (removal.h's RemovalStep).
enum class RemovalAct {
  none,       // told only: the path stays (an upgrade keeps it)
  file,       // unlinked: anything but a directory
  dir,        // removed when it is an empty directory
  dirOrLink,  // as dir, or unlinked when it is not a directory
};

// What a record entry names; the values are its bytes on disk.
enum class JournalKind : char {
  tempDir = 'F',         // a directory holding the run's temporary files
  madeDir = 'd',         // older runs only: never removed, nothing proves who made it
  stagedEntry = 'e',     // a staged database entry, removed with what it holds
  committing = 'c',      // older runs only: the staged entry once committing
  packageName = 'n',     // the package whose entry the change changes
  stagedIdentity = 'i',  // older runs only: "DEV:INO" of the entry, never trusted
  entryChecksum = 'h',   // the staged entry's checksum, by which recovery tells it
  stagedFile = 'm',      // "N REL": temporary N renamed onto REL, in rename order
  removeFile = 'u',      // the old version's steps (RemovalAct)
  removeDir = 'x',
  removeDirOrLink = 'l',
  stagedDir = 'D',        // "N REL": a directory staged as temporary N
  pointOfNoReturn = 'C',  // synced after everything before it
};

class Journal {
 public:
  // Paths resolve inside `root`, which must outlive the journal.
  explicit Journal(const InstallRoot& root) : root_(&root) {}
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  // Each adds one entry (paths relative to the root); the record file is
  // made on first use.
  Result<void> addTempDir(std::string_view rel);
  Result<void> addStagedEntry(std::string_view rel);
  Result<void> addPackage(std::string_view name);
  Result<void> addEntryChecksum(std::string_view checksum);
  Result<void> addStagedFile(uint32_t number, std::string_view rel);
  Result<void> addStagedDir(uint32_t number, std::string_view rel);
  // Nothing for a step that deletes nothing.
  Result<void> addRemovalStep(RemovalAct act, std::string_view listed);
  Result<void> addPointOfNoReturn(std::string_view text);

  // Writes what was added, not waiting for the disk. Entries are written
  // as added unless batching (then at flush(), sync() or once much waits).
  Result<void> flush();
  void batch(bool on) { batching_ = on; }
  // Puts what was added on disk, to survive a power cut: due before what a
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

// A record's entries in order; one cut short by a kill, or of a kind no run
// writes, is left out and never acted on.
std::vector<JournalEntry> parseJournal(std::string_view bytes);

// "N REL" of a staged file or directory; nothing when it names no
// temporary of ours.
std::optional<std::pair<uint32_t, std::string>> parseStaged(std::string_view text);

// The step a removal entry's kind records; nothing for another kind.
std::optional<RemovalAct> removalActOf(JournalKind kind);

}  // namespace kuv
