#include "core/sys/write_pool.h"

#include <algorithm>

#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"

namespace kuv {

namespace {

// Buffers up to this size are kept for the next files; larger ones, rare
// among small files, go back to the allocator.
constexpr size_t keptBufferSize = WritePool::streamAbove;

}  // namespace

unsigned WritePool::defaultWorkers() {
  unsigned processors = sys::processorCount();
  if (processors <= 1) return 0;
  return std::min(processors - 1, 3u);
}

WritePool::Buffer& WritePool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void WritePool::Buffer::reset() {
  if (owner_) std::exchange(owner_, nullptr)->giveBack(std::move(bytes_));
  bytes_ = {};
}

WritePool::WritePool(TempNames& names, Options options)
    : names_(names), options_(std::move(options)) {
  // A worker the system will not start only costs time: the jobs go to
  // those that did, or with none run on the caller's thread.
  for (unsigned i = 0; i < options_.workers; ++i) {
    auto worker = sys::startThread([this] { work(); });
    if (!worker) break;
    workers_.push_back(std::move(*worker));
  }
}

WritePool::~WritePool() { (void)finish(); }

WritePool::Buffer WritePool::buffer(size_t size) {
  Buffer buffer;
  {
    std::unique_lock lock(mutex_);
    bool told = false;
    // A file larger than the cap still goes once nothing else is held.
    while (queued_ > 0 && queued_ + size > options_.maxQueuedBytes) {
      if (options_.onFull && !told) {
        told = true;
        lock.unlock();
        options_.onFull();
        lock.lock();
        continue;
      }
      roomChanged_.wait(lock);
    }
    queued_ += size;
    peakQueued_ = std::max(peakQueued_, queued_);
    if (!spare_.empty()) {
      buffer.bytes_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  buffer.owner_ = this;
  buffer.bytes_.resize(size);
  return buffer;
}

void WritePool::giveBack(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    queued_ -= bytes.size();
    if (bytes.capacity() <= keptBufferSize && spare_.size() < 2 * size_t{options_.workers} + 2) {
      bytes.clear();
      spare_.push_back(std::move(bytes));
    }
  }
  roomChanged_.notify_one();
  // A buffer not kept is freed here, outside the lock.
}

void WritePool::noteError(uint64_t seq, Error error) {
  if (seq < errorSeq_) {
    errorSeq_ = seq;
    error_ = std::move(error);
  }
}

// Both want the lock held.
size_t WritePool::addJob(uint64_t seq) {
  const size_t index = states_.size();
  if (index == 0 ? seq != 0 : seq != result(index - 1).seq + 1) seqBreaks_.push_back({index, seq});
  numbers_.push_back(noNumber);
  states_.push_back(StagedFile::State::skipped);
  return index;
}

void WritePool::noteOutcome(size_t index, const StagedFile& file) {
  numbers_[index] = file.named ? file.number : noNumber;
  states_[index] = file.state;
}

StagedFile WritePool::result(size_t i) const {
  auto brk = std::upper_bound(seqBreaks_.begin(), seqBreaks_.end(), std::pair{i, UINT64_MAX});
  uint64_t seq = i;
  if (brk != seqBreaks_.begin()) seq = std::prev(brk)->second + (i - std::prev(brk)->first);
  return {.seq = seq,
          .state = states_[i],
          .named = numbers_[i] != noNumber,
          .number = numbers_[i] == noNumber ? 0 : numbers_[i]};
}

const std::vector<StagedFile>& WritePool::results() const {
  if (!allResults_) {
    allResults_.emplace();
    allResults_->reserve(jobs());
    for (size_t i = 0; i < jobs(); ++i) allResults_->push_back(result(i));
  }
  return *allResults_;
}

bool WritePool::submit(FileJob job, Buffer data) {
  if (workers_.empty()) return runHere(job, data.bytes(), nullptr, nullptr);
  bool theirs;
  {
    std::lock_guard lock(mutex_);
    const size_t index = addJob(job.seq);
    if (failedBefore(job.seq)) return false;
    // A job of a directory that a worker is in waits for that worker,
    // which looks for it before it lets the directory go: no one else
    // need wake, only to find nothing to take.
    theirs = std::find(busyDirs_.begin(), busyDirs_.end(), job.dir) != busyDirs_.end();
    const int dir = job.dir;
    if (queue_.empty() || queue_.back().dir != dir) queue_.push_back({dir, {}});
    queue_.back().jobs.push_back({std::move(job), std::move(data), index});
  }
  if (!theirs) jobsChanged_.notify_one();
  return true;
}

bool WritePool::stream(const FileJob& job, const Chunks& next) {
  return runHere(job, {}, &next, nullptr);
}

bool WritePool::abandon(const FileJob& job, Error error) {
  return runHere(job, {}, nullptr, &error);
}

bool WritePool::fail(uint64_t seq, Error error) {
  std::lock_guard lock(mutex_);
  noteError(seq, std::move(error));
  return false;
}

bool WritePool::runHere(const FileJob& job, std::span<const uint8_t> data, const Chunks* next,
                        const Error* late) {
  size_t index;
  {
    std::lock_guard lock(mutex_);
    index = addJob(job.seq);
    if (failedBefore(job.seq)) return false;
  }
  Outcome outcome = run(job, data, next, late);
  std::lock_guard lock(mutex_);
  noteOutcome(index, outcome.file);
  if (outcome.error) noteError(job.seq, std::move(*outcome.error));
  return !error_;
}

// A number that stands for "no name" in the results is never used.
uint32_t WritePool::takeNumber() {
  for (;;)
    if (uint32_t number = names_.take(); number != noNumber) return number;
}

// Files made in one directory wait on its lock, whoever makes them: each
// worker works in a directory of its own, keeps to it while its files
// come, and then takes the first job of a directory nobody works in. A
// directory's files are made one after the other, in archive order.
std::list<WritePool::Run>::iterator WritePool::nextFor(int own) {
  if (own >= 0)
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->dir == own) return it;
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (std::find(busyDirs_.begin(), busyDirs_.end(), it->dir) == busyDirs_.end()) return it;
  return queue_.end();
}

void WritePool::work() {
  int own = -1;  // the directory this worker works in
  auto leave = [&] {
    if (own >= 0) busyDirs_.erase(std::find(busyDirs_.begin(), busyDirs_.end(), own));
    own = -1;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = nextFor(own);
    if (next == queue_.end()) {
      // Let go before waiting: the next file of this directory may go to
      // whichever worker wakes.
      leave();
      if (stop_) return;
      jobsChanged_.wait(lock);
      continue;
    }
    Job job = std::move(next->jobs.front());
    next->jobs.pop_front();
    if (next->jobs.empty()) queue_.erase(next);
    if (job.file.dir != own) {
      leave();
      own = job.file.dir;
      busyDirs_.push_back(own);
    }
    const bool skipped = failedBefore(job.file.seq);
    lock.unlock();
    if (!skipped) {
      Outcome outcome = run(job.file, job.data.bytes(), nullptr, nullptr);
      job.data.reset();
      lock.lock();
      noteOutcome(job.index, outcome.file);
      if (outcome.error) noteError(job.file.seq, std::move(*outcome.error));
    } else {
      job.data.reset();  // the buffer goes back outside the lock
      lock.lock();
    }
  }
}

bool WritePool::failed() {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

Result<void> WritePool::finish() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  jobsChanged_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  if (error_) return *error_;
  return {};
}

// The steps of staging one file, in the order a run on one thread takes
// them, so that the first of them to fail is the error either way.
WritePool::Outcome WritePool::run(const FileJob& job, std::span<const uint8_t> data,
                                  const Chunks* next, const Error* late) {
  Outcome out;
  out.file.seq = job.seq;
  out.file.state = StagedFile::State::failed;
  auto failWith = [&](Error error) {
    out.error = std::move(error);
    return std::move(out);
  };
  const mode_t mode = job.mode & 07777;
  // Created with its final mode where the creation mask lets it through,
  // which spares a chmod for nearly every file; set-user-ID and the like,
  // and bits the mask takes away, are set on the open file afterwards.
  const bool modeSurvives = (mode & ~mode_t{0777}) == 0 && (mode & options_.umask) == 0;
  const mode_t createMode = modeSurvives ? mode : 0600;

  // An unnamed file, named only once it is whole, so that a killed run
  // leaves nothing behind. File systems without O_TMPFILE get a named file
  // at once, which the caller's pending record lets a later run remove.
  sys::Fd fd;
  bool unnamed = false;
  if (!job.finalName.empty()) {
    auto made = sys::createExclusiveAt(job.dir, job.finalName, createMode, job.shown);
    if (!made) return failWith(made.error());
    fd = std::move(*made);
  } else if (auto tmp = sys::openTmpFileAt(job.dir, createMode, job.shown)) {
    fd = std::move(*tmp);
    unnamed = true;
  } else {
    if (auto ready = names_.beforeNaming(job); !ready) return failWith(ready.error());
    for (;;) {
      const uint32_t number = takeNumber();
      auto made = sys::createExclusiveAt(job.dir, names_.nameOf(number), createMode, job.shown);
      if (made) {
        fd = std::move(*made);
        out.file.named = true;
        out.file.number = number;
        break;
      }
      if (!made.error().isExists()) return failWith(made.error());
    }
  }
  if (late) return failWith(*late);

  if (next) {
    for (;;) {
      auto piece = (*next)();
      if (!piece) return failWith(piece.error());
      if (piece->empty()) break;
      if (auto written = sys::writeAll(fd, piece->data(), piece->size(), job.shown); !written)
        return failWith(written.error());
    }
  } else if (!data.empty()) {
    if (auto written = sys::writeAll(fd, data.data(), data.size(), job.shown); !written)
      return failWith(written.error());
  }
  if (!modeSurvives) {
    if (auto changed = sys::fchmod(fd, mode, job.shown); !changed) return failWith(changed.error());
  }
  // A failure to start it shows again, and is reported, at the caller's
  // sync.
  if (options_.startWriteBack) (void)sys::startWriteBack(fd, job.shown);
  if (unnamed) {
    if (auto ready = names_.beforeNaming(job); !ready) return failWith(ready.error());
  }
  while (unnamed) {
    const uint32_t number = takeNumber();
    auto linked = sys::linkTmpFileAt(fd, job.dir, names_.nameOf(number), job.shown);
    if (linked) {
      out.file.named = true;
      out.file.number = number;
      break;
    }
    if (!linked.error().isExists())
      return failWith(sys::systemError("open", job.shown, linked.error().sysErrno()));
  }
  if (auto closed = sys::close(fd, job.shown); !closed) return failWith(closed.error());
  out.file.state = StagedFile::State::staged;
  return out;
}

}  // namespace kuv
