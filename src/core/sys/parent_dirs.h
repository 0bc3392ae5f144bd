// The directories that a package's files go into, kept open, so that the
// staging and the commit's renames work relative to them rather than
// walking whole paths each time.
//
// Up to a number of them (within the limit of open files) stay open until
// the commit. Past it a directory is held only until the next one, and the
// commit finds it again by its path; where no descriptor is to be had at
// all, a directory is worked on by whole paths.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sys/sys_fd.h"

namespace kuv {

class ParentDirs {
 public:
  // An index for a directory that is not kept open.
  static constexpr uint32_t none = UINT32_MAX;

  explicit ParentDirs(size_t keepOpen) : keepOpen_(keepOpen) {}

  // Makes the directory `path` (a whole path, as messages show it) the
  // current one when it is at hand: kept open, or the one held last.
  // False when it must be opened and added.
  bool select(const std::string& path);
  // Adds `fd`, the directory `path` open (or an invalid descriptor when
  // none was to be had), as the current one.
  void add(const std::string& path, sys::Fd fd);
  // The current directory's index, or none.
  uint32_t current() const { return current_; }
  // The descriptor of directory `index`: for none, the one held, if any
  // (-1 otherwise).
  int fd(uint32_t index) const { return index != none ? dirs_[index].fd.get() : held_.get(); }
  size_t kept() const { return dirs_.size(); }
  // Lets go of the directory held: its descriptor is better spent elsewhere.
  void release();

  // Where `name` in directory `index` is, `target` being a path in that
  // directory: relative to a descriptor, or as a whole path when there is
  // none.
  struct At {
    int dir;
    std::string name;
  };
  At at(uint32_t index, const std::string& target, std::string name) const;

 private:
  struct OpenDir {
    std::string path;
    sys::Fd fd;
  };

  size_t keepOpen_;
  std::vector<OpenDir> dirs_;
  std::unordered_map<std::string, uint32_t> index_;
  sys::Fd held_;
  std::string heldPath_;
  uint32_t current_ = none;
};

}  // namespace kuv
