// Installing works in three phases so that a failure at any point changes
// no existing file:
//
//  1. Stage: every member is handed to the staging (staging.h) as it comes:
//     regular files are written to temporary files beside their targets,
//     directories are made.
//  2. Verify and prepare: the archive must end regularly, the gzip trailers
//     must check out, pkg.info must be found with a valid name, and the new
//     database entry is written completely in a staging directory.
//  3. Commit: the staged files go onto their targets in archive order (a
//     path given twice: the last member wins), then the entry into place.
//     Renames need no new space, so a full disk fails an install in phase
//     1 or 2.
#include "core/installer.h"

#include <functional>
#include <optional>
#include <string>

#include "core/database.h"
#include "core/gzip_reader.h"
#include "core/paths.h"
#include "core/prefetch.h"
#include "core/staging.h"
#include "core/sys.h"
#include "core/tar_reader.h"

namespace kuv {

namespace {

constexpr std::string_view filesPrefix = "files/";
constexpr size_t copyChunk = size_t{1} << 20;

// The archive walk: members are checked and handed to the staging, the
// record is kept, the observer told.
class Installer {
 public:
  Installer(const std::string& filename, const std::string& installDir,
            InstallObserver* observer)
      : filename_(filename),
        staging_(installDir),
        umask_(sys::currentUmask()),
        observer_(observer) {}

  Result<void> run();

 private:
  Result<void> extract(ByteSource& source);
  Result<void> readInfo(TarReader& tar);
  Result<void> extractFile(TarReader& tar, std::string_view rel, const std::string& target,
                           mode_t mode);
  void report() {
    if (!observer_) return;
    progress_.compressedRead = compressedRead_();
    observer_->onProgress(progress_);
  }

  std::string filename_;
  Staging staging_;
  std::optional<packageInfo> pkgInfo_;
  mode_t umask_;
  InstallObserver* observer_;
  InstallProgress progress_;
  std::function<uint64_t()> compressedRead_;
};

Result<void> Installer::run() {
  auto st = sys::stat(filename_);
  if (!st && st.error().isNotFound()) return st.error();
  auto fd = sys::openRead(filename_);
  if (!fd) return fd.error();
  if (observer_) {
    auto size = sys::fstat(*fd, filename_);
    if (size) progress_.compressedTotal = size->size;
  }
  auto gzip = GzipReader::start(*fd, filename_);
  if (!gzip) return gzip.error();
  GzipReader* inflater = gzip->get();
  compressedRead_ = [inflater] { return inflater->compressedBytesRead(); };
  ByteSource* source = inflater;
  // Inflating on a second thread while this one writes hides most of its
  // cost; what the reader sees is the same either way.
  std::optional<PrefetchSource> prefetch;
  if (sys::hasSeveralProcessors()) {
    prefetch.emplace(*inflater, compressedRead_);
    source = &*prefetch;
    compressedRead_ = [&prefetch] { return prefetch->progress(); };
  }
  KUV_TRY(extract(*source));
  // Damage anywhere in the file, also past the end of the archive, fails
  // the install before anything is committed.
  KUV_TRY(drain(*source));
  if (!pkgInfo_) return Error("pkg.info not found in archive");
  if (!isValidPackageName(pkgInfo_->name))
    return Error("invalid package name \"" + pkgInfo_->name +
                 "\" in pkg.info: it must be one path element");
  // No command could name it again: every word after the command that
  // begins with "-" is taken for a flag.
  if (pkgInfo_->name.starts_with('-'))
    return Error("invalid package name \"" + pkgInfo_->name +
                 "\" in pkg.info: it must not begin with \"-\"");
  KUV_TRY(staging_.stageEntry(pkgInfo_->name, createInfoFile(*pkgInfo_)));
  return staging_.commit();
}

Result<void> Installer::extract(ByteSource& source) {
  TarReader tar(source, filename_);
  for (;;) {
    auto next = tar.next();
    if (!next) return next.error();
    if (!*next) return {};
    const TarMember& member = **next;
    if (member.name == "pkg.info") {
      KUV_TRY(readInfo(tar));
      continue;
    }
    if (!member.name.starts_with(filesPrefix) || member.name.size() == filesPrefix.size())
      continue;
    std::string rel = member.name.substr(filesPrefix.size());
    if (rel.find('\n') != std::string::npos || rel.ends_with('\r'))
      return Error("invalid file name in package: \"" + rel +
                   "\" holds a line feed or ends with a carriage return");
    // Nor can a name longer than a line of the list may hold: the removal
    // would never read it back.
    if (rel.size() > maxFilesLine)
      return Error("invalid file name in package: " + std::to_string(rel.size()) +
                   " bytes long, longer than a line of the files list may be (" +
                   std::to_string(maxFilesLine) + ")");
    // Cleaned as if below "/" first, so that ".." can never climb above the
    // install directory, whatever it is.
    std::string target = staging_.targetOf(rel);
    // The lock, the pending records and the other entries are what keep
    // runs apart and packages whole: no package may replace or plant them.
    if (std::string clean = cleanBelowRoot(rel);
        clean == "/var/lib/kuv" || clean.starts_with("/var/lib/kuv/"))
      return Error("invalid file name in package: \"" + rel +
                   "\" lies in kuv's own state directory var/lib/kuv");
    ++progress_.members;
    report();
    if (member.typeFlag == '5') {
      KUV_TRY(staging_.addDir(rel));
    } else if (member.typeFlag == '0') {
      KUV_TRY(extractFile(tar, rel, target, member.mode & 07777));
    } else {
      return Error("ExtractTarGz: uknown type: " +
                   std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " +
                   target);
    }
  }
}

Result<void> Installer::readInfo(TarReader& tar) {
  std::string text;
  for (;;) {
    // A damaged member ends the text where the damage starts; the archive
    // itself is checked again when the next header is read.
    auto piece = tar.readData();
    if (!piece || piece->empty()) break;
    text.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  auto info = readPackageInfo(text);
  if (!info) return info.error();
  pkgInfo_ = std::move(*info);
  return {};
}

Result<void> Installer::extractFile(TarReader& tar, std::string_view rel,
                                    const std::string& target, mode_t mode) {
  // Created with its final mode where the creation mask lets it through,
  // which spares a chmod for nearly every file; set-user-ID and the like,
  // and bits the mask takes away, are set on the open file afterwards.
  const bool modeSurvives = (mode & ~mode_t{0777}) == 0 && (mode & umask_) == 0;
  auto fd = staging_.beginFile(rel, modeSurvives ? mode : 0600);
  if (!fd) return fd.error();
  for (;;) {
    auto piece = tar.readData(copyChunk);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    KUV_TRY(sys::writeAll(*fd, piece->data(), piece->size(), target));
    progress_.bytesWritten += piece->size();
    report();
  }
  if (!modeSurvives) KUV_TRY(sys::fchmod(*fd, mode, target));
  return staging_.endFile(*fd);
}

}  // namespace

Result<void> installPackage(const std::string& filename, const std::string& installDir,
                            InstallObserver* observer) {
  Installer installer(filename, installDir, observer);
  return installer.run();
}

}  // namespace kuv
