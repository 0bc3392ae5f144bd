#include "core/sys/write_pool.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_process.h"
#include "core/txn/journal.h"
#include "testutil.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kuv {
namespace {

// Names from a run's temporary prefix, numbered from 0, as the install's
// own staging gives them.
class CountedTempNames : public TempNames {
 public:
  explicit CountedTempNames(std::string prefix) : prefix_(std::move(prefix)) {}
  uint32_t take() override { return next_.fetch_add(1, std::memory_order_relaxed); }
  std::string nameOf(uint32_t number) const override { return tempName(prefix_, number); }

 private:
  std::string prefix_;
  std::atomic<uint32_t> next_{0};
};

using kuvtest::modeOf;
using kuvtest::readFile;
using State = StagedFile::State;

// The data of job i: a size from 1 byte to a few KiB, and bytes that tell
// the jobs apart.
std::string dataOf(size_t i) {
  std::string data((i * 977) % 8191 + 1, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (i + k) % 26);
  return data;
}

// Plain modes, set-user-ID and the like, and one that the creation mask
// would cut.
constexpr mode_t modes[] = {0644, 0755, 0600, 04755, 0777, 02750, 01777};

// What a job is meant to do in a run.
enum class Kind {
  submit,          // data through a buffer
  stream,          // data in chunks on the reader's thread
  dead,            // its directory is gone: creating the file fails
  unreadable,      // the reader fails reading its data (abandon)
  deadUnreadable,  // both
  readFails,       // streamed, the second chunk fails
};

struct Job {
  Kind kind = Kind::submit;
  size_t dir = 0;  // of the live directories
};

// A throwaway directory with a few subdirectories held open, and one that
// is removed while open, in which nothing can be created any more.
struct Dirs {
  kuvtest::TempDir tmp;
  std::vector<std::string> paths;
  std::vector<sys::Fd> fds;
  sys::Fd dead;
  static sys::Fd open(const std::string& path) {
    auto fd = sys::openDirAt(sys::cwd, path, sys::Follow::yes, path);
    EXPECT_TRUE(fd.ok()) << path;
    return fd ? std::move(*fd) : sys::Fd();
  }
  explicit Dirs(size_t n = 3) {
    for (size_t i = 0; i < n; ++i) {
      paths.push_back(tmp / ("d" + std::to_string(i)));
      kuvtest::makeDirs(paths.back());
      fds.push_back(open(paths.back()));
    }
    kuvtest::makeDirs(tmp / "gone");
    dead = open(tmp / "gone");
    EXPECT_TRUE(sys::unlinkAt(sys::cwd, tmp / "gone", sys::Unlink::dir, "gone").ok());
  }
};

std::string shownOf(size_t i) { return "target-" + std::to_string(i); }
uint64_t seqOf(size_t i) { return 10 * i + 10; }

struct RunOutcome {
  std::optional<std::string> error;
  std::vector<StagedFile> results;
  size_t peak = 0;
};

// Hands the jobs to a pool the way the archive walk does: in order, each
// job's data read just before it is handed over, stopping at the first
// failure it learns of. `readerFailsBefore` is a job before which the
// reader itself fails.
RunOutcome runJobs(Dirs& dirs, const std::vector<Job>& jobs, WritePool::Options options,
                   TempNames& names, std::optional<size_t> readerFailsBefore = {}) {
  options.umask = sys::currentUmask();
  WritePool pool(names, options);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (readerFailsBefore == i) {
      pool.fail(seqOf(i) - 5, Error("reader failed before " + shownOf(i)));
      break;
    }
    const Job& job = jobs[i];
    FileJob file{.seq = seqOf(i),
                 .dir = job.kind == Kind::dead || job.kind == Kind::deadUnreadable
                            ? dirs.dead.get()
                            : dirs.fds[job.dir].get(),
                 .mode = modes[i % std::size(modes)],
                 .shown = shownOf(i)};
    const std::string data = dataOf(i);
    bool going;
    if (job.kind == Kind::stream || job.kind == Kind::readFails) {
      size_t at = 0, chunks = 0;
      going = pool.stream(file, [&]() -> Result<std::span<const uint8_t>> {
        if (job.kind == Kind::readFails && ++chunks == 2) return Error("damaged data");
        size_t n = std::min<size_t>(1000, data.size() - at);
        std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(data.data()) + at, n);
        at += n;
        return piece;
      });
    } else if (job.kind == Kind::unreadable || job.kind == Kind::deadUnreadable) {
      going = pool.abandon(file, Error("unreadable " + shownOf(i)));
    } else {
      auto buffer = pool.buffer(data.size());
      std::copy(data.begin(), data.end(), buffer.bytes().begin());
      going = pool.submit(std::move(file), std::move(buffer));
    }
    if (!going) break;
  }
  RunOutcome out;
  if (auto finished = pool.finish(); !finished) out.error = finished.error().message();
  // One job at a time and all at once tell the same.
  for (size_t i = 0; i < pool.jobs(); ++i) out.results.push_back(pool.result(i));
  EXPECT_EQ(pool.results(), out.results);
  out.peak = pool.peakQueuedBytes();
  return out;
}

