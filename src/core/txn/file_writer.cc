#include "core/txn/file_writer.h"

#include <algorithm>
#include <optional>

#include "core/base/paths.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"
#include "core/txn/layout.h"

namespace kuv {

FileWriter::FileWriter(Journal& journal, StagedFiles& staged, const ParentDirs& dirs,
                       std::string tempPrefix, size_t maxWaiting)
    : journal_(journal),
      staged_(staged),
      dirs_(dirs),
      tempPrefix_(std::move(tempPrefix)),
      maxWaiting_(maxWaiting),
      umask_(sys::currentUmask()),
      // Each worker holds a file open; the descriptors otherwise kept for
      // waiting files are theirs.
      workersWanted_(WritePool::defaultWorkers() > 0 &&
                     maxWaiting_ >= 2 * WritePool::defaultWorkers()) {}

FileWriter::~FileWriter() { stop(); }

void FileWriter::stop() {
  if (pool_) (void)stopWorkers();
}

Result<void> FileWriter::recordStagedDir(uint32_t number, const std::string& clean) {
  {
    std::lock_guard lock(recordLock_);
    KUV_TRY(journal_.addStagedDir(number, clean));
    KUV_TRY(journal_.sync());
    recordSynced_ = ++recordAdded_;
  }
  // The sync served the files waiting for their names too.
  return nameWaiting();
}

std::vector<StagedFiles::File> FileWriter::waitingFiles() const {
  std::vector<StagedFiles::File> files;
  files.reserve(waiting_.size());
  for (const Waiting& w : waiting_) files.push_back(w.file);
  return files;
}

Result<sys::Fd> FileWriter::createCurrent(mode_t mode) {
  const ParentDirs::At there = dirs_.at(dirs_.current(), currentTarget_, baseOf(currentTarget_));
  if (current_.direct) {
    KUV_TRY_ASSIGN(auto fd, sys::createExclusiveAt(there.dir, there.name, mode, currentTarget_));
    currentUnnamed_ = false;
    staged_.add(current_);
    return fd;
  }
  // An unnamed file, named only once it is whole, so that a killed copy
  // leaves nothing behind. File systems without O_TMPFILE get a named file
  // at once, which the pending record still lets a later run remove.
  auto unnamed = there.dir == sys::cwd
                     ? sys::openTmpFileIn(parentOf(currentTarget_), mode, currentTarget_)
                     : sys::openTmpFileAt(there.dir, mode, currentTarget_);
  if (unnamed) {
    currentUnnamed_ = true;
    return std::move(*unnamed);
  }
  currentUnnamed_ = false;
  KUV_TRY(journal_.sync());
  for (;;) {
    current_.tempNumber = counter_++;
    const ParentDirs::At temp =
        dirs_.at(dirs_.current(), currentTarget_, tempName(tempPrefix_, current_.tempNumber));
    auto fd = sys::createExclusiveAt(temp.dir, temp.name, mode, currentTarget_);
    if (fd) {
      staged_.add(current_);
      return std::move(*fd);
    }
    if (!fd.error().isExists()) return fd.error();
  }
}

Result<void> FileWriter::endFile(sys::Fd& fd) {
  // Written back from now on, while the next files are copied, so that the
  // commit's sync has little left to wait for.
  (void)sys::startWriteBack(fd, currentTarget_);  // the commit's sync reports failures
  if (!currentUnnamed_) return sys::close(fd, currentTarget_);
  // A file of a directory that the pending record names on disk already is
  // named at once, unless files wait before it, whose order it keeps. The
  // others wait, unless their directory is not kept open.
  if (journal_.synced() && waiting_.empty()) {
    KUV_TRY(linkStaged(fd, current_, currentTarget_));
    return sys::close(fd, currentTarget_);
  }
  waiting_.push_back({std::move(fd), current_, currentTarget_});
  if (waiting_.size() >= maxWaiting_ || current_.dir() == ParentDirs::none) return nameWaiting();
  return {};
}

Result<void> FileWriter::linkStaged(const sys::Fd& fd, StagedFiles::File file,
                                    const std::string& target) {
  for (;;) {
    file.tempNumber = counter_++;
    const ParentDirs::At temp =
        dirs_.at(file.dir(), target, tempName(tempPrefix_, file.tempNumber));
    auto linked = sys::linkTmpFileAt(fd, temp.dir, temp.name, target);
    if (linked) {
      staged_.add(file);
      return {};
    }
    if (!linked.error().isExists())
      return sys::systemError("open", target, linked.error().sysErrno());
  }
}

// One sync of the pending record, then the waiting files get their names.
Result<void> FileWriter::nameWaiting() {
  KUV_TRY(journal_.sync());
  for (Waiting& w : waiting_) {
    KUV_TRY(linkStaged(w.fd, w.file, w.target));
    KUV_TRY(sys::close(w.fd, w.target));
  }
  waiting_.clear();
  return {};
}

// The names of the workers' temporaries come from the same counter as the
// reader's, and none is given before the pending record naming its
// directory is on disk. The worker that finds it not on disk yet syncs it
// with everything recorded so far: one sync serves the files of all the
// directories the reader has gone through meanwhile.
class FileWriter::Names : public TempNames {
 public:
  explicit Names(FileWriter& writer) : writer_(writer) {}
  uint32_t take() override { return writer_.counter_++; }
  std::string nameOf(uint32_t number) const override {
    return tempName(writer_.tempPrefix_, number);
  }
  Result<void> beforeNaming(const FileJob& job) override {
    std::lock_guard lock(writer_.recordLock_);
    if (writer_.recordSynced_ >= job.tag) return {};
    const uint64_t added = writer_.recordAdded_;
    KUV_TRY(writer_.journal_.sync());
    writer_.recordSynced_ = added;
    return {};
  }

