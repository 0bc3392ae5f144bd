#include "core/txn/database_entry.h"

#include <cerrno>

#include "core/base/paths.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"
#include "core/sys/sys_root.h"
#include "core/txn/database.h"
#include "core/txn/layout.h"

namespace kuv {

namespace {

// Creates `name` in `dir`, fills it through `fill` and starts its
// write-back; the commit's sync waits for it.
template <typename Fill>
Result<void> writeWhole(const sys::Fd& dir, const std::string& name, const std::string& shown,
                        Fill fill) {
  auto fd = sys::createTruncateAt(dir.get(), name, 0666, shown);
  if (!fd) return fd.error();
  KUV_TRY(fill(*fd));
  // A failure here shows again, and is reported, at the commit's sync.
  (void)sys::startWriteBack(*fd, shown);
  return sys::close(*fd, shown);
}

// Folds the bytes of file `name` in `dir` into `hash` (64-bit FNV-1a),
// with its length; a file that is missing or no regular file (nothing that
// a run wrote) folds in a mark of its own, and is never opened.
Result<void> foldFile(int dir, const std::string& name, const std::string& shown, uint64_t& hash) {
  auto fold = [&](const void* data, size_t n) {
    for (const unsigned char* p = static_cast<const unsigned char*>(data); n > 0; --n, ++p)
      hash = (hash ^ *p) * 0x100000001b3ull;
  };
  auto st = sys::statAt(dir, name, sys::Follow::no, shown);
  if (!st && !st.error().isNotFound()) return st.error();
  if (!st || !st->isRegular()) {
    fold("-", 1);
    return {};
  }
  KUV_TRY_ASSIGN(auto fd, sys::openReadAt(dir, name, sys::Follow::no, shown));
  uint64_t length = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    KUV_TRY_ASSIGN(size_t n, sys::read(fd, buf.data(), buf.size(), shown));
    if (n == 0) break;
    fold(buf.data(), n);
    length += n;
  }
  fold("+", 1);
  fold(&length, sizeof length);
  return {};
}

// The checksum of the entry `name` in `dir` (shown as `shown`), or nothing
// when no directory stands there.
Result<std::optional<std::string>> checksumOf(int dir, const std::string& name,
                                              const std::string& shown) {
  auto st = sys::statAt(dir, name, sys::Follow::no, shown);
  if (!st) {
    if (st.error().isNotFound()) return std::optional<std::string>();
    return st.error();
  }
  if (!st->isDir()) return std::optional<std::string>("");
  uint64_t hash = 0xcbf29ce484222325ull;
  KUV_TRY(foldFile(dir, Database::filesOf(name), Database::filesOf(shown), hash));
  KUV_TRY(foldFile(dir, Database::infoOf(name), Database::infoOf(shown), hash));
  char text[17];
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) text[i] = digits[(hash >> (60 - 4 * i)) & 15];
  return std::optional<std::string>(std::string(text, 16));
}

}  // namespace