// The names below the live directories, each with its directory's number.
std::set<std::pair<size_t, std::string>> namesIn(const Dirs& dirs) {
  std::set<std::pair<size_t, std::string>> names;
  for (size_t d = 0; d < dirs.paths.size(); ++d) {
    auto listed = sys::readDirNamesOf(dirs.fds[d], dirs.paths[d]);
    EXPECT_TRUE(listed.ok()) << dirs.paths[d];
    if (listed)
      for (auto& name : *listed) names.insert({d, name});
  }
  return names;
}

// The temporaries that the results name, checked against what the
// directories hold: everything made is known to the caller, nothing more.
void expectResultsNameAllFiles(const Dirs& dirs, const std::vector<Job>& jobs,
                               const RunOutcome& run, const TempNames& names) {
  std::set<std::pair<size_t, std::string>> named;
  for (size_t i = 0; i < run.results.size(); ++i) {
    const StagedFile& r = run.results[i];
    EXPECT_EQ(r.seq, seqOf(i));
    if (r.state == State::staged) {
      EXPECT_TRUE(r.named) << i;
    }
    if (r.named) {
      EXPECT_TRUE(named.insert({jobs[i].dir, names.nameOf(r.number)}).second) << i;
    }
  }
  EXPECT_EQ(namesIn(dirs), named);
}

// Each staged file's data and mode, by its job's number.
std::map<size_t, std::pair<std::string, mode_t>> stagedFiles(const Dirs& dirs,
                                                             const std::vector<Job>& jobs,
                                                             const RunOutcome& run,
                                                             const TempNames& names) {
  std::map<size_t, std::pair<std::string, mode_t>> files;
  for (size_t i = 0; i < run.results.size(); ++i) {
    if (run.results[i].state != State::staged) continue;
    std::string path = dirs.paths[jobs[i].dir] + "/" + names.nameOf(run.results[i].number);
    files[i] = {readFile(path), modeOf(path)};
  }
  return files;
}

std::vector<Job> mixedJobs(size_t n) {
  std::vector<Job> jobs(n);
  for (size_t i = 0; i < n; ++i) jobs[i] = {i % 5 == 4 ? Kind::stream : Kind::submit, i % 3};
  return jobs;
}

TEST(WritePoolTest, StagesEveryFileWithItsDataAndModeInArchiveOrder) {
  const auto jobs = mixedJobs(150);
  for (unsigned workers : {0u, 1u, 4u, 8u}) {
    SCOPED_TRACE(workers);
    Dirs dirs;
    CountedTempNames names(tempPrefix("test"));
    auto run = runJobs(dirs, jobs, {.workers = workers}, names);
    ASSERT_FALSE(run.error) << *run.error;
    ASSERT_EQ(run.results.size(), jobs.size());
    for (const auto& r : run.results) EXPECT_EQ(r.state, State::staged);
    expectResultsNameAllFiles(dirs, jobs, run, names);
    auto files = stagedFiles(dirs, jobs, run, names);
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(files[i].first, dataOf(i)) << i;
      EXPECT_EQ(files[i].second, modes[i % std::size(modes)]) << i;
    }
  }
}

