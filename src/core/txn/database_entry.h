// The changes of a database entry (the Database's writing half): an
// install's entry staged and put in, the old list kept for a later run, a
// removal's entry deleted, and what a stopped run left of these finished.
// Every name used in the pending directory is the change's own (layout.h),
// in its record before it exists.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/txn/database.h"
#include "core/txn/install_root.h"
#include "core/txn/journal.h"

namespace kuv {

// The entry of one install. Until put() it changes nothing in the
// database; undo() deletes what it staged.
class EntryChange {
 public:
  // Both must outlive it.
  EntryChange(const InstallRoot& root, Journal& journal) : db_(root), journal_(journal) {}

  // Writes the entry of `name` (valid) under the staging name: `files`
  // through `writeList`, and `info`. Fails too where the entry could not
  // be put in later (no name can be made there, another file system).
  using ListWriter = std::function<Result<void>(const sys::Fd& fd, const std::string& shown)>;
  Result<void> stage(const std::string& name, const ListWriter& writeList, std::string_view info);
  bool staged() const { return staged_; }
  // Whether an entry of the name stood there when the new one was staged.
  bool replaces() const { return existed_; }
  const std::string& name() const { return name_; }
  // The checksum of the staged `files` and `info`, by which recovery tells
  // the entry whatever holds it and however its file system is numbered.
  Result<std::string> checksum() const;

  // An upgrade's, before the point of no return: the old list copied to
  // the parking place, so that a later run takes only steps it lists.
  Result<void> keepOldList();

  // After the point of no return: the new entry in place of the old one,
  // then the old one and the kept list deleted.
  Result<void> put();

  // Before it: deletes what was staged and kept. False when something
  // could not be deleted; the record still names it.
  bool undo();

 private:
  Database db_;
  Journal& journal_;
  bool staged_ = false;
  bool existed_ = false;
  bool oldListKept_ = false;
  sys::Fd dataDir_;
  std::string name_;
  std::string stageName_;  // in the pending directory
  std::string parkName_;
  std::string parked_;  // the parking place, as messages show it
  std::string entry_;   // in the data directory, as messages show it
  std::string stage_;   // the staged entry, as messages show it
};

// What a stopped run left of its entry change, past its point of no
// return.
// Made by Database::recoverEntry.
class EntryRecovery {
 public:
  // The entry that lists the old version's paths, relative to the root:
  // the kept list of an install, a removal's own entry.
  const std::string& oldList() const { return oldList_; }
  // The new entry in its place (an install) or the entry deleted (a
  // removal), and the change's own names in the pending directory gone.
  // Directories to sync before the record goes are added to `syncAt`.
  Result<void> finish(std::vector<sys::Fd>& syncAt);

 private:
  friend class Database;
  EntryRecovery(const InstallRoot& root, const sys::Fd& pending)
      : root_(&root), pending_(&pending) {}

  const InstallRoot* root_;
  const sys::Fd* pending_;
  StoppedEntryChange change_;
  std::string entry_;
  std::string oldList_;
  std::optional<sys::Fd> data_;
  Result<sys::FileStatus> there_ = sys::systemError("stat", "", ENOENT);
};

}  // namespace kuv
