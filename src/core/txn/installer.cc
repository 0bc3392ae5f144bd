// Installing works in phases so that a failure before the point of no
// return changes no existing file, and one after it is finished by the
// next run:
//
//  1. Stage: every member is handed to the staging (staging.h) as it comes:
//     regular files are written to temporary files beside their targets
//     (most on worker threads, with several processors), directories are
//     made.
//  2. Verify and prepare: the archive must end regularly, the gzip trailers
//     must check out, every file must be whole, pkg.info must be found with
//     a valid name, and the new database entry is written completely in the
//     pending directory (journal.h).
//  3. Between the staging and the commit, the change (change.h) plans the
//     installed version's removal against what is staged (its lines
//     printed, nothing deleted), so that a package that would be refused
//     never costs the installed one; a disk must hold both versions
//     meanwhile.
//  4. Commit: the pending record names all that is left to do and is
//     synced (the point of no return); then the old version's files go,
//     the staged files go onto their targets, in archive order within each
//     directory and several directories at once (a path given twice lies
//     in one directory: the last member wins), then the entry into place.
//     Renames need no new space, so a full disk fails an install in phase
//     1 or 2, before anything of the old version goes.
#include "core/txn/installer.h"

#include <optional>
#include <string>

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/format/prefetch.h"
#include "core/format/tar_reader.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_process.h"
#include "core/sys/sys_signal.h"
#include "core/txn/database.h"
#include "core/txn/layout.h"
#include "core/txn/member_name.h"
#include "core/txn/package_file.h"
#include "core/txn/staging.h"

namespace kuv {

namespace {

constexpr std::string_view filesPrefix = "files/";
constexpr size_t copyChunk = size_t{1} << 20;

}  // namespace

// The archive walk: members are checked and handed to the staging, the
// record is kept, the observer told.
class Installer {
 public:
  Installer(PackageFile& package, const packageInfo* shown, const std::string& installDir,
            ChangeObserver* observer)
      : package_(package),
        shown_(shown),
        filename_(package.path()),
        staging_(installDir),
        observer_(observer) {
    if (observer_) staging_.tellPhasesTo(observer_);
  }

  Result<packageInfo> stage();
  RemovalKeeper& overlap() { return staging_.overlap(); }
  Result<void> commit() { return staging_.commit(); }
  bool recordFound() const { return pkgInfo_.has_value(); }

 private:
  Result<void> extract(ByteSource& source);
  Result<void> readInfo(TarReader& tar, const TarMember& member);
  Result<void> extractFile(TarReader& tar, const Staging::MemberPath& path, mode_t mode,
                           uint64_t size);
  void report() {
    if (!observer_) return;
    progress_.compressedRead = source_->inputConsumed();
    observer_->onProgress(progress_);
  }

