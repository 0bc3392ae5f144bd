#include "core/journal.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/paths.h"

namespace kuv {

namespace {

// Removes the temporary files of run `prefix` from `dir`.
Result<void> removeTempFiles(const std::string& dir, std::string_view prefix) {
  auto names = sys::readDirNames(dir);
  if (!names) return names.error().isNotFound() ? Result<void>() : names.error();
  for (const auto& name : *names) {
    if (!isTempName(name, prefix)) continue;
    std::string path = joinPath(dir, name);
    auto gone = sys::unlinkAt(sys::cwd, path, sys::Unlink::file, path);
    if (!gone && !gone.error().isNotFound()) return gone;
  }
  return {};
}

// Replays one record backwards: temporary files and staged entries go,
// directories go when they are empty. Whatever is gone already is fine.
Result<void> undoRecord(const std::string& installDir, const std::string& recordPath,
                        std::string_view prefix) {
  auto fd = sys::openRead(recordPath);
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
    auto staged = sys::lstat(joinPath(installDir, cleanBelowRoot(entry.substr(1))));
    committed = committed || (!staged && staged.error().isNotFound());
  }
  for (auto entry : entries) {
    auto kind = static_cast<JournalKind>(entry[0]);
    std::string path = joinPath(installDir, cleanBelowRoot(entry.substr(1)));
    if (kind == JournalKind::tempDir) {
      KUV_TRY(removeTempFiles(path, prefix));
    } else if (kind == JournalKind::madeDir && !committed) {
      (void)sys::unlinkAt(sys::cwd, path, sys::Unlink::dir, path);  // stays when not empty
    } else if (kind == JournalKind::stagedEntry) {
      KUV_TRY(sys::removeTree(path));
    }
  }
  return sys::unlinkAt(sys::cwd, recordPath, sys::Unlink::file, recordPath);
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
  std::string dir = pendingDirOf(installDir);
  auto names = sys::readDirNames(dir);
  if (!names) return names.error().isNotFound() ? Result<void>() : names.error();
  // Under the change lock every record present belongs to a run that is
  // gone. Names that are not all digits are what the records name.
  for (const auto& name : *names) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    KUV_TRY(undoRecord(installDir, joinPath(dir, name), tempPrefix(name)));
  }
  return {};
}

Result<void> Journal::add(JournalKind kind, std::string_view relPath) {
  if (!record_.valid()) {
    std::string dir = pendingDirOf(installDir_);
    KUV_TRY(sys::makeDirAll(dir));
    recordPath_ = joinPath(dir, std::to_string(sys::processId()));
    auto fd = sys::createTruncate(recordPath_, 0600);
    if (!fd) return fd.error();
    record_ = std::move(*fd);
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
  (void)sys::unlinkAt(sys::cwd, recordPath_, sys::Unlink::file, recordPath_);
  recordPath_.clear();
}

}  // namespace kuv
