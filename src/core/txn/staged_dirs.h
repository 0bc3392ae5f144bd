// The directories an install stages: a directory member whose directory is
// new, or where a file stands (the old version's, it must be), is made
// under a temporary name beside its path, with everything below it, and
// renamed onto its path past the point of no return (once the file is
// gone). Staged directories never lie inside each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/txn/install_root.h"

namespace kuv {

class StagedDirs {
 public:
  struct Dir {
    std::string clean;    // its path, cleaned
    std::string staging;  // where it is made meanwhile, relative to the root
    uint32_t tempNumber;
    bool replacesFile;
    // The first member below one that replaces a file: where an install
    // over a file that stays fails, the call and the target.
    std::string firstOp;
    std::string firstTarget;
    bool dropped = false;     // nothing below it, and the file stays
    uint32_t firstIndex = 0;  // that member's place in the list
  };

  // Staged directory `clean` made as `staging` (relative to the root),
  // `number` its temporary name's.
  void add(const std::string& clean, std::string staging, uint32_t number, bool replacesFile);
  bool empty() const { return dirs_.empty(); }
  size_t size() const { return dirs_.size(); }
  const std::vector<Dir>& all() const { return dirs_; }
  std::vector<Dir>& all() { return dirs_; }

  // The staged directory that is or holds the cleaned path `clean`, or
  // null.
  const Dir* holding(const std::string& clean) const;
  // Where `clean` is made while it is staged: inside a staged directory's
  // temporary name, or `clean` itself.
  std::string stagingOf(const std::string& clean) const;
  // The same for member `clean` (line `listIndex` of the list), noted as
  // `op` on `target` when it lies below a directory that replaces a file;
  // a file member at a staged directory's own path fails as its open would.
  Result<std::string> place(const std::string& clean, std::string_view op,
                            const std::string& target, bool isFile, uint32_t listIndex);

  // Renames each one kept onto its path, `tempPrefix` its temporary names'
  // beginning.
  Result<void> commit(const InstallRoot& root, std::string_view tempPrefix) const;
  // Deletes each one kept with all it holds; false when one could not be.
  bool cancel(const InstallRoot& root) const;

 private:
  std::vector<Dir> dirs_;
  std::unordered_map<std::string, uint32_t> index_;  // by path
  mutable size_t last_ = 0;
};

}  // namespace kuv