  PackageFile& package_;
  const packageInfo* shown_;
  std::string filename_;
  Staging staging_;
  std::optional<packageInfo> pkgInfo_;
  ChangeObserver* observer_;
  InstallProgress progress_;
  ByteSource* source_ = nullptr;  // what the archive is read from
};

Result<packageInfo> Installer::stage() {
  progress_.compressedTotal = package_.size();
  // Without a record shown, a pipe read here once may have to be read
  // again for its record should this pass fail before finding it.
  auto archive = package_.archive(shown_ ? PackageFile::Pass::last : PackageFile::Pass::single);
  if (!archive) return archive.error();
  source_ = archive->get();
  // Inflating on a second thread while this one writes hides most of its
  // cost; what the reader sees is the same either way.
  std::optional<PrefetchSource> prefetch;
  if (sys::hasSeveralProcessors() && !source_->readsAhead()) source_ = &prefetch.emplace(**archive);
  Result<void> walked = extract(*source_);
  // Damage anywhere in the file, also past the end of the archive, fails
  // the install before anything is committed.
  if (walked) walked = readToEnd(*source_);
  // A member before the one that stopped the walk may have met what no
  // removal of the old version makes way for: its failure comes first.
  if (!walked && pkgInfo_) walked = staging_.earlierFailure(std::move(walked), pkgInfo_->name);
  // Files may still be written meanwhile: a failure of theirs comes first.
  KUV_TRY(staging_.finishFiles(std::move(walked)));
  if (!pkgInfo_) return Error("pkg.info not found in archive");
  KUV_TRY(package_.checkUnchanged());
  if (!isValidPackageName(pkgInfo_->name))
    return Error("invalid package name \"" + showNul(pkgInfo_->name) +
                 "\" in pkg.info: it must be one path element");
  // No command could name it again: every word after the command that
  // begins with "-" is taken for a flag.
  if (pkgInfo_->name.starts_with('-'))
    return Error("invalid package name \"" + pkgInfo_->name +
                 "\" in pkg.info: it must not begin with \"-\"");
  KUV_TRY(staging_.stageEntry(pkgInfo_->name, createInfoFile(*pkgInfo_)));
  return *pkgInfo_;
}

Result<void> Installer::extract(ByteSource& source) {
  TarReader tar(source, filename_);
  for (;;) {
    // A signal noted stops the install here, before its point of no
    // return: the failure undoes what was staged.
    KUV_TRY(sys::checkInterruption());
    auto next = tar.next();
    if (!next) return next.error();
    if (!*next) return {};
    const TarMember& member = **next;
    if (member.name == "pkg.info") {
      KUV_TRY(readInfo(tar, member));
      continue;
    }
    if (!member.name.starts_with(filesPrefix) || member.name.size() == filesPrefix.size()) continue;
    std::string rel = member.name.substr(filesPrefix.size());
    // Cleaned as if below "/" first, so that ".." can never climb above the
    // install directory, whatever it is.
    const Staging::MemberPath path = staging_.pathOf(rel);
    const std::string& target = path.target;
    KUV_TRY(checkMemberName(rel, path.clean));
    ++progress_.members;
    report();
    // Its data is the stored pieces, not the file that its maker archived.
    if (member.sparse) return Error("ExtractTarGz: a sparse file cannot be installed: " + target);
    if (member.typeFlag == '5') {
      KUV_TRY(staging_.addDir(path));
    } else if (member.typeFlag == '0') {
      // Staged as a file, it would fail only later, at a member inside it;
      // other readers take it for a directory.
      if (rel.ends_with('/')) return refusedName(rel, NameFault::fileEndsWithSlash);
      KUV_TRY(extractFile(tar, path, member.mode & 07777, member.size));
    } else {
      return Error("ExtractTarGz: uknown type: " +
                   std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " + target);
    }
  }
}

// Every pkg.info must hold the same record, the one that was shown if one
// was: the first one differs from that only when the file was rewritten
// since.
Result<void> Installer::readInfo(TarReader& tar, const TarMember& member) {
  auto info = readRecordMember(tar, member, filename_);
  if (!info) return info.error();
  if (pkgInfo_ && *info != *pkgInfo_) return twoRecordsError(filename_);
  if (shown_ && *info != *shown_) return packageChangedError(filename_);
  if (!pkgInfo_) {
    // Read in one pass, the package needs none after this one once its
    // record is found: a pipe need not keep what it reads any more.
    if (!shown_) package_.noPassAfterThis();
    if (observer_) observer_->onRecord(*info);
  }
  pkgInfo_ = std::move(*info);
  return {};
}

Result<void> Installer::extractFile(TarReader& tar, const Staging::MemberPath& path, mode_t mode,
                                    uint64_t size) {
  return staging_.stageFile(path, mode, size, [&]() -> Result<std::span<const uint8_t>> {
    if (auto go = sys::checkInterruption(); !go) return go.error();
    auto piece = tar.readData(copyChunk);
    if (!piece) return piece.error();
    progress_.bytesWritten += piece->size();
    if (!piece->empty()) report();
    return *piece;
  });
}

PackageInstall::PackageInstall(PackageFile& package, const packageInfo* shown,
                               const std::string& installDir, ChangeObserver* observer)
    : installer_(std::make_unique<Installer>(package, shown, installDir, observer)) {}

PackageInstall::~PackageInstall() = default;

Result<packageInfo> PackageInstall::stage() { return installer_->stage(); }
RemovalKeeper& PackageInstall::overlap() { return installer_->overlap(); }
Result<void> PackageInstall::commit() { return installer_->commit(); }
bool PackageInstall::recordFound() const { return installer_->recordFound(); }

}  // namespace kuv
