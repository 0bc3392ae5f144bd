// Keeps a package's members out of kuv's own state directory, whatever
// spelling leads there.
//
// The lock, the pending records and the entries keep runs apart and
// packages whole: no member may land among them, not even through a /var
// that is a link to elsewhere. What decides is what a member's directory
// is, and each directory above it up to the root, compared with the state
// directory by device and inode, never the text of its path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/install_root.h"
#include "core/sys.h"

namespace kuv {

class StateGuard {
 public:
  // `root` must outlive the guard.
  explicit StateGuard(const InstallRoot& root) : root_(root) {}

  // Fails with a message naming member `rel` when the directory `dir`
  // (open, the directory of member `rel`, whose path is `target`) is the
  // state directory or lies below it.
  Result<void> check(const sys::Fd& dir, std::string_view rel, const std::string& target);

 private:
  using Id = std::pair<dev_t, ino_t>;
  struct IdHash {
    size_t operator()(const Id& id) const {
      return std::hash<uint64_t>{}(uint64_t(id.first) * 0x9e3779b97f4a7c15ull ^ id.second);
    }
  };

  const InstallRoot& root_;
  // The state directory and the root, once looked at, and the directories
  // known to lie outside the state directory.
  bool known_ = false;
  std::optional<Id> state_;
  Id top_{};
  std::unordered_set<Id, IdHash> outside_;
};

}  // namespace kuv
