// Writes an install's staged files whole, each in its target's directory:
// a file made under its own name inside a staged directory, an unnamed
// one (O_TMPFILE) that gets its temporary name once it is whole and the
// pending record naming its directory is on disk, or a named temporary
// where the file system has no unnamed files. Past a few files the rest
// go to the write pool's workers (write_pool.h) while the reader goes on;
// a failure is then reported in archive order, by the next call or by
// finish(). Every temporary name comes from one counter, the reader's and
// the workers' alike, and each file joins the StagedFiles once it has a
// name, in archive order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sys/parent_dirs.h"
#include "core/sys/sys_fd.h"
#include "core/sys/write_pool.h"
#include "core/txn/journal.h"
#include "core/txn/staged_files.h"

namespace kuv {

class FileWriter {
 public:
  // Records temporaries in `journal` and adds the files to `staged`, in
  // the directories of `dirs`; at most `maxWaiting` whole files wait open
  // for their names. All must outlive it.
  FileWriter(Journal& journal, StagedFiles& staged, const ParentDirs& dirs, std::string tempPrefix,
             size_t maxWaiting);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The number of a new temporary name.
  uint32_t takeNumber() { return counter_++; }
  // Adds directory `relPath`, where temporaries are made, to the record.
  Result<void> recordTempDir(std::string_view relPath);
  // Adds staged directory `number` at `clean` to the record, on disk at
  // once; the files waiting get their names with that sync.
  Result<void> recordStagedDir(uint32_t number, const std::string& clean);

  // Before each file member is checked: starts the workers once enough
  // files were written here.
  Result<void> beforeFile();
  // Writes `file` (checked, its target `target`, in the current directory
  // of the ParentDirs) with `mode` (all of its bits) and the `size` bytes
  // that `next` yields, up to an empty piece.
  Result<void> write(const StagedFiles::File& file, const std::string& target, mode_t mode,
                     uint64_t size, const WritePool::Chunks& next);
  // The end of the members, with `walk` the outcome of reading them:
  // waits for the files still being written. Fails with the first failure
  // in archive order, of `walk` or of a file.
  Result<void> finish(Result<void> walk);
  // Syncs the record and names the files waiting for that.
  Result<void> nameWaiting();
  // The whole files still waiting for their names, in archive order.
  std::vector<StagedFiles::File> waitingFiles() const;
  // Waits for the workers, if any; what they made is among the staged
  // files.
  void stop();

 private:
  class Names;
  // Creates the current file with `mode` (the creation mask applies), to
  // be filled through the descriptor and handed to endFile(), which names
  // it and closes it.
  Result<sys::Fd> createCurrent(mode_t mode);
  Result<void> endFile(sys::Fd& fd);
  Result<void> startWorkers();
  Result<void> stopWorkers();
  Result<void> linkStaged(const sys::Fd& fd, StagedFiles::File file, const std::string& target);

  Journal& journal_;
  StagedFiles& staged_;
  const ParentDirs& dirs_;
  std::string tempPrefix_;
  std::atomic<uint32_t> counter_{0};  // taken by workers too
  size_t maxWaiting_;
  // Whole unnamed files waiting for the pending record to reach the disk
  // before they get their temporary names, so that one sync serves many.
  struct Waiting {
    sys::Fd fd;
    StagedFiles::File file;
    std::string target;
  };
  std::vector<Waiting> waiting_;
  // The file begun last.
  StagedFiles::File current_{};
  bool currentUnnamed_ = false;
  std::string currentTarget_;
  mode_t umask_;
  // Files on worker threads: they start after a few files written here.
  static constexpr size_t inlineFiles = 32;
  bool workersWanted_;
  size_t filesBeforeWorkers_ = 0;
  std::unique_ptr<Names> names_;
  std::unique_ptr<WritePool> pool_;
  // The first of the staged files handed to the pool, in its results'
  // order: they are named when it stops.
  size_t pooledFrom_ = 0;
  uint64_t nextSeq_ = 0;
  // Entries added to the pending record and on disk, counted; workers
  // sync it too.
  std::mutex recordLock_;
  uint64_t recordAdded_ = 0;
  uint64_t recordSynced_ = 0;
};

}  // namespace kuv
