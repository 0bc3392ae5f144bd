/*
 * Remembers opened directories by path, so that a caller opens and adds one only after select
 * returns false, then reaches names in it through at.
 */
#include "core/sys/parent_dirs.h"

#include "core/base/paths.h"
#include "core/sys/sys_fd.h"

namespace kuv {

bool ParentDirs::select(const std::string& path) {
  if (auto known = index_.find(path); known != index_.end()) {
    current_ = known->second;
    return true;
  }
  return current_ == none && path == heldPath_;
}

void ParentDirs::add(const std::string& path, sys::Fd fd) {
  if (fd.valid() && dirs_.size() < keepOpen_) {
    current_ = static_cast<uint32_t>(dirs_.size());
    index_.emplace(path, current_);
    dirs_.push_back({path, std::move(fd)});
    return;
  }
  current_ = none;
  held_ = std::move(fd);
  heldPath_ = path;
}

void ParentDirs::release() {
  held_.reset();
  heldPath_.clear();
}

ParentDirs::At ParentDirs::at(uint32_t index, const std::string& target, std::string name) const {
  if (index != none) return {dirs_[index].fd.get(), std::move(name)};
  // held_ is not compared with target, so with none the caller must release it first if target
  // lies in another directory.
  if (held_.valid()) return {held_.get(), std::move(name)};
  return {sys::cwd, joinPath(parentOf(target), name)};
}

}  // namespace kuv
