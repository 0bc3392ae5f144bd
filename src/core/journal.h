// Bookkeeping that keeps a killed or concurrent kuv from leaving a
// half-changed system.
//
// Each run that changes something keeps a pending record in pendingDir
// (layout.h) of what it created and has not committed.
//
// A pending record is a sequence of entries, each a kind byte
// (JournalKind), a path relative to the install directory and a NUL byte.
// Entries are written before the thing they name can exist, except
// directories, which are recorded right after they are made (an empty
// directory is a harmless leftover; removing a directory the run did not
// make would not be).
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
  tempDir = 'F',      // a directory that holds temporary files of the run
  madeDir = 'd',      // a directory the run made: removed again when empty
  stagedEntry = 'e',  // a staged database entry: removed with what it holds
  // The same staged entry once the commit has begun: when it is gone, it
  // went into the database, and the run's directories stay.
  committing = 'c',
};

class Journal {
 public:
  // Paths resolve inside `root`, which must outlive the journal.
  explicit Journal(const InstallRoot& root) : root_(&root) {}
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  // Records `relPath` (relative to the install directory) with `kind`.
  // The record file is made on first use.
  Result<void> add(JournalKind kind, std::string_view relPath);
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
  bool dirty_ = false;
};

// Undoes what dead runs left behind: every pending record below
// `installDir` is replayed backwards and deleted, each path it names
// resolved inside `installDir`. Only for a holder of the
// change lock (lock.h), under which every record belongs to a run that is
// gone. A missing pending directory is no error.
Result<void> undoDeadRuns(const std::string& installDir);

}  // namespace kuv
