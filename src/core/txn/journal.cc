/*
 * Keeps a run's record of what it is about to do, and reads such records back. The add methods end
 * in add(), which creates the record when none is open and gathers entries in unwritten_; flush()
 * writes them out and sync() puts them on disk, with dirty_ set from an entry's adding until its
 * sync. For reading, parseJournal() splits the bytes, and parseStaged() and removalActOf()
 * interpret single entries. A text must hold no NUL, which would end its entry early.
 */
#include "core/txn/journal.h"

#include <charconv>

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"

namespace kuv {

namespace {

// A kind left out of this switch could still be written by add(), but parseJournal() would drop
// it.
bool isKind(char byte) {
  switch (static_cast<JournalKind>(byte)) {
    case JournalKind::tempDir:
    case JournalKind::madeDir:
    case JournalKind::stagedEntry:
    case JournalKind::committing:
    case JournalKind::packageName:
    case JournalKind::stagedIdentity:
    case JournalKind::entryChecksum:
    case JournalKind::stagedFile:
    case JournalKind::removeFile:
    case JournalKind::removeDir:
    case JournalKind::removeDirOrLink:
    case JournalKind::stagedDir:
    case JournalKind::pointOfNoReturn: return true;
  }
  return false;
}

// parseStaged() splits at the first space, so "3 etc/my file" comes back as 3 and "etc/my file".
std::string numbered(uint32_t number, std::string_view rel) {
  std::string text = std::to_string(number);
  text.push_back(' ');
  text.append(rel);
  return text;
}

}  // namespace

std::vector<JournalEntry> parseJournal(std::string_view bytes) {
  std::vector<JournalEntry> entries;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) break;
    // Needs a kind and at least one byte of text: "Fa" ends at 2 and passes, a lone "F" ends at 1
    // and is skipped. The walk goes on after a skipped entry.
    if (end > start + 1 && isKind(bytes[start]))
      entries.push_back({static_cast<JournalKind>(bytes[start]),
                         std::string(bytes.substr(start + 1, end - start - 1))});
    start = end + 1;
  }
  return entries;
}

std::optional<std::pair<uint32_t, std::string>> parseStaged(std::string_view text) {
  const size_t space = text.find(' ');
  // The digits must run from the start right up to the space, ten at most, as in 4294967295. Ten
  // digits can still be too many for 32 bits: 4294967296 gets past here and is refused by
  // from_chars.
  if (space == std::string_view::npos || space == 0 || space > 10 ||
      text.find_first_not_of("0123456789") != space)
    return std::nullopt;
  uint32_t number = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + space, number);
  if (err != std::errc() || end != text.data() + space) return std::nullopt;
  return std::pair{number, std::string(text.substr(space + 1))};
}

std::optional<RemovalAct> removalActOf(JournalKind kind) {
  switch (kind) {
    case JournalKind::removeFile: return RemovalAct::file;
    case JournalKind::removeDir: return RemovalAct::dir;
    case JournalKind::removeDirOrLink: return RemovalAct::dirOrLink;
    default: return std::nullopt;
  }
}

Result<void> Journal::addTempDir(std::string_view rel) { return add(JournalKind::tempDir, rel); }

Result<void> Journal::addStagedEntry(std::string_view rel) {
  return add(JournalKind::stagedEntry, rel);
}

Result<void> Journal::addPackage(std::string_view name) {
  return add(JournalKind::packageName, name);
}

Result<void> Journal::addEntryChecksum(std::string_view checksum) {
  return add(JournalKind::entryChecksum, checksum);
}

Result<void> Journal::addStagedFile(uint32_t number, std::string_view rel) {
  return add(JournalKind::stagedFile, numbered(number, rel));
}

Result<void> Journal::addStagedDir(uint32_t number, std::string_view rel) {
  return add(JournalKind::stagedDir, numbered(number, rel));
}

Result<void> Journal::addRemovalStep(RemovalAct act, std::string_view listed) {
  switch (act) {
    case RemovalAct::none: return {};
    case RemovalAct::file: return add(JournalKind::removeFile, listed);
    case RemovalAct::dir: return add(JournalKind::removeDir, listed);
    case RemovalAct::dirOrLink: return add(JournalKind::removeDirOrLink, listed);
  }
  return {};
}

Result<void> Journal::addPointOfNoReturn(std::string_view text) {
  return add(JournalKind::pointOfNoReturn, text);
}

Result<void> Journal::add(JournalKind kind, std::string_view text) {
  // Also true after discard(), which keeps pending_ open: the next entry starts a new record in
  // the same directory. The name is the process id, so one process can keep only one record at a
  // time.
  if (!record_.valid()) {
    if (!pending_.valid()) {
      KUV_TRY_ASSIGN(pending_, root_->makeDirs(pendingDirOf("/")));
    }
    recordName_ = std::to_string(sys::processId());
    recordPath_ = joinPath(pendingDirOf(root_->dir()), recordName_);
    KUV_TRY_ASSIGN(record_, sys::createTruncateAt(pending_.get(), recordName_, 0600, recordPath_));
  }
  unwritten_.push_back(static_cast<char>(kind));
  unwritten_.append(text);
  unwritten_.push_back('\0');
  dirty_ = true;
  // Many entries, one write, for a batch.
  if (!batching_ || unwritten_.size() >= 64 * 1024) return flush();
  return {};
}

Result<void> Journal::flush() {
  if (unwritten_.empty()) return {};
  KUV_TRY(sys::writeAll(record_, unwritten_, recordPath_));
  unwritten_.clear();
  return {};
}

Result<void> Journal::sync() {
  // Tests dirty_ rather than unwritten_, since entries already flushed may not be on disk yet. It
  // is cleared only once the sync succeeds, so after a failure synced() stays false.
  if (!dirty_) return {};
  KUV_TRY(flush());
  KUV_TRY(sys::syncData(record_, recordPath_));
  dirty_ = false;
  return {};
}

void Journal::discard() {
  if (!record_.valid()) return;
  // Entries still waiting are dropped with the record, as nothing is left for them to describe.
  record_.reset();
  unwritten_.clear();
  dirty_ = false;
  (void)sys::unlinkAt(pending_.get(), recordName_, sys::Unlink::file, recordPath_);
  recordPath_.clear();
}

}  // namespace kuv