Result<void> EntryChange::stage(const std::string& name, const ListWriter& writeList,
                                std::string_view info) {
  KUV_TRY_ASSIGN(dataDir_, db_.root().makeDirs(Database::dataDirRel(), 0755));
  name_ = name;
  entry_ = db_.pkgDir(name);
  auto old = sys::statAt(dataDir_.get(), name_, sys::Follow::no, entry_);
  if (!old && !old.error().isNotFound())
    return sys::systemError("open", entry_, old.error().sysErrno());
  existed_ = old.ok();
  // Both names in the record with one sync: the staged entry, and where
  // an upgrade keeps the old list.
  stageName_ = layout::stagingName(sys::processId());
  KUV_TRY(journal_.addStagedEntry(layout::inPending(stageName_)));
  if (existed_) {
    parkName_ = layout::parkingName(sys::processId());
    parked_ = joinPath(pendingDirOf(db_.root().dir()), parkName_);
    KUV_TRY(journal_.addStagedEntry(layout::inPending(parkName_)));
  }
  KUV_TRY(journal_.sync());
  stage_ = joinPath(pendingDirOf(db_.root().dir()), stageName_);
  staged_ = true;
  const int pending = journal_.pendingDir().get();
  KUV_TRY(sys::removeTreeAt(pending, stageName_, stage_));
  KUV_TRY(sys::makeDirAt(pending, stageName_, 0755, stage_));

  // Made in the directory just made, which only kuv writes to.
  const std::string filesPath = Database::filesOf(stage_);
  KUV_TRY(writeWhole(journal_.pendingDir(), Database::filesOf(stageName_), filesPath,
                     [&](const sys::Fd& fd) { return writeList(fd, filesPath); }));
  const std::string infoPath = Database::infoOf(stage_);
  KUV_TRY(writeWhole(journal_.pendingDir(), Database::infoOf(stageName_), infoPath,
                     [&](const sys::Fd& fd) { return sys::writeAll(fd, info, infoPath); }));

  // The files go in before the entry, so whatever would refuse the entry
  // must be found out while no target has changed yet.
  const std::string data = db_.dataDir();
  KUV_TRY(sys::checkCreatableAt(dataDir_, entry_));
  KUV_TRY_ASSIGN(auto dataDir, sys::fstat(dataDir_, data));
  KUV_TRY_ASSIGN(auto stagedDir, sys::statAt(pending, stageName_, sys::Follow::no, stage_));
  if (dataDir.dev != stagedDir.dev) return sys::systemError("rename", entry_, EXDEV);
  return {};
}

Result<std::string> EntryChange::checksum() const {
  KUV_TRY_ASSIGN(auto sum, checksumOf(journal_.pendingDir().get(), stageName_, stage_));
  if (!sum || sum->empty()) return sys::systemError("open", stage_, ENOENT);
  return *sum;
}

Result<void> EntryChange::keepOldList() {
  std::string text;
  const std::string listPath = Database::filesOf(entry_);
  KUV_TRY_ASSIGN(auto old, openListAt(dataDir_, Database::filesOf(name_), listPath));
  if (old) KUV_TRY(sys::readAll(*old, text, listPath));
  oldListKept_ = true;
  const int pending = journal_.pendingDir().get();
  KUV_TRY(sys::removeTreeAt(pending, parkName_, parked_));
  KUV_TRY(sys::makeDirAt(pending, parkName_, 0755, parked_));
  const std::string copy = Database::filesOf(parked_);
  return writeWhole(journal_.pendingDir(), Database::filesOf(parkName_), copy,
                    [&](const sys::Fd& fd) { return sys::writeAll(fd, text, copy); });
}

Result<void> EntryChange::put() {
  bool swapped = existed_;
  const int from = journal_.pendingDir().get(), to = dataDir_.get();
  for (int tries = 0;; ++tries, swapped = !swapped) {
    auto in = swapped ? sys::exchangeAt(from, stageName_, to, name_, entry_)
                      : sys::renameNoReplaceAt(from, stageName_, to, name_, entry_);
    if (in) break;
    const int err = in.error().sysErrno();
    if (err == EINVAL || err == EXDEV) {
      // No such renames here, or the old entry cannot move (a directory
      // of an overlay's lower layer): it goes first, in place. Its list
      // waits in the parking place for a later run, should this one stop
      // before its removal is done.
      KUV_TRY(sys::removeTreeAt(to, name_, entry_));
      auto plain = sys::renameAt(from, stageName_, to, name_, stage_, entry_);
      if (!plain) return sys::systemError("rename", entry_, plain.error().sysErrno());
      swapped = false;
      break;
    }
    if (tries == 3 || err != (swapped ? ENOENT : EEXIST)) return in;
  }
  // The old entry, if any, is in the staging place now: it goes once the
  // old version's steps are taken, which a later run takes only for paths
  // it lists.
  if (swapped) KUV_TRY(sys::removeTreeAt(from, stageName_, stage_));
  if (oldListKept_) KUV_TRY(sys::removeTreeAt(from, parkName_, parked_));
  return {};
}

