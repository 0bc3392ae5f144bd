// Keeps a package's members out of kuv's own state, whatever spelling
// leads there.
//
// The lock, the pending records and the entries keep runs apart and
// packages whole: no member may land among them, nor replace one, not even
// through a /var that is a link to elsewhere, nor where `pending` or
// `installed` is a link to another directory (a database moved to another
// disk) and the member spells the real place. What decides is what a
// member's directory is, and each directory above it up to the root,
// compared with each part of the state by device and inode, never the text
// of its path; and in a directory that holds a part (var/lib, or where a
// relocated part lies), what the member's own name is there.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/file_id.h"
#include "core/install_root.h"
#include "core/sys.h"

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