// The error is the one a run on one thread meets first, however the
// workers happen to finish; jobs before it are all staged, and whatever
// was made after it is in the results too.
TEST(WritePoolTest, ReportsTheFirstFailureInArchiveOrder) {
  struct Case {
    const char* what;
    std::map<size_t, Kind> faults;
    std::optional<size_t> readerFailsBefore;
    size_t first;  // the failing job, or the reader's failure before it
    std::string want;
  } cases[] = {
      {"one job", {{17, Kind::dead}}, {}, 17, "open target-17: No such file or directory"},
      {"the lowest of several",
       {{40, Kind::dead}, {9, Kind::dead}, {25, Kind::dead}},
       {},
       9,
       "open target-9: No such file or directory"},
      {"the reader before a job", {{30, Kind::dead}}, 12, 12, "reader failed before target-12"},
      {"a job before the reader",
       {{6, Kind::dead}},
       12,
       6,
       "open target-6: No such file or directory"},
      {"unreadable data", {{11, Kind::unreadable}}, {}, 11, "unreadable target-11"},
      {"creating comes before unreadable data",
       {{11, Kind::deadUnreadable}},
       {},
       11,
       "open target-11: No such file or directory"},
      {"a streamed file's data", {{8, Kind::readFails}, {20, Kind::dead}}, {}, 8, "damaged data"},
  };
  for (const auto& c : cases) {
    std::vector<Job> jobs = mixedJobs(60);
    for (auto [i, kind] : c.faults) jobs[i].kind = kind;
    for (unsigned workers : {0u, 2u, 8u}) {
      // Threads finish in another order each time; a few rounds shake it.
      for (int round = 0; round < (workers ? 3 : 1); ++round) {
        SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
        Dirs dirs;
        CountedTempNames names(tempPrefix("test"));
        auto run = runJobs(dirs, jobs, {.workers = workers}, names, c.readerFailsBefore);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(*run.error, c.want);
        ASSERT_GE(run.results.size(), c.first);
        const bool readerFirst = c.readerFailsBefore == c.first;
        for (size_t i = 0; i < c.first; ++i) EXPECT_EQ(run.results[i].state, State::staged) << i;
        if (!readerFirst) {
          EXPECT_EQ(run.results[c.first].state, State::failed);
        }
        // Nothing is handed over once the reader knows of the failure.
        if (workers == 0) {
          EXPECT_EQ(run.results.size(), c.first + (readerFirst ? 0 : 1));
        }
        expectResultsNameAllFiles(dirs, jobs, run, names);
      }
    }
  }
}

// Names held back until released: the first `held` taken wait. With
// `refuseFirst`, the first is one the system refuses (a job that fails
// late, after a later job failed).
class HeldNames : public CountedTempNames {
 public:
  HeldNames(uint32_t held, bool refuseFirst)
      : CountedTempNames(tempPrefix("test")), held_(held), refuseFirst_(refuseFirst) {}
  uint32_t take() override {
    uint32_t number = CountedTempNames::take();
    if (number < held_) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      released_.wait(lock, [&] { return open_; });
    }
    return number;
  }
  std::string nameOf(uint32_t number) const override {
    return refuseFirst_ && number == 0 ? "no/such/dir" : CountedTempNames::nameOf(number);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const uint32_t held_;
  const bool refuseFirst_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  size_t waiting_ = 0;
};

TEST(WritePoolTest, AnEarlierJobFailingLastStillWins) {
  Dirs dirs;
  HeldNames names(1, true);
  WritePool pool(names, {.workers = 2, .umask = sys::currentUmask()});
  auto submit = [&](uint64_t seq, int dir, const std::string& shown) {
    auto buffer = pool.buffer(3);
    std::copy_n("abc", 3, buffer.bytes().begin());
    return pool.submit({.seq = seq, .dir = dir, .mode = 0644, .shown = shown}, std::move(buffer));
  };
  // The first job waits for its name; the second fails at once.
  ASSERT_TRUE(submit(1, dirs.fds[0].get(), "first"));
  while (names.waiting() == 0) std::this_thread::yield();
  submit(2, dirs.dead.get(), "second");
  while (!pool.failed()) std::this_thread::yield();
  EXPECT_FALSE(submit(3, dirs.fds[0].get(), "third"));
  names.release();
  auto finished = pool.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message(), "open first: No such file or directory");
  ASSERT_EQ(pool.results().size(), 3u);
  EXPECT_EQ(pool.results()[0].state, State::failed);
  EXPECT_FALSE(pool.results()[0].named);
  EXPECT_EQ(pool.results()[1].state, State::failed);
  EXPECT_EQ(pool.results()[2].state, State::skipped);
  EXPECT_TRUE(namesIn(dirs).empty());
}

