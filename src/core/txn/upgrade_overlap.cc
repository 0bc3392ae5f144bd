// What an upgrade's removal has to know of the install that replaces the
// package: which paths the new version installs (by what they resolve to),
// which are its own staged names, and what stands in the way of a member
// unless the old version's steps take it away.
#include "core/txn/upgrade_overlap.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "core/base/paths.h"
#include "core/sys/file_id.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"
#include "core/txn/database.h"
#include "core/txn/layout.h"

namespace kuv {

namespace {

// The last element of a cleaned path below the root, where "/" is the
// root's own ".".
std::string nameOf(const std::string& clean) {
  return clean == "/" ? std::string(".") : baseOf(clean);
}

}  // namespace

Result<void> UpgradeOverlap::earlierFailure(Result<void> walk, const std::string& name,
                                            const std::vector<StagedFiles::File>& waiting) const {
  // The first such member in archive order: its place in the list, the
  // path of what stands in its way, and its failure.
  struct Blocked {
    uint32_t index;
    std::string obstacle;
    Error error;
  };
  std::optional<Blocked> first;
  auto note = [&](uint32_t index, std::string obstacle, Error error) {
    if (!first || index < first->index)
      first = Blocked{index, std::move(obstacle), std::move(error)};
  };
  auto replacesDir = [&](const StagedFiles::File& file) {
    if (!file.replacesDir) return;
    std::string clean = cleanBelowRoot(list_[file.listIndex]);
    Error error = sys::systemError("open", joinPath(root_.dir(), clean), EISDIR);
    note(file.listIndex, std::move(clean), std::move(error));
  };
  for (const StagedFiles::File& file : files_.all()) replacesDir(file);
  for (const StagedFiles::File& file : waiting) replacesDir(file);
  for (const StagedDirs::Dir& dir : dirs_.all())
    if (dir.replacesFile && !dir.firstTarget.empty())
      note(dir.firstIndex, dir.clean, sys::systemError(dir.firstOp, dir.firstTarget, ENOTDIR));
  if (!first || !isValidPackageName(name)) return walk;
  // What stands in the way goes with the old version when its list names
  // it: then the walk's own failure is the first. A list that cannot be
  // read leaves the walk's.
  const std::string entry = Database::pkgDirRel(name);
  auto installed = root_.lstat(entry);
  if (!installed) return installed.error().isNotFound() ? Result<void>(first->error) : walk;
  auto listed = Database(root_).readFilesListStrict(entry);
  if (!listed) return walk;
  for (const std::string& line : *listed)
    if (cleanBelowRoot(line) == first->obstacle) return walk;
  return first->error;
}

Result<void> UpgradeOverlap::checkInstalled(const std::string& name,
                                            const std::vector<StagedFiles::File>& waiting) const {
  // A file over a directory, or members below a directory where a file
  // stands, need an installed version whose removal takes the old path
  // away (the commit checks that); without one the install fails as it
  // would at the first of them, before the entry's place is made. The
  // files still waiting for their names come last in archive order.
  std::optional<Error> unreplaced;
  auto replacesDir = [&](const StagedFiles::File& file) {
    if (file.replacesDir && !unreplaced)
      unreplaced = sys::systemError(
          "open", joinPath(root_.dir(), cleanBelowRoot(list_[file.listIndex])), EISDIR);
  };
  for (const StagedFiles::File& file : files_.all()) replacesDir(file);
  for (const StagedFiles::File& file : waiting) replacesDir(file);
  for (const StagedDirs::Dir& dir : dirs_.all())
    if (!unreplaced && !dir.firstTarget.empty())
      unreplaced = sys::systemError(dir.firstOp, dir.firstTarget, ENOTDIR);
  if (unreplaced) {
    auto installed = root_.lstat(Database::pkgDirRel(name));
    if (!installed && !installed.error().isNotFound()) return installed.error();
    if (!installed) return *unreplaced;
  }
  return {};
}

// Paths are the same when their parents resolve to the same directory and
// their names agree: a merged /bin -> usr/bin makes bin/sh and usr/bin/sh
// one path.
Result<bool> UpgradeOverlap::installs(const sys::Fd& dir, const std::string& name) {
  auto key = [](const sys::FileStatus& st, std::string_view n) { return FileId::of(st).keyOf(n); };
  if (!installedKnown_) {
    installedKnown_ = true;
    std::unordered_map<std::string, std::optional<sys::FileStatus>> parents;
    for (uint32_t i = 0; i < list_.size(); ++i) {
      std::string clean = cleanBelowRoot(list_[i]);
      std::string above = clean == "/" ? "/" : parentOf(clean);
      // Nothing of the old version lies below a staged directory.
      if (dirs_.stagingOf(above) != above) continue;
      auto known = parents.find(above);
      if (known == parents.end()) {
        std::optional<sys::FileStatus> st;
        auto fd = root_.open(above, sys::OpenAs::dirHandle, sys::Follow::yes);
        if (fd) {
          KUV_TRY_ASSIGN(st, sys::fstat(*fd, root_.shown(above)));
        } else if (!fd.error().isNotFound()) {
          return fd.error();
        }
        known = parents.emplace(above, st).first;
      }
      if (known->second) installed_.insert(key(*known->second, nameOf(clean)));
    }
    for (const StagedFiles::File& file : files_.all()) {
      if (!file.replacesDir) continue;
      std::string clean = cleanBelowRoot(list_[file.listIndex]);
      auto known = parents.find(parentOf(clean));
      if (known != parents.end() && known->second)
        replacing_.insert(key(*known->second, nameOf(clean)));
    }
    // Nor is the file where a directory is staged.
    for (const StagedDirs::Dir& staged : dirs_.all()) {
      if (!staged.replacesFile) continue;
      auto known = parents.find(parentOf(staged.clean));
      if (known != parents.end() && known->second)
        replacing_.insert(key(*known->second, nameOf(staged.clean)));
    }
  }
  KUV_TRY_ASSIGN(auto st, sys::fstat(dir, name));
  const std::string k = key(st, name);
  return installed_.contains(k) && !replacing_.contains(k);
}

void UpgradeOverlap::removes(std::vector<RemovalStep> steps) { steps_ = std::move(steps); }

// Whatever the install made, files and directories, has a temporary name
// until the commit.
bool UpgradeOverlap::isStaged(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return isTempName(slash == std::string_view::npos ? path : path.substr(slash + 1), tempPrefix_);
}

// A file that replaces a directory needs the old version's removal to take
// the whole directory away first; found out while nothing has changed.
Result<void> UpgradeOverlap::checkReplacedDirs() const {
  for (const StagedFiles::File& file : files_.all()) {
    if (!file.replacesDir) continue;
    const std::string target = joinPath(root_.dir(), cleanBelowRoot(list_[file.listIndex]));
    auto removes = [&](const RemovalStep& step) {
      return step.shown == target &&
             (step.act == RemovalStep::Act::dir || step.act == RemovalStep::Act::dirOrLink);
    };
    if (std::none_of(steps_.begin(), steps_.end(), removes))
      return sys::systemError("open", target, EISDIR);
  }
  return {};
}

// A staged directory needs the old version's removal to take away the file
// at its path; where none does, the install goes as it would over a file
// that stays: it fails at the first member below the directory, and
// without one leaves the file as it is.
Result<void> UpgradeOverlap::checkStagedDirs() {
  for (StagedDirs::Dir& dir : dirs_.all()) {
    if (!dir.replacesFile) continue;
    const std::string target = joinPath(root_.dir(), dir.clean);
    auto removes = [&](const RemovalStep& step) {
      return step.shown == target && step.act == RemovalStep::Act::file;
    };
    if (std::any_of(steps_.begin(), steps_.end(), removes)) continue;
    if (!dir.firstTarget.empty()) return sys::systemError(dir.firstOp, dir.firstTarget, ENOTDIR);
    KUV_TRY_ASSIGN(auto at, root_.parent(dir.staging, "remove"));
    KUV_TRY(sys::unlinkAt(at.dir.get(), at.name, sys::Unlink::dir, target));
    dir.dropped = true;
  }
  return {};
}

}  // namespace kuv
