#include "core/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/database.h"
#include "core/database_entry.h"
#include "core/install_root.h"
#include "core/paths.h"
#include "core/removal.h"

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

struct Entry {
  JournalKind kind;
  std::string text;
};

// The entries of a record; one cut short by a kill is never acted on.
std::vector<Entry> parseRecord(const std::string& text) {
  std::vector<Entry> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) break;
    if (end > start + 1)
      entries.push_back(
          {static_cast<JournalKind>(text[start]), text.substr(start + 1, end - start - 1)});
    start = end + 1;
  }
  return entries;
}

// A staged file's or directory's entry, "N REL": its temporary number and
// its target. Temporary numbers are 32-bit: anything else names no
// temporary of ours.
std::optional<std::pair<uint32_t, std::string>> parseStaged(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos || space == 0 || text.find_first_not_of("0123456789") != space ||
      space > 10 || std::stoull(text.substr(0, space)) > UINT32_MAX)
    return std::nullopt;
  return std::pair{static_cast<uint32_t>(std::stoul(text.substr(0, space))),
                   text.substr(space + 1)};
}

// Undoes a change that had not reached its point of no return, backwards:
// temporary files and the run's own entries in pending go, directories go
// when they are empty. Whatever is gone already is fine.
Result<void> undoChange(const InstallRoot& root, std::vector<Entry> entries,
                        std::string_view prefix, const std::set<std::string>& ownEntries) {
  std::reverse(entries.begin(), entries.end());
  // A run that began its commit as older runs did, and whose staged entry
  // is gone, has put the entry in place: the directories it made are the
  // package's now.
  bool committed = false;
  for (const auto& entry : entries) {
    if (entry.kind != JournalKind::committing || !ownEntries.contains(entry.text)) continue;
    auto staged = root.lstat(entry.text);
    committed = committed || (!staged && staged.error().isNotFound());
  }
  for (const auto& [kind, rel] : entries) {
    if (kind == JournalKind::tempDir) {
      KUV_TRY(removeTempFiles(root, rel, prefix));
    } else if (kind == JournalKind::madeDir && !committed) {
      // Stays when not empty.
      if (auto at = root.parent(rel, "remove"))
        (void)sys::unlinkAt(at->dir.get(), at->name, sys::Unlink::dir, root.shown(rel));
    } else if (kind == JournalKind::stagedDir) {
      // Its temporary name, with all it holds: only this run wrote there.
      auto staged = parseStaged(rel);
      if (!staged) continue;
      auto at = root.parent(staged->second, "remove");
      if (!at) {
        if (at.error().isNotFound()) continue;
        return at.error();
      }
      if (at->name == ".") continue;
      const std::string temp = tempName(prefix, staged->first);
      KUV_TRY(sys::removeTreeAt(at->dir.get(), temp, root.shown(staged->second)));
    } else if (kind == JournalKind::stagedEntry && ownEntries.contains(rel)) {
      auto at = root.parent(rel, "remove");
      if (!at) {
        if (at.error().isNotFound()) continue;
        return at.error();
      }
      KUV_TRY(sys::removeTreeAt(at->dir.get(), at->name, root.shown(rel)));
    }
  }
  return {};
}

// The staged file `text` ("N REL") renamed onto its target, unless that
// happened already.
// Also a staged directory's.
Result<void> renameStaged(const InstallRoot& root, const std::string& text, std::string_view prefix,
                          RemovalSteps& touched) {
  auto parsed = parseStaged(text);
  if (!parsed) return {};
  const std::string& rel = parsed->second;
  const std::string shown = root.shown(rel);
  auto at = root.parent(rel, "rename");
  if (!at) return at.error().isNotFound() ? Result<void>() : at.error();
  if (at->name == ".") return {};
  const std::string temp = tempName(prefix, parsed->first);
  auto staged = sys::statAt(at->dir.get(), temp, sys::Follow::no, shown);
  if (!staged) return staged.error().isNotFound() ? Result<void>() : staged.error();
  // A hard link elsewhere to a replaced set-ID file must not keep a
  // privileged copy of the old version.
  auto old = sys::statAt(at->dir.get(), at->name, sys::Follow::no, shown);
  if (!staged->isDir() && old && old->isRegular() && (old->mode & (S_ISUID | S_ISGID)) != 0)
    clearSetIdBitsAt(at->dir.get(), at->name, shown);
  // A file system that cannot be synced leaves the record for later.
  KUV_TRY(touched.note(at->dir.get(), shown));
  auto moved = sys::renameAt(at->dir.get(), temp, at->dir.get(), at->name, shown, shown);
  if (!moved) return sys::systemError("rename", shown, moved.error().sysErrno());
  return {};
}