// Once a failure is known, nothing after it starts, and nothing after it
// replaces it, even from a reader that goes on.
TEST(WritePoolTest, NothingAfterAFailureStartsOrCounts) {
  for (unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(workers);
    Dirs dirs;
    CountedTempNames names(tempPrefix("test"));
    WritePool pool(names, {.workers = workers, .umask = sys::currentUmask()});
    auto job = [&](uint64_t seq, int dir) {
      return FileJob{.seq = seq, .dir = dir, .mode = 0644, .shown = shownOf(seq)};
    };
    pool.submit(job(1, dirs.dead.get()), pool.buffer(0));
    while (!pool.failed()) std::this_thread::yield();
    EXPECT_FALSE(pool.submit(job(2, dirs.fds[0].get()), pool.buffer(1)));
    EXPECT_FALSE(pool.stream(job(3, dirs.fds[0].get()), [] { return std::span<const uint8_t>(); }));
    EXPECT_FALSE(pool.abandon(job(4, dirs.dead.get()), Error("unreadable")));
    EXPECT_FALSE(pool.fail(5, Error("reader failed")));
    auto finished = pool.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message(), "open target-1: No such file or directory");
    ASSERT_EQ(pool.results().size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(pool.results()[i].state, State::skipped) << i;
    EXPECT_TRUE(namesIn(dirs).empty());
  }
}

// The reader waits for room once the buffers hold the cap; a file larger
// than the cap still goes, alone.
TEST(WritePoolTest, BuffersNeverHoldMoreThanTheCap) {
  Dirs dirs;
  // No worker finishes a file before the reader has waited.
  HeldNames names(UINT32_MAX, false);
  std::vector<Job> jobs(200);
  const size_t cap = 64 * 1024;
  size_t waits = 0;
  auto run = runJobs(dirs, jobs,
                     {.workers = 3,
                      .maxQueuedBytes = cap,
                      .onFull =
                          [&] {
                            ++waits;
                            names.release();
                          }},
                     names);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_GT(waits, 0u);
  EXPECT_LE(run.peak, cap);
  EXPECT_GT(run.peak, cap - 8192);  // the largest file would not fit
  expectResultsNameAllFiles(dirs, jobs, run, names);

  // Alone, a large file goes through.
  WritePool pool(names, {.workers = 2, .maxQueuedBytes = 10});
  auto buffer = pool.buffer(1000);
  EXPECT_TRUE(pool.submit({.seq = 1, .dir = dirs.fds[1].get(), .mode = 0644, .shown = "big"},
                          std::move(buffer)));
  EXPECT_TRUE(pool.finish().ok());
  EXPECT_EQ(pool.peakQueuedBytes(), 1000u);
}

// Workers or none, the same input leaves the same files and the same error.
TEST(WritePoolTest, WorkersLeaveWhatOneThreadLeaves) {
  std::vector<Job> jobs = mixedJobs(120);
  jobs[70].kind = Kind::readFails;
  std::optional<std::map<size_t, std::pair<std::string, mode_t>>> alone;
  std::optional<std::string> aloneError;
  for (unsigned workers : {0u, 8u}) {
    SCOPED_TRACE(workers);
    Dirs dirs;
    CountedTempNames names(tempPrefix("test"));
    auto run = runJobs(dirs, jobs, {.workers = workers}, names);
    // Jobs after the failure may or may not have run with workers; those
    // before it are the ones that count.
    auto files = stagedFiles(dirs, jobs, run, names);
    std::erase_if(files, [](const auto& f) { return f.first >= 70; });
    if (!alone) {
      alone = files;
      aloneError = run.error;
      EXPECT_EQ(files.size(), 70u);
    } else {
      EXPECT_EQ(files, *alone);
      EXPECT_EQ(run.error, aloneError);
    }
  }
}

