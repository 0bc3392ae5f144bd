// The transaction of one install: everything it puts on the system is
// staged first, where no target sees it, and then committed in one go.
//
// Staging checks each member and lists it, and holds what the transaction
// is made of: the staged directories (staged_dirs.h), the staged files
// (staged_files.h) and their writer (file_writer.h), the overlap with the
// installed version (upgrade_overlap.h), the staged database entry
// (database_entry.h), the pending record (journal.h) that lets a later
// run clean up after a killed one, and the file systems to sync
// (sync_set.h). Until commit() has passed its point of no return,
// destroying it undoes everything it did; a commit that fails after that
// point leaves its record, and the next run finishes the change.
//
// Durable across a power cut: the pending record is on disk before
// anything that it names exists, staged data before any staged file gets
// its final name, and the renames and the entry before commit() returns.
// The waits are few: each staged file's write-back starts as soon as it is
// whole, and one syncfs per file system written to serves them all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/name_list.h"
#include "core/sys/parent_dirs.h"
#include "core/sys/sys_fd.h"
#include "core/sys/write_pool.h"
#include "core/txn/database_entry.h"
#include "core/txn/file_writer.h"
#include "core/txn/install_root.h"
#include "core/txn/journal.h"
#include "core/txn/observer.h"
#include "core/txn/staged_dirs.h"
#include "core/txn/staged_files.h"
#include "core/txn/state_guard.h"
#include "core/txn/sync_set.h"
#include "core/txn/upgrade_overlap.h"

namespace kuv {

class Staging {
 public:
  explicit Staging(std::string installDir);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // A member's path, made once: its relative name (after "files/"), the
  // line that the files list gets; that name cleaned as if below "/", so
  // that ".." never climbs above the install directory; and its target
  // below the install directory, as messages show it.
  struct MemberPath {
    std::string_view listed;
    std::string clean;
    std::string target;
  };
  MemberPath pathOf(std::string_view rel) const;

  // Tells `observer` (not null) each phase after the staging as it begins.
  void tellPhasesTo(ChangeObserver* observer) { phases_ = observer; }

  // Lists directory member `path` and makes its directory (mode 0755, the
  // creation mask applies); whatever directory stands there already is
  // left as it is. Fails when a file of the package has the same path, or
  // the directory cannot be made.
  Result<void> addDir(const MemberPath& path);

  // Lists file member `path` and stages it whole with `mode` (all of its
  // bits) and the `size` bytes that `next` yields, up to an empty piece.
  // Fails, as an open of the target would, when the target is a directory
  // (or a link to one), its directory is missing or its name cannot be
  // made there.
  // With several processors most files are written on worker threads
  // (write_pool.h) while the caller goes on: an error may then be found
  // only later, and what the next call or finishFiles() reports is the
  // first one in archive order, the caller's own included.
  Result<void> stageFile(const MemberPath& path, mode_t mode, uint64_t size,
                         const WritePool::Chunks& next);
  // The end of the members, with `walk` the outcome of reading them:
  // waits for the files still being written. Fails with the first failure
  // in archive order, of `walk` or of a file.
  Result<void> finishFiles(Result<void> walk) { return writer_.finish(std::move(walk)); }
  // `walk` (failed), or the failure of a member before it that the
  // removal of the installed version of package `name` would not make way
  // for (upgrade_overlap.h).
  Result<void> earlierFailure(Result<void> walk, const std::string& name) {
    return overlap_.earlierFailure(std::move(walk), name, writer_.waitingFiles());
  }

  // Writes the entry of package `name` (a valid name) in the pending
  // directory: the listed names in descending byte order, and `info`.
  // Fails when the entry could not be put into the data directory.
  Result<void> stageEntry(const std::string& name, std::string_view info);

  // For the removal of the version an upgrade replaces, once the entry is
  // staged.
  UpgradeOverlap& overlap() { return overlap_; }

  // Puts every staged file onto its target and the entry into the data
  // directory, then takes the removal's steps. A failure before the point
  // of no return (journal.h) changes nothing; after it, the commit stops
  // and the next run finishes it from the pending record.
  Result<void> commit();

 private:
  void tell(InstallPhase phase, uint64_t done = 0, uint64_t total = 0) const {
    if (phases_) phases_->onPhase({.phase = phase, .done = done, .total = total});
  }

  Result<void> prepareFile(const MemberPath& path);
  bool inSystemRoot() const;
  Result<void> openParent(const MemberPath& path);
  Result<void> recordCommit();
  Result<void> stageDir(int parent, const std::string& clean, const std::string& target,
                        bool replacesFile);
  void noteRenamedIn();

  std::string installDir_;
  // Every path of the install resolves inside it.
  InstallRoot root_;
  // The parent directories of file members; the current one is the
  // current member's.
  ParentDirs dirs_;
  Journal journal_;
  std::string tempPrefix_;
  NameList list_;
  StagedFiles staged_{root_, list_, dirs_, tempPrefix_};
  FileWriter writer_;
  // Hashes of the staged files' cleaned paths, to find a directory member
  // at the same path.
  HashSet filePaths_;
  // The same for the directories, and where each stands in the list.
  HashSet dirPaths_;
  std::vector<uint32_t> dirIndices_;
  // And of the directories made inside staged ones: with the files,
  // all that can stand there.
  HashSet stagedDirPaths_;
  StagedDirs stagedDirs_;
  UpgradeOverlap overlap_{root_, list_, staged_, stagedDirs_, tempPrefix_};
  StateGuard stateGuard_{root_};
  // The directories (whole paths) that hold a part of kuv's state, where
  // each file's own name is checked too.
  std::unordered_set<std::string> stateHolders_;
  // The directory made last, as a handle, and its path relative to the root.
  sys::Fd lastDir_;
  std::string lastDirRel_;
  EntryChange entry_{root_, journal_};
  // The directories in the pending record.
  std::unordered_set<std::string> recordedDirs_;
  // The file systems written to, and those the old version's steps
  // delete from.
  SyncSet fileSystems_;
  // For a new package of a few files: the directories that the commit
  // renames into, synced in place of whole file systems.
  std::vector<std::string> renamedIn_;
  // The file begun last.
  StagedFiles::File current_{};
  std::string currentTarget_;
  bool committed_ = false;
  ChangeObserver* phases_ = nullptr;
  bool keepRecord_ = false;  // for the next run, which cleans up what it names
};

}  // namespace kuv
