/*
 * Maps paths below directories that are still under temporary names to where they are built
 * meanwhile, then renames those directories into place or deletes them. Members go through
 * place(), which rewrites the path and remembers the first one below a directory replacing a file.
 * commit() and cancel() are the two ways out, and both pass over entries marked dropped.
 */
#include "core/txn/staged_dirs.h"

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/txn/layout.h"

namespace kuv {

void StagedDirs::add(const std::string& clean, std::string staging, uint32_t number,
                     bool replacesFile) {
  // Taken before the push, so the size is the new entry's index.
  index_.emplace(clean, static_cast<uint32_t>(dirs_.size()));
  dirs_.push_back({clean, std::move(staging), number, replacesFile, "", ""});
}

// Updates last_ though const, so concurrent calls on one object would race.
const StagedDirs::Dir* StagedDirs::holding(const std::string& clean) const {
  if (dirs_.empty()) return nullptr;
  // The separator check keeps /a/bc from counting as inside /a/b.
  auto holds = [&](const Dir& dir) {
    return clean.starts_with(dir.clean) &&
           (clean.size() == dir.clean.size() || clean[dir.clean.size()] == '/');
  };
  // Members come a directory at a time: most often the one found last.
  if (holds(dirs_[last_])) return &dirs_[last_];
  // Climbs from the path itself to the root, one lookup a level: /a/b/c, /a/b, /a, /.
  for (std::string up = clean;; up = parentOf(up)) {
    if (auto found = index_.find(up); found != index_.end()) {
      last_ = found->second;
      return &dirs_[found->second];
    }
    if (up == "/") return nullptr;
  }
}

std::string StagedDirs::stagingOf(const std::string& clean) const {
  const Dir* dir = holding(clean);
  return dir ? dir->staging + clean.substr(dir->clean.size()) : clean;
}

Result<std::string> StagedDirs::place(const std::string& clean, std::string_view op,
                                      const std::string& target, bool isFile, uint32_t listIndex) {
  const Dir* found = holding(clean);
  if (!found) return clean;
  // The index turns the const result into an entry that can be changed.
  Dir& dir = dirs_[static_cast<size_t>(found - dirs_.data())];
  // Opened for writing, a directory would refuse.
  if (clean == dir.clean) {
    if (isFile) return sys::systemError("open", target, EISDIR);
  } else if (dir.replacesFile && dir.firstTarget.empty()) {
    dir.firstOp = op;
    dir.firstTarget = target;
    dir.firstIndex = listIndex;
  }
  // With /a/b staged as /a/t, /a/b/c becomes /a/t/c.
  return dir.staging + clean.substr(dir.clean.size());
}

// After the old version's steps, before the files below them are renamed
// by their paths.
Result<void> StagedDirs::commit(const InstallRoot& root, std::string_view tempPrefix) const {
  for (const Dir& dir : dirs_) {
    if (dir.dropped) continue;
    const std::string target = joinPath(root.dir(), dir.clean);
    KUV_TRY_ASSIGN(auto at, root.parent(dir.clean, "rename"));
    auto moved = sys::renameAt(at.dir.get(), tempName(tempPrefix, dir.tempNumber), at.dir.get(),
                               at.name, target, target);
    // The first failure ends the loop; directories already renamed stay renamed.
    if (!moved) return sys::systemError("rename", target, moved.error().sysErrno());
  }
  return {};
}

bool StagedDirs::cancel(const InstallRoot& root) const {
  bool undone = true;
  for (const Dir& dir : dirs_) {
    if (dir.dropped) continue;
    // A failure is only remembered, so the remaining directories are still tried.
    auto at = root.parent(dir.staging, "remove");
    undone =
        at && sys::removeTreeAt(at->dir.get(), at->name, root.shown(dir.staging)).ok() && undone;
  }
  return undone;
}

}  // namespace kuv