 private:
  FileWriter& writer_;
};

Result<void> FileWriter::recordTempDir(std::string_view relPath) {
  std::lock_guard lock(recordLock_);
  ++recordAdded_;
  return journal_.addTempDir(relPath);
}

namespace {

// An error that only stops the reader: the failure that stopped the
// workers comes earlier in the archive and is the one reported.
Error stoppedByWorkers() { return Error("stopped by an earlier failure"); }

}  // namespace

Result<void> FileWriter::beforeFile() {
  // Threads only pay off past a few files; before, the files are written
  // here.
  if (!pool_ && workersWanted_ && ++filesBeforeWorkers_ > inlineFiles) return startWorkers();
  return {};
}

Result<void> FileWriter::write(const StagedFiles::File& file, const std::string& target,
                               mode_t mode, uint64_t size, const WritePool::Chunks& next) {
  current_ = file;
  currentTarget_ = target;
  if (pool_) {
    FileJob job{.seq = nextSeq_, .mode = mode, .shown = currentTarget_};
    if (current_.direct) job.finalName = baseOf(currentTarget_);
    // A directory not kept open has its descriptor only until the next
    // one: its files are written here, before the reader goes on.
    const bool waits = size <= WritePool::streamAbove && current_.dir() != ParentDirs::none;
    job.dir = dirs_.fd(current_.dir());
    // No descriptor at all: the rest of the files are written here, by
    // whole paths.
    if (job.dir < 0) {
      KUV_TRY(stopWorkers());
    } else {
      {
        std::lock_guard lock(recordLock_);
        job.tag = recordAdded_;
      }
      ++nextSeq_;
      staged_.add(current_);
      bool going;
      if (waits) {
        WritePool::Buffer data = pool_->buffer(size);
        size_t filled = 0;
        std::optional<Error> unread;
        for (;;) {
          auto piece = next();
          if (!piece) {
            unread = piece.error();
            break;
          }
          if (piece->empty()) break;
          if (piece->size() > size - filled) {
            unread = Error("more data than the size of " + currentTarget_);
            break;
          }
          std::copy(piece->begin(), piece->end(), data.bytes().begin() + filled);
          filled += piece->size();
        }
        going = unread ? pool_->abandon(job, std::move(*unread))
                       : pool_->submit(std::move(job), std::move(data));
      } else {
        going = pool_->stream(job, next);
      }
      if (!going) return stoppedByWorkers();
      return {};
    }
  }
  // Created with its final mode where the creation mask lets it through,
  // which spares a chmod for nearly every file; set-user-ID and the like,
  // and bits the mask takes away, are set on the open file afterwards.
  const bool modeSurvives = (mode & ~mode_t{0777}) == 0 && (mode & umask_) == 0;
  auto fd = createCurrent(modeSurvives ? mode : 0600);
  if (!fd) return fd.error();
  for (;;) {
    auto piece = next();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    KUV_TRY(sys::writeAll(*fd, piece->data(), piece->size(), currentTarget_));
  }
  if (!modeSurvives) KUV_TRY(sys::fchmod(*fd, mode, currentTarget_));
  return endFile(*fd);
}

Result<void> FileWriter::startWorkers() {
  workersWanted_ = false;
  // The files so far keep their places in archive order.
  KUV_TRY(nameWaiting());
  names_ = std::make_unique<Names>(*this);
  pooledFrom_ = staged_.size();
  pool_ = std::make_unique<WritePool>(*names_, WritePool::Options{.umask = umask_});
  return {};
}

// Waits for the workers. Their files are among the staged ones from the
// start, in archive order, and keep their places once named, failures
// included, so that undoing removes them too.
Result<void> FileWriter::stopWorkers() {
  Result<void> done = pool_->finish();
  staged_.name(pooledFrom_,
               [&](size_t i, const StagedFiles::File& file) -> std::optional<uint32_t> {
                 // Made under its own name, in a directory that goes whole.
                 if (file.direct) return 0;
                 if (i >= pool_->jobs()) return std::nullopt;
                 const kuv::StagedFile result = pool_->result(i);
                 if (!result.named) return std::nullopt;
                 return result.number;
               });
  pool_.reset();
  return done;
}

Result<void> FileWriter::finish(Result<void> walk) {
  if (!pool_) return walk;
  if (!walk) pool_->fail(nextSeq_, walk.error());
  return stopWorkers();
}

}  // namespace kuv
