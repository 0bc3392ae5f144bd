/*
 * Keeps one directory for each distinct device number, so that many notes on one file system cost
 * a single sync, made through that directory when the change is finished.
 */
#include "core/txn/sync_set.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"

namespace kuv {

bool SyncSet::has(dev_t dev) const {
  for (const FileSystem& fs : fileSystems_)
    if (fs.dev == dev) return true;
  return false;
}

Result<void> SyncSet::note(const InstallRoot& root, const sys::Fd& dir, const std::string& rel) {
  auto st = dir.valid() ? sys::fstat(dir, root.shown(rel)) : sys::stat(root.shown(rel));
  if (!st) return st.error();
  // The relative path is stored because sync opens it through the root again.
  if (!has(st->dev)) fileSystems_.push_back({st->dev, sys::Fd(), rel});
  return {};
}

Result<void> SyncSet::noteOpen(int dir, const std::string& shown) {
  KUV_TRY_ASSIGN(auto st, sys::statAt(dir, ".", sys::Follow::no, shown));
  if (has(st.dev)) return {};
  // Opening "." gives the set a descriptor of its own, so the entry stays usable after the caller
  // closes `dir`.
  KUV_TRY_ASSIGN(auto open, sys::openDirAt(dir, ".", sys::Follow::yes, shown));
  fileSystems_.push_back({st.dev, std::move(open), shown});
  return {};
}

Result<void> SyncSet::sync(const InstallRoot& root) const {
  for (const FileSystem& fs : fileSystems_) {
    if (fs.dir.valid()) {
      KUV_TRY(sys::syncFileSystem(fs.dir, fs.path));
      continue;
    }
    KUV_TRY_ASSIGN(auto dir, root.open(fs.path, sys::OpenAs::dir, sys::Follow::yes));
    KUV_TRY(sys::syncFileSystem(dir, root.shown(fs.path)));
  }
  return {};
}

}  // namespace kuv
