// Keeps a package's members out of kuv's own state (its directory,
// `pending`, `installed`, the lock), whatever spelling or link leads there.
// What decides is the identity (FileId) of a member's directory and of each
// one above it, never the text of its path; in a directory that holds a
// part, the member's own name too.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/sys/file_id.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"

namespace kuv {

class StateGuard {
 public:
  // `root` must outlive the guard.
  explicit StateGuard(const InstallRoot& root) : root_(root) {}

  // Fails with a message naming member `rel` (whose path is `target`) when
  // its directory is a part of kuv's state or lies below one. The directory
  // is `dir`, open; or, when it is invalid (no descriptor was to be had),
  // reached by its whole path, the parent of `target`, which then resolves
  // as an ordinary path. True when the directory holds a part of the state,
  // so that each member named in it needs checkName.
  Result<bool> check(const sys::Fd& dir, std::string_view rel, const std::string& target);
  // Fails as check does when `name` in directory `dir` (sys::cwd: `name`
  // is a whole path), a link there not followed, is a part of the state.
  Result<void> checkName(int dir, const std::string& name, std::string_view rel,
                         const std::string& target);

 private:
  Result<void> learn();
  bool isPart(const FileId& id) const;

  const InstallRoot& root_;
  // The parts of the state that exist (the directory, pending, installed,
  // each followed) and the directories that hold them, once looked at; the
  // root; the directories known to lie outside every part.
  bool known_ = false;
  std::vector<FileId> parts_;
  std::vector<FileId> holders_;
  FileId top_{};
  std::unordered_set<FileId, FileIdHash> outside_;
};

}  // namespace kuv