// Rolls forward a change past its point of no return (see journal.h).
Result<void> finishChange(const InstallRoot& root, const sys::Fd& pending,
                          const std::vector<Entry>& entries, std::string_view prefix, long pid) {
  std::string name, identity;
  for (const auto& [kind, text] : entries) {
    if (kind == JournalKind::packageName && isValidPackageName(text)) name = text;
    if (kind == JournalKind::stagedIdentity) identity = text;
  }
  KUV_TRY_ASSIGN(auto entry, EntryRecovery::find(root, pending, pid, name, identity));
  std::vector<sys::Fd> syncAt;
  // The file systems deleted from and renamed in.
  RemovalSteps touched;

  // The old version's steps first, as the run took them (a directory that
  // a new file replaces goes before its rename), and only for paths that
  // the old list names.
  KUV_TRY_ASSIGN(auto lines, readFilesList(root, entry.oldList()));
  std::unordered_set<std::string> listed(lines.begin(), lines.end());
  lines.clear();
  for (const auto& [kind, text] : entries) {
    if (kind != JournalKind::removeFile && kind != JournalKind::removeDir &&
        kind != JournalKind::removeDirOrLink)
      continue;
    if (!listed.contains(text)) continue;
    RemovalStep step{
        .act = static_cast<RemovalStep::Act>(kind), .listed = text, .shown = root.shown(text)};
    KUV_TRY(takeRemovalStep(root, step, touched));
  }
  // Then the staged directories, which the files below them are renamed in
  // by their paths.
  for (const auto& [kind, text] : entries)
    if (kind == JournalKind::stagedDir) KUV_TRY(renameStaged(root, text, prefix, touched));
  for (const auto& [kind, text] : entries)
    if (kind == JournalKind::stagedFile) KUV_TRY(renameStaged(root, text, prefix, touched));
  KUV_TRY(entry.finish(syncAt));
  for (const auto& [kind, rel] : entries)
    if (kind == JournalKind::tempDir) KUV_TRY(removeTempFiles(root, rel, prefix));
  // Finished means on disk, before the record goes.
  KUV_TRY(touched.syncAll());
  for (const auto& fd : syncAt) KUV_TRY(sys::syncFileSystem(fd, root.dir()));
  return sys::syncFileSystem(pending, pendingDirOf(root.dir()));
}

// Replays record `name` of the pending directory `pending` and deletes it.
Result<void> replayRecord(const InstallRoot& root, const sys::Fd& pending, const std::string& name,
                          RecoveryObserver* observer) {
  long pid = 0;
  if (name.size() > 18) return {};
  pid = std::stol(name);
  const std::string prefix = tempPrefix(name);
  const std::string recordPath = joinPath(pendingDirOf(root.dir()), name);
  auto fd = sys::openReadAt(pending.get(), name, sys::Follow::no, recordPath);
  if (!fd) return fd.error().isNotFound() ? Result<void>() : fd.error();
  std::string text;
  KUV_TRY(sys::readAll(*fd, text, recordPath));
  std::vector<Entry> entries = parseRecord(text);
  const bool finish = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
    return e.kind == JournalKind::pointOfNoReturn;
  });
  if (observer) observer->onRecovering(name, finish);
  if (finish) {
    KUV_TRY(finishChange(root, pending, entries, prefix, pid));
  } else {
    const std::set<std::string> own = {layout::inPending(layout::stagingName(pid)),
                                       layout::inPending(layout::parkingName(pid))};
    KUV_TRY(undoChange(root, std::move(entries), prefix, own));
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

Result<void> undoDeadRuns(const std::string& installDir, RecoveryObserver* observer) {
  InstallRoot root(installDir);
  auto pending = root.open(pendingDirOf("/"), sys::OpenAs::dir, sys::Follow::yes);
  if (!pending) return pending.error().isNotFound() ? Result<void>() : pending.error();
  auto names = sys::readDirNamesOf(*pending, pendingDirOf(installDir));
  if (!names) return names.error();
  // Under the change lock every record present belongs to a run that is
  // gone. Names that are not all digits are what the records name.
  std::optional<Error> failed;
  for (const auto& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto replayed = replayRecord(root, *pending, name, observer); !replayed && !failed)
      failed = replayed.error();
  }
  if (failed) return *failed;
  return {};
}

Result<void> Journal::add(JournalKind kind, std::string_view text) {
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
  if (!dirty_) return {};
  KUV_TRY(flush());
  KUV_TRY(sys::syncData(record_, recordPath_));
  dirty_ = false;
  return {};
}

void Journal::discard() {
  if (!record_.valid()) return;
  record_.reset();
  unwritten_.clear();
  dirty_ = false;
  (void)sys::unlinkAt(pending_.get(), recordName_, sys::Unlink::file, recordPath_);
  recordPath_.clear();
}

}  // namespace kuv
