#include "core/txn/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/base/paths.h"
#include "core/sys/file_id.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"
#include "core/txn/database.h"
#include "core/txn/database_entry.h"
#include "core/txn/journal.h"
#include "core/txn/layout.h"
#include "core/txn/removal.h"
#include "core/txn/staged_files.h"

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

// Undoes a change that had not reached its point of no return, backwards:
// the run's temporary files and directories and its own entries in
// pending go. Whatever is gone already is fine. A directory that a record
// names by its own name stays: nothing proves that the run made it.
Result<void> undoChange(const InstallRoot& root, std::vector<JournalEntry> entries,
                        std::string_view prefix, const std::set<std::string>& ownEntries) {
  std::reverse(entries.begin(), entries.end());
  for (const auto& [kind, rel] : entries) {
    if (kind == JournalKind::tempDir) {
      KUV_TRY(removeTempFiles(root, rel, prefix));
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

// The targets of staged files and directories that are in place already
// (their temporary names are gone, their targets there), among those
// whose last element `names` holds: after the point of no return what
// stands there is the new version's. Each is keyed by its parent's FileId
// and its name, which hold within this run.
Result<std::unordered_set<std::string>> placedTargets(
    const InstallRoot& root, const std::vector<JournalEntry>& entries, std::string_view prefix,
    const std::unordered_set<std::string>& names) {
  std::unordered_set<std::string> placed;
  for (const auto& [kind, text] : entries) {
    if (kind != JournalKind::stagedFile && kind != JournalKind::stagedDir) continue;
    auto staged = parseStaged(text);
    if (!staged || !names.contains(baseOf(cleanBelowRoot(staged->second)))) continue;
    const std::string shown = root.shown(staged->second);
    auto at = root.parent(staged->second, "rename");
    if (!at) {
      if (at.error().isNotFound() || at.error().sysErrno() == ENOTDIR) continue;
      return at.error();
    }
    auto temp = sys::statAt(at->dir.get(), tempName(prefix, staged->first), sys::Follow::no, shown);
    if (temp) continue;
    if (!temp.error().isNotFound()) return temp.error();
    auto target = sys::statAt(at->dir.get(), at->name, sys::Follow::no, shown);
    if (!target) {
      if (target.error().isNotFound()) continue;
      return target.error();
    }
    KUV_TRY_ASSIGN(auto parent, sys::fstat(at->dir, shown));
    placed.insert(FileId::of(parent).keyOf(at->name));
  }
  return placed;
}

// Whether the removal step of `listed` would act on what the new version
// put in place (a directory spelled without its "/" that became a file).
Result<bool> isPlaced(const InstallRoot& root, const std::string& listed,
                      const std::unordered_set<std::string>& placed) {
  if (placed.empty()) return false;
  auto at = root.parent(listed, "remove");
  if (!at) {
    if (at.error().isNotFound() || at.error().sysErrno() == ENOTDIR) return false;
    return at.error();
  }
  KUV_TRY_ASSIGN(auto parent, sys::fstat(at->dir, root.shown(listed)));
  return placed.contains(FileId::of(parent).keyOf(at->name));
}

// The staged file `text` ("N REL") renamed onto its target, unless that
// happened already. Also a staged directory's.
Result<void> renameStaged(const InstallRoot& root, const std::string& text, std::string_view prefix,
                          SyncSet& touched) {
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
  auto old = sys::statAt(at->dir.get(), at->name, sys::Follow::no, shown);
  const bool setId =
      !staged->isDir() && old && old->isRegular() && (old->mode & (S_ISUID | S_ISGID)) != 0;
  // A file system that cannot be synced leaves the record for later.
  KUV_TRY(touched.noteOpen(at->dir.get(), shown));
  return renameStagedAt(at->dir.get(), temp, at->name, shown, setId);
}

// Rolls forward a change past its point of no return.
Result<void> finishChange(const InstallRoot& root, const sys::Fd& pending,
                          const std::vector<JournalEntry>& entries, std::string_view prefix,
                          long pid) {
  StoppedEntryChange change;
  change.pid = pid;
  for (const auto& [kind, text] : entries) {
    if (kind == JournalKind::packageName && isValidPackageName(text)) change.name = text;
    if (kind == JournalKind::entryChecksum) change.checksum = text;
    if (kind == JournalKind::entryChecksum || kind == JournalKind::stagedIdentity)
      change.install = true;
  }
  const Database db(root);
  KUV_TRY_ASSIGN(auto entry, db.recoverEntry(pending, change));
  std::vector<sys::Fd> syncAt;
  // The file systems deleted from and renamed in.
  SyncSet touched;
  RemovalDirs dirs(touched);

  // The old version's steps first, as the run took them (a directory that
  // a new file replaces goes before its rename), and only for paths that
  // the old list names and where the new version is not in place yet.
  KUV_TRY_ASSIGN(auto lines, db.readFilesListStrict(entry.oldList()));
  std::unordered_set<std::string> listed(lines.begin(), lines.end());
  lines.clear();
  std::unordered_set<std::string> stepNames;
  for (const auto& [kind, text] : entries)
    if (removalActOf(kind) && listed.contains(text)) stepNames.insert(baseOf(cleanBelowRoot(text)));
  KUV_TRY_ASSIGN(auto placed, placedTargets(root, entries, prefix, stepNames));
  for (const auto& [kind, text] : entries) {
    auto act = removalActOf(kind);
    if (!act || !listed.contains(text)) continue;
    KUV_TRY_ASSIGN(bool isNew, isPlaced(root, text, placed));
    if (isNew) continue;
    RemovalStep step{.act = *act, .listed = text, .shown = root.shown(text)};
    KUV_TRY(takeRemovalStep(root, step, dirs));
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
  for (const auto& fd : syncAt) KUV_TRY(touched.noteOpen(fd.get(), root.dir()));
  KUV_TRY(touched.noteOpen(pending.get(), pendingDirOf(root.dir())));
  return touched.sync(root);
}

// Replays record `name` of the pending directory `pending` and deletes it.
Result<void> replayRecord(const InstallRoot& root, const sys::Fd& pending, const std::string& name,
                          ChangeObserver* observer) {
  if (name.size() > 18) return {};
  const long pid = std::stol(name);
  const std::string prefix = tempPrefix(name);
  const std::string recordPath = joinPath(pendingDirOf(root.dir()), name);
  auto fd = sys::openReadAt(pending.get(), name, sys::Follow::no, recordPath);
  if (!fd) return fd.error().isNotFound() ? Result<void>() : fd.error();
  std::string text;
  KUV_TRY(sys::readAll(*fd, text, recordPath));
  std::vector<JournalEntry> entries = parseJournal(text);
  const bool finish = std::any_of(entries.begin(), entries.end(), [](const JournalEntry& e) {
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

bool isRecordName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The pending directory and the names of the records in it; no directory
// when there is none.
using Records = std::optional<std::pair<sys::Fd, std::vector<std::string>>>;
Result<Records> pendingRecords(const InstallRoot& root) {
  auto pending = root.open(pendingDirOf("/"), sys::OpenAs::dir, sys::Follow::yes);
  if (!pending) {
    if (pending.error().isNotFound()) return Records();
    return pending.error();
  }
  KUV_TRY_ASSIGN(auto names, sys::readDirNamesOf(*pending, pendingDirOf(root.dir())));
  // Names that are not all digits are what the records name.
  std::erase_if(names, [](const std::string& name) { return !isRecordName(name); });
  return Records(std::pair{std::move(*pending), std::move(names)});
}

}  // namespace

Result<void> recoverDeadRuns(const InstallRoot& root, ChangeObserver* observer) {
  KUV_TRY_ASSIGN(auto found, pendingRecords(root));
  if (!found) return {};
  const auto& [pending, names] = *found;
  std::optional<Error> failed;
  for (const auto& name : names) {
    if (auto replayed = replayRecord(root, pending, name, observer); !replayed && !failed)
      failed = replayed.error();
  }
  if (failed)
    return Error(
        "the change of a stopped run could not be finished, and stays for a "
        "later run: " +
        failed->message());
  return {};
}

Result<void> checkNothingStopped(const InstallRoot& root, const Error& why) {
  auto found = pendingRecords(root);
  if (!found)
    return Error("the change lock cannot be taken (" + why.message() +
                 "), and whether a stopped run left a change to finish cannot be found out: " +
                 found.error().message());
  if (*found && !(*found)->second.empty())
    return Error("the change of a stopped run waits to be finished, which needs the change lock: " +
                 why.message());
  return {};
}

}  // namespace kuv
