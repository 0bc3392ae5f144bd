// Writing staged files on worker threads while one reader walks the
// archive.
//
// The reader hands over one job per regular file, in archive order, each
// with a sequence number that grows with that order. A job creates a
// temporary file in a directory the caller keeps open, writes the file's
// data, gives it its mode, starts its write-back and names it; the caller
// renames it onto its target later, or removes it. Each worker keeps to
// one directory at a time, none shared (files made in one directory wait
// on its lock): a directory's jobs run one after another in order, those
// of different directories at once and in any order, so what the caller
// sees is made independent of the timing:
//
//  - The error reported is the one a run on one thread would report: the
//    failure with the lowest sequence number, be it a job's or one the
//    reader reports itself (fail()). Jobs before it still run, since one of
//    them might fail first; no job after it starts.
//  - Every temporary that got a name is in the results, failed jobs
//    included, so that the caller can remove all of them. They cost 5
//    bytes a job, kept in blocks that never move: a package of half a
//    million files must not pay for copies of a growing array.
//
// The data of a small file is copied once, into a buffer of the pool's;
// the bytes held in buffers are capped, and the reader waits for room. A
// large file is better written by the reader itself as it reads it
// (stream()), which needs no buffer and keeps the cap small. On a machine
// with one processor there are no workers and every job runs at once on
// the caller's thread: the same steps in the same order as without a pool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kuv {

struct FileJob;

// Where the names of temporary files come from: the caller owns them, so
// that it can find them again to rename or remove them. Used by several
// threads at once.
class TempNames {
 public:
  virtual ~TempNames() = default;
  // A number not handed out before; a name that turns out to be taken
  // already costs another one.
  virtual uint32_t take() = 0;
  // The name that `number` stands for, one path element.
  virtual std::string nameOf(uint32_t number) const = 0;
  // Called before `job`'s file gets any name, so that the caller's record
  // of where its temporaries lie can be on disk first; an error is the
  // job's.
  virtual Result<void> beforeNaming(const FileJob& /*job*/) { return {}; }
};

// One regular file to stage; jobs are numbered 0, 1, ... in the order they
// are handed over (submit(), stream(), abandon()), which is also the
// order of their `seq`.
struct FileJob {
  uint64_t seq = 0;   // grows with archive order
  int dir = -1;       // open until the pool has finished
  mode_t mode = 0;    // permission bits, set-user-ID and the like
  std::string shown;  // the target's path, for messages
  // Whatever the caller's beforeNaming() needs to know.
  uint64_t tag = 0;
  // When not empty, the file is made under this name in `dir` at once,
  // where nothing stands (a directory that nobody sees before the commit):
  // it gets no temporary name, and its result none either.
  std::string finalName;
};

// What became of a job: enough to rename its temporary, or to remove it.
struct StagedFile {
  enum class State : uint8_t {
    skipped,  // never started: an earlier failure came first
    failed,
    staged,  // whole, with its mode, named
  };
  uint64_t seq = 0;
  State state = State::skipped;
  bool named = false;  // a temporary named `number` exists in the directory
  uint32_t number = 0;
  bool operator==(const StagedFile&) const = default;
};

class WritePool {
 public:
  struct Options {
    // Worker threads, at most: as many as the system lets start; with none
    // every job runs on the caller's thread.
    unsigned workers = defaultWorkers();
    // Bytes of file data held in buffers at most (a single larger file
    // still goes, alone).
    size_t maxQueuedBytes = size_t{8} << 20;
    bool startWriteBack = true;
    // The process's creation mask, read before any thread started.
    mode_t umask = 022;
    // Called on the reader's thread, without the pool's lock, each time
    // it is about to wait for room. For tests.
    std::function<void()> onFull;
  };
  // One worker fewer than the processors, since the reader needs one; at
  // most three: 20,000 small files in 500 directories install fastest
  // with three or four (durable) and two (unsynced), and take longer with
  // eight than on one thread, the workers queueing for each directory's
  // lock.
  static unsigned defaultWorkers();
  // Files larger than this are best stream()ed: their buffers would be
  // fresh memory each, faulted in and zeroed, which costs about what
  // writing them does.
  static constexpr size_t streamAbove = size_t{64} << 10;

