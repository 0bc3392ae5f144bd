#include "core/txn/staged_files.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"
#include "core/txn/removal.h"

namespace kuv {

Result<void> renameStagedAt(int dir, const std::string& temp, const std::string& name,
                            const std::string& shown, bool targetSetId) {
  if (targetSetId) clearSetIdBitsAt(dir, name, shown);
  auto moved = sys::renameAt(dir, temp, dir, name, shown, shown);
  if (!moved) return sys::systemError("rename", shown, moved.error().sysErrno());
  return {};
}

Result<void> StagedFiles::record(Journal& journal) const {
  for (const File& file : files_)
    if (!file.direct)
      KUV_TRY(journal.addStagedFile(file.tempNumber, cleanBelowRoot(list_[file.listIndex])));
  return {};
}

// Staged files in an open directory are renamed relative to it, the rest
// by whole paths where the root is "/", and relative to their directory
// opened again inside it otherwise.
Result<StagedFiles::Place> StagedFiles::placeOf(const File& file) const {
  std::string rel = cleanBelowRoot(list_[file.listIndex]);
  std::string target = joinPath(root_.dir(), rel);
  if (file.dir() != ParentDirs::none) {
    std::string name = baseOf(target);
    return Place{std::move(target),
                 dirs_.fd(file.dir()),
                 tempName(tempPrefix_, file.tempNumber),
                 std::move(name),
                 {}};
  }
  if (auto system = root_.isSystemRoot(); system && *system) {
    std::string temp = joinPath(parentOf(target), tempName(tempPrefix_, file.tempNumber));
    return Place{target, sys::cwd, std::move(temp), target, {}};
  }
  KUV_TRY_ASSIGN(auto at, root_.parent(rel, "rename"));
  const int dir = at.dir.get();
  return Place{std::move(target), dir, tempName(tempPrefix_, file.tempNumber), std::move(at.name),
               std::move(at.dir)};
}

// A plain rename: the old file, if any, goes with it.
Result<void> StagedFiles::rename(const File& file) const {
  KUV_TRY_ASSIGN(const Place place, placeOf(file));
  const auto& [target, dir, from, to, owned] = place;
  return renameStagedAt(dir, from, to, target, file.targetSetId);
}

// Directories are independent of each other (a path given twice lies in
// one directory, where archive order is kept), so with many files a few
// threads share the directories: renames in different directories run in
// parallel in the kernel.
Result<void> StagedFiles::commit() const {
  std::vector<std::vector<uint32_t>> byDir(dirs_.kept());
  std::vector<uint32_t> byPath;
  size_t renamed = 0;
  for (uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].direct) continue;
    (files_[i].dir() == ParentDirs::none ? byPath : byDir[files_[i].dir()]).push_back(i);
    ++renamed;
  }

  std::atomic<size_t> nextDir{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::optional<Error> error;
  auto work = [&] {
    for (size_t d; !failed.load() && (d = nextDir++) < byDir.size();) {
      for (uint32_t i : byDir[d]) {
        auto moved = rename(files_[i]);
        if (!moved) {
          std::lock_guard lock(errorLock);
          if (!error) error = moved.error();
          failed = true;
          return;
        }
      }
    }
  };
  const size_t helpers = renamed < 512 ? 0 : std::min<size_t>(3, dirs_.kept() / 2);
  std::vector<std::thread> threads;
  if (helpers > 0 && sys::hasSeveralProcessors()) {
    // A thread that cannot start (a limit on processes, say) leaves its
    // share to the others.
    try {
      for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (error) return *error;
  for (uint32_t i : byPath) KUV_TRY(rename(files_[i]));
  return {};
}

bool StagedFiles::cancel() const {
  bool undone = true;
  for (const File& file : files_) {
    if (file.inStagedDir) continue;
    auto place = placeOf(file);
    if (!place) {
      undone = false;
      continue;
    }
    auto gone = sys::unlinkAt(place->dir, place->temp, sys::Unlink::file, place->target);
    undone = undone && (gone || gone.error().isNotFound());
  }
  return undone;
}

}  // namespace kuv