// Names that note, for each directory, how many of its files are being
// made at once and in which order, each file taking a while.
class WatchingTempNames : public CountedTempNames {
 public:
  using CountedTempNames::CountedTempNames;
  Result<void> beforeNaming(const FileJob& job) override {
    {
      std::lock_guard lock(mutex_);
      order[job.dir].push_back(job.seq);
      maxInOneDir = std::max(maxInOneDir, ++inDir_[job.dir]);
      maxAtOnce = std::max(maxAtOnce, ++atOnce_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    --inDir_[job.dir];
    --atOnce_;
    return {};
  }
  std::map<int, std::vector<uint64_t>> order;
  int maxInOneDir = 0;
  int maxAtOnce = 0;

 private:
  std::mutex mutex_;
  std::map<int, int> inDir_;
  int atOnce_ = 0;
};

// Files made in one directory wait on its lock whoever makes them: the
// workers take different directories at once, and each directory's files
// one after another in archive order.
TEST(WritePoolTest, WorkersMakeFilesInDifferentDirectoriesAtOnce) {
  Dirs dirs;
  std::vector<Job> jobs;
  for (size_t dir = 0; dir < 3; ++dir)
    for (size_t i = 0; i < 6; ++i) jobs.push_back({Kind::submit, dir});
  WatchingTempNames names(tempPrefix("test"));
  auto run = runJobs(dirs, jobs, {.workers = 3}, names);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(names.maxInOneDir, 1);
  EXPECT_GE(names.maxAtOnce, 2);
  ASSERT_EQ(names.order.size(), 3u);
  for (size_t dir = 0; dir < 3; ++dir) {
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < 6; ++i) expected.push_back(seqOf(dir * 6 + i));
    EXPECT_EQ(names.order[dirs.fds[dir].get()], expected) << dir;
  }
  expectResultsNameAllFiles(dirs, jobs, run, names);
}

// A directory that refuses new files fails its job with "Permission
// denied", also when the tests run as root: the pool then runs in a child
// as an unprivileged user.
TEST(WritePoolTest, DirectoryWithoutWritePermission) {
  Dirs dirs;
  ASSERT_EQ(::chmod(dirs.paths[0].c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dirs.paths[1].c_str(), 0555), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    std::vector<Job> jobs(20);
    jobs[9].dir = 1;
    CountedTempNames names(tempPrefix("test"));
    auto run = runJobs(dirs, jobs, {.workers = 4}, names);
    std::string report = run.error.value_or("no error");
    for (size_t i = 0; i < 9; ++i)
      if (run.results[i].state != State::staged) report += ", job " + std::to_string(i);
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "open target-9: Permission denied");
}

}  // namespace
}  // namespace kuv

namespace kuv {
namespace {

// Not a test: how long staging many small files takes with each number of
// workers, on the file system of $TMPDIR. Run by hand:
//   TMPDIR=/dev/shm build/kuv_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*DISABLED_MeasureSmallFiles'
TEST(WritePoolTest, DISABLED_MeasureSmallFiles) {
  constexpr size_t files = 20000;
  std::vector<uint8_t> source(8192);
  for (size_t k = 0; k < source.size(); ++k) source[k] = static_cast<uint8_t>(k * 131);
  for (size_t dirCount : {1u, 200u}) {
    for (bool writeBack : {false, true}) {
      for (unsigned workers : {0u, 1u, 2u, 4u, 6u, 8u, 14u}) {
        // The best of a few rounds: other work on the machine only adds.
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
          Dirs dirs(dirCount);
          CountedTempNames names(tempPrefix("measure"));
          auto start = std::chrono::steady_clock::now();
          WritePool pool(
              names,
              {.workers = workers, .startWriteBack = writeBack, .umask = sys::currentUmask()});
          for (size_t i = 0; i < files; ++i) {
            size_t size = 1024 + (i * 7919) % (7 * 1024);
            auto buffer = pool.buffer(size);
            std::copy_n(source.begin(), size, buffer.bytes().begin());
            pool.submit({.seq = i, .dir = dirs.fds[i % dirCount].get(), .mode = 0644, .shown = "f"},
                        std::move(buffer));
          }
          ASSERT_TRUE(pool.finish().ok());
          std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
          best = std::min(best, took.count());
        }
        std::printf("dirs %3zu  write-back %-3s  workers %2u  %.3f s\n", dirCount,
                    writeBack ? "yes" : "no", workers, best);
      }
    }
  }
}

}  // namespace
}  // namespace kuv