  WritePool(TempNames& names, Options options);
  // Waits for the jobs still running; use finish() to learn the outcome.
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Memory for one file's data, counted against the cap until the job
  // that holds it has run.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer() { reset(); }
    std::span<uint8_t> bytes() { return bytes_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    void reset();

   private:
    friend class WritePool;
    WritePool* owner_ = nullptr;
    std::vector<uint8_t> bytes_;
  };
  // A buffer for `size` bytes of a file's data, to be filled and handed
  // to submit(). Waits while the buffers held hold too much, so the reader
  // takes one at a time: one it still holds would never make room.
  Buffer buffer(size_t size);
  // Queues a job with its data. Returns false once a failure is known:
  // the reader then stops and calls finish().
  bool submit(FileJob job, Buffer data);
  // Stages a file on the caller's thread, writing what `next` yields until
  // it yields an empty piece; an error from `next` is the job's error.
  using Chunks = std::function<Result<std::span<const uint8_t>>()>;
  bool stream(const FileJob& job, const Chunks& next);
  // The reader could not read a job's data: as on one thread, the error of
  // creating the file comes first, and `error` is reported only once the
  // file could be created.
  bool abandon(const FileJob& job, Error error);
  // A failure of the reader's own, between jobs; `seq` is one that no job
  // has.
  bool fail(uint64_t seq, Error error);
  // Whether a failure is known already, so that the reader may stop early.
  bool failed();
  // Waits for every job; then the first failure, if any. Nothing more is
  // handed over after it.
  Result<void> finish();
  // How many jobs were handed over, and what became of job `i` (in the
  // order they were); complete after finish().
  size_t jobs() const { return states_.size(); }
  StagedFile result(size_t i) const;
  // All of them at once, in the order handed over: 16 bytes a job more,
  // made on the first call after finish(). result() needs none of it.
  const std::vector<StagedFile>& results() const;
  // The most bytes the buffers ever held at once.
  size_t peakQueuedBytes() const { return peakQueued_; }

 private:
  struct Job {
    FileJob file;
    Buffer data;
    size_t index = 0;  // of the job
  };
  struct Outcome {
    StagedFile file;
    std::optional<Error> error;
  };
  Outcome run(const FileJob& job, std::span<const uint8_t> data, const Chunks* next,
              const Error* late);
  // These take the lock themselves.
  bool runHere(const FileJob& job, std::span<const uint8_t> data, const Chunks* next,
               const Error* late);
  void giveBack(std::vector<uint8_t> bytes);
  void work();
  struct Run;
  std::list<Run>::iterator nextFor(int own);
  // These want it held.
  void noteError(uint64_t seq, Error error);
  size_t addJob(uint64_t seq);
  uint32_t takeNumber();
  void noteOutcome(size_t index, const StagedFile& file);
  bool failedBefore(uint64_t seq) const { return errorSeq_ < seq; }

  TempNames& names_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable jobsChanged_;  // for the workers
  std::condition_variable roomChanged_;  // for the reader
  // The jobs waiting, in runs of one directory each in the order they
  // came (a directory may come again later, in a run of its own).
  struct Run {
    int dir;
    std::deque<Job> jobs;
  };
  std::list<Run> queue_;
  // The directories that workers are making files in, one each.
  std::vector<int> busyDirs_;
  size_t queued_ = 0;  // bytes in buffers handed out and not given back
  size_t peakQueued_ = 0;
  std::vector<std::vector<uint8_t>> spare_;
  // Per job: the temporary's number, noNumber while it has no name, and
  // its state. A job's seq is the one before it plus one, but where
  // seqBreaks_ gives it (job index, seq).
  static constexpr uint32_t noNumber = UINT32_MAX;
  std::deque<uint32_t> numbers_;
  std::deque<StagedFile::State> states_;
  std::vector<std::pair<size_t, uint64_t>> seqBreaks_;
  mutable std::optional<std::vector<StagedFile>> allResults_;
  std::optional<Error> error_;
  uint64_t errorSeq_ = UINT64_MAX;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kuv