bool EntryChange::undo() {
  const int pending = journal_.pendingDir().get();
  bool undone = true;
  if (staged_) undone = sys::removeTreeAt(pending, stageName_, stage_).ok();
  if (oldListKept_) undone = sys::removeTreeAt(pending, parkName_, parked_).ok() && undone;
  return undone;
}

// The entry leaves the database in one rename, so that neither a reader nor
// a run killed meanwhile meets it half deleted: it is moved into the pending
// directory, under the record that names it, and deleted there; a later run
// finishes a deletion that a kill cut short. Where it cannot be moved (no
// record could be written, or the rename is refused) it is deleted in place.
Result<void> Database::deleteEntry(std::string_view pkg, Journal* journal) const {
  const std::string entry = pkgDir(pkg);
  auto data = root_.open(dataDirRel(), sys::OpenAs::dirHandle, sys::Follow::yes);
  if (!data) return sys::systemError("remove", entry, data.error().sysErrno());
  const std::string name(pkg);
  std::string parkName = layout::parkingName(sys::processId());
  std::string parked = joinPath(pendingDirOf(root_.dir()), parkName);
  if (journal && journal->pendingDir().valid() &&
      sys::renameAt(data->get(), name, journal->pendingDir().get(), parkName, entry, parked))
    return sys::removeTreeAt(journal->pendingDir().get(), parkName, parked);
  return sys::removeTreeAt(data->get(), name, entry);
}

Result<EntryRecovery> Database::recoverEntry(const sys::Fd& pending,
                                             const StoppedEntryChange& change) const {
  EntryRecovery found(root_, pending);
  found.change_ = change;
  if (!change.name.empty()) {
    KUV_TRY_ASSIGN(found.data_, root_.makeDirs(dataDirRel()));
    found.entry_ = pkgDir(change.name);
    found.there_ = sys::statAt(found.data_->get(), change.name, sys::Follow::no, found.entry_);
    if (!found.there_ && !found.there_.error().isNotFound()) return found.there_.error();
  }
  // The list of the old version: kept in the parking place by an install,
  // or, for a removal, the entry's own until it is deleted.
  found.oldList_ = !change.install && found.there_
                       ? pkgDirRel(change.name)
                       : layout::inPending(layout::parkingName(change.pid));
  return found;
}

Result<void> EntryRecovery::finish(std::vector<sys::Fd>& syncAt) {
  const std::string stageName = layout::stagingName(change_.pid),
                    parkName = layout::parkingName(change_.pid);
  const std::string pendingShown = pendingDirOf(root_->dir());
  const std::string staged = joinPath(pendingShown, stageName);
  const int p = pending_->get();
  if (data_ && !change_.install && there_) {
    // A removal's entry goes once its steps are taken.
    KUV_TRY(sys::removeTreeAt(data_->get(), change_.name, entry_));
  } else if (data_ && change_.install) {
    // The new entry is told by what it holds: in place already, or still
    // staged (then whatever stands in its place goes first, as the run
    // did where a rename could not swap them).
    KUV_TRY_ASSIGN(auto inPlace, checksumOf(data_->get(), change_.name, entry_));
    KUV_TRY_ASSIGN(auto own, checksumOf(p, stageName, staged));
    const bool done = inPlace && (change_.checksum.empty() || *inPlace == change_.checksum);
    const bool waiting = own && (change_.checksum.empty() ? !inPlace : *own == change_.checksum);
    if (!done && waiting) {
      if (inPlace) KUV_TRY(sys::removeTreeAt(data_->get(), change_.name, entry_));
      KUV_TRY(sys::renameAt(p, stageName, data_->get(), change_.name, staged, entry_));
    }
  }
  if (data_) {
    KUV_TRY_ASSIGN(auto fd, sys::openDirAt(data_->get(), ".", sys::Follow::yes, entry_));
    syncAt.push_back(std::move(fd));
  }
  // What is left under the run's own names is the old entry or its list.
  for (const std::string& own : {stageName, parkName})
    KUV_TRY(sys::removeTreeAt(p, own, joinPath(pendingShown, own)));
  return {};
}

}  // namespace kuv
