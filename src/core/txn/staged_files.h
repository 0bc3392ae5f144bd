// The files an install has staged: each one whole under a temporary name
// (journal.h) in its target's directory, put onto the target by the commit
// with one plain rename, which costs no copy of the old file (on overlayfs
// an exchange or a link would copy it up first), or deleted again when the
// change is undone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/name_list.h"
#include "core/sys/parent_dirs.h"
#include "core/sys/sys_fd.h"
#include "core/txn/install_root.h"
#include "core/txn/journal.h"

namespace kuv {

// Renames the staged `temp` in `dir` onto `name` there (`shown` in
// messages) with a plain rename. With `targetSetId`, a regular file there
// loses its set-user-ID and set-group-ID bits first: a hard link elsewhere
// must not keep a privileged copy of the old version. A failure is
// "rename SHOWN: REASON".
Result<void> renameStagedAt(int dir, const std::string& temp, const std::string& name,
                            const std::string& shown, bool targetSetId);

class StagedFiles {
 public:
  // Twelve bytes a file, for packages of many.
  struct File {
    File() = default;
    File(uint32_t listIndex_, uint32_t dirIndex, bool replacesDir_, bool targetSetId_,
         bool inStagedDir_, bool direct_)
        : listIndex(listIndex_),
          dirField(dirIndex == ParentDirs::none ? noDir : dirIndex),
          replacesDir(replacesDir_),
          targetSetId(targetSetId_),
          inStagedDir(inStagedDir_),
          direct(direct_) {}
    // In the ParentDirs, or ParentDirs::none.
    uint32_t dir() const { return dirField == noDir ? ParentDirs::none : dirField; }

    uint32_t listIndex = 0;   // its member's line in the files list
    uint32_t tempNumber = 0;  // of its temporary name
    static constexpr uint32_t noDir = (1u << 28) - 1;
    uint32_t dirField : 28 = noDir;  // far more than the directories kept open
    uint32_t replacesDir : 1 = 0;    // a directory stood there (the old version's, it must be)
    uint32_t targetSetId : 1 = 0;    // a set-user-ID or set-group-ID file stood there
    uint32_t inStagedDir : 1 = 0;    // below a directory staged under a temporary name
    // Made under its own name there at once: it has no temporary name, and
    // the staged directory's rename puts it in place.
    uint32_t direct : 1 = 0;
  };
  static_assert(sizeof(File) == 12);

  // The files' targets are `list`'s lines below `root`, in the directories
  // of `dirs`; their temporary names begin with `tempPrefix`. All must
  // outlive it.
  StagedFiles(const InstallRoot& root, const NameList& list, const ParentDirs& dirs,
              std::string tempPrefix)
      : root_(root), list_(list), dirs_(dirs), tempPrefix_(std::move(tempPrefix)) {}

  void add(const File& file) { files_.push_back(file); }
  const std::deque<File>& all() const { return files_; }
  size_t size() const { return files_.size(); }
  // The files from `first` on, added before their temporary names were
  // given (by workers), get the numbers `numberOf` tells for each (its
  // index counted from `first`, and the file); those that never got a name
  // are dropped.
  template <typename NumberOf>
  void name(size_t first, NumberOf numberOf) {
    size_t kept = first;
    for (size_t i = first; i < files_.size(); ++i) {
      std::optional<uint32_t> number = numberOf(i - first, files_[i]);
      if (!number) continue;
      files_[kept] = files_[i];
      files_[kept++].tempNumber = *number;
    }
    files_.resize(kept);
  }

  // Each one's record entry, its temporary number and its target, in the
  // order of the renames.
  Result<void> record(Journal& journal) const;
  // Renames each one onto its target: in archive order within each
  // directory (a path given twice lies in one directory: the last member
  // wins), and, with many files, several directories at once.
  Result<void> commit() const;
  // Deletes each one's temporary name. Those below a staged directory go
  // with it. False when one could not be deleted.
  bool cancel() const;

 private:
  // Where a staged file is renamed: its target (for messages), and the
  // directory descriptor with the temporary name and the target's name in
  // it (a descriptor of its own, when its directory was not kept open).
  struct Place {
    std::string target;
    int dir;
    std::string temp;
    std::string name;
    sys::Fd owned;
  };
  Result<Place> placeOf(const File& file) const;
  Result<void> rename(const File& file) const;

  const InstallRoot& root_;
  const NameList& list_;
  const ParentDirs& dirs_;
  std::string tempPrefix_;
  // In blocks, which never move: no doubling to make room for more.
  std::deque<File> files_;
};

}  // namespace kuv
