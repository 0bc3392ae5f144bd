#include "core/journal.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/install_root.h"
#include "core/paths.h"

namespace kuv {

namespace {

// Removes the temporary files of run `prefix` from directory `rel`.
Result<void> removeTempFiles(const InstallRoot& root, const std::string& rel,
                             std::string_view prefix) {
  const std::string shown = root.shown(rel);
  auto dir = root.open(rel, sys::OpenAs::dir, sys::Follow::yes);
  if (!dir) return dir.error().isNotFound() ? Result<void>() : dir.error();
  KUV_TRY_ASSIGN(auto names, sys::readDirNamesOf(*dir, shown));
  for (const auto& name : names) {
    if (!isTempName(name, prefix)) continue;
    auto gone = sys::unlinkAt(dir->get(), name, sys::Unlink::file, joinPath(shown, name));
    if (!gone && !gone.error().isNotFound()) return gone;
  }
  return {};
}

// Replays record `name` of the pending directory `pending` backwards:
// temporary files and staged entries go, directories go when they are
// empty. Whatever is gone already is fine.
Result<void> undoRecord(const InstallRoot& root, const sys::Fd& pending, const std::string& name,
                        std::string_view prefix) {
  const std::string recordPath = joinPath(pendingDirOf(root.dir()), name);
  auto fd = sys::openReadAt(pending.get(), name, sys::Follow::no, recordPath);
  if (!fd) return fd.error().isNotFound() ? Result<void>() : fd.error();
  std::string text;
  KUV_TRY(sys::readAll(*fd, text, recordPath));
  std::vector<std::string_view> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) break;  // cut short by the kill: never acted on
    if (end > start + 1) entries.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  std::reverse(entries.begin(), entries.end());
  // A run that began its commit and whose staged entry is gone has put the
  // entry in place: the directories it made are the package's now.
  bool committed = false;
  for (auto entry : entries) {
    if (entry[0] != static_cast<char>(JournalKind::committing)) continue;
    auto staged = root.lstat(entry.substr(1));
    committed = committed || (!staged && staged.error().isNotFound());
  }
  for (auto entry : entries) {
    auto kind = static_cast<JournalKind>(entry[0]);
    std::string rel(entry.substr(1));
    if (kind == JournalKind::tempDir) {
      KUV_TRY(removeTempFiles(root, rel, prefix));
    } else if (kind == JournalKind::madeDir && !committed) {
      // Stays when not empty.
      if (auto at = root.parent(rel, "remove"))
        (void)sys::unlinkAt(at->dir.get(), at->name, sys::Unlink::dir, root.shown(rel));
    } else if (kind == JournalKind::stagedEntry) {
      auto at = root.parent(rel, "remove");
      if (!at) {
        if (at.error().isNotFound()) continue;
        return at.error();
      }
      KUV_TRY(sys::removeTreeAt(at->dir.get(), at->name, root.shown(rel)));
    }
  }
  return sys::unlinkAt(pending.get(), name, sys::Unlink::file, recordPath);
}

}  // namespace

std::string tempPrefix(std::string_view pid) {
  std::string prefix(".kuv-");
  prefix.append(pid).push_back('-');
  return prefix;
}

std::string tempName(std::string_view prefix, uint32_t number) {
  std::string name(prefix);
  name.append(std::to_string(number)).append(".new\n");
  return name;
}

bool isTempName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".new\n");
}

Result<void> undoDeadRuns(const std::string& installDir) {
  InstallRoot root(installDir);
  auto pending = root.open(pendingDirOf("/"), sys::OpenAs::dir, sys::Follow::yes);
  if (!pending) return pending.error().isNotFound() ? Result<void>() : pending.error();
  auto names = sys::readDirNamesOf(*pending, pendingDirOf(installDir));
  if (!names) return names.error();
  // Under the change lock every record present belongs to a run that is
  // gone. Names that are not all digits are what the records name.
  for (const auto& name : *names) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    KUV_TRY(undoRecord(root, *pending, name, tempPrefix(name)));
  }
  return {};
}

Result<void> Journal::add(JournalKind kind, std::string_view relPath) {
  if (!record_.valid()) {
    if (!pending_.valid()) {
      KUV_TRY_ASSIGN(pending_, root_->makeDirs(pendingDirOf("/")));
    }
    recordName_ = std::to_string(sys::processId());
    recordPath_ = joinPath(pendingDirOf(root_->dir()), recordName_);
    KUV_TRY_ASSIGN(record_, sys::createTruncateAt(pending_.get(), recordName_, 0600, recordPath_));
  }
  std::string entry;
  entry.reserve(relPath.size() + 2);
  entry.push_back(static_cast<char>(kind));
  entry.append(relPath);
  entry.push_back('\0');
  dirty_ = true;
  return sys::writeAll(record_, entry, recordPath_);
}

Result<void> Journal::sync() {
  if (!dirty_) return {};
  KUV_TRY(sys::syncData(record_, recordPath_));
  dirty_ = false;
  return {};
}

void Journal::discard() {
  if (!record_.valid()) return;
  record_.reset();
  dirty_ = false;
  (void)sys::unlinkAt(pending_.get(), recordName_, sys::Unlink::file, recordPath_);
  recordPath_.clear();
}

}  // namespace kuv
