/*
 * Walks from a member's directory up through ".." towards the root and refuses the member as soon
 * as a directory it meets is a part of the state. The parts are looked up at the first check and
 * kept together with the directories that hold them. Directories a finished walk has passed are
 * remembered, so later walks can stop at them. A member that itself names a part is not met by
 * this walk; checkName handles it.
 */
#include "core/txn/state_guard.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_root.h"
#include "core/txn/layout.h"
#include "core/txn/member_name.h"

namespace kuv {

namespace {

Error refusal(std::string_view rel) { return refusedName(rel, NameFault::inStateDir); }

}  // namespace

// A part that is missing guards nothing (the lock file lies in the state
// directory, which the change makes first); one that cannot be looked at
// stops the install, as no check may be skipped.
Result<void> StateGuard::learn() {
  known_ = true;
  for (const std::string& part : {stateDirOf("/"), pendingDirOf("/"), dataDirOf("/")}) {
    auto dir = root_.open(part, sys::OpenAs::dirHandle, sys::Follow::yes);
    if (!dir && dir.error().isNotFound()) continue;
    if (!dir) return dir.error();
    const std::string shown = root_.shown(part);
    KUV_TRY_ASSIGN(auto st, sys::fstat(*dir, shown));
    parts_.push_back(FileId::of(st));
    // Going up from the opened part gives the directory its target lies in, not the one a link
    // stands in: with pending linked to /data/p, the holder is /data.
    KUV_TRY_ASSIGN(auto above, sys::openHandleAt(dir->get(), "..", sys::Follow::no, shown));
    KUV_TRY_ASSIGN(auto up, sys::fstat(above, shown));
    holders_.push_back(FileId::of(up));
  }
  KUV_TRY_ASSIGN(auto top, root_.open("/", sys::OpenAs::dirHandle, sys::Follow::yes));
  KUV_TRY_ASSIGN(auto st, sys::fstat(top, root_.dir()));
  top_ = FileId::of(st);
  return {};
}

bool StateGuard::isPart(const FileId& id) const {
  return std::find(parts_.begin(), parts_.end(), id) != parts_.end();
}

Result<bool> StateGuard::check(const sys::Fd& dir, std::string_view rel,
                               const std::string& target) {
  if (!known_) KUV_TRY(learn());
  if (parts_.empty()) return false;
  // Each directory above: "..", by descriptor, or by a path one "/.."
  // longer, which needs none.
  const bool byPath = !dir.valid();
  std::string path = parentOf(target);
  sys::Fd up;
  const sys::Fd* at = &dir;
  std::vector<FileId> seen;
  bool holds = false;
  for (;;) {
    KUV_TRY_ASSIGN(auto st, byPath ? sys::stat(path) : sys::fstat(*at, target));
    const FileId here = FileId::of(st);
    if (isPart(here)) return refusal(rel);
    // `seen` is empty only in the first round, so the answer is about the member's own directory,
    // not one above it.
    if (seen.empty()) holds = std::find(holders_.begin(), holders_.end(), here) != holders_.end();
    // The `seen` test ends a walk that misses top_, since ".." of the topmost directory is that
    // directory again.
    if (here == top_ || outside_.contains(here) ||
        std::find(seen.begin(), seen.end(), here) != seen.end())
      break;
    seen.push_back(here);
    if (byPath) {
      path += "/..";
    } else {
      KUV_TRY_ASSIGN(up, sys::openHandleAt(at->get(), "..", sys::Follow::no, target));
      at = &up;
    }
  }
  // A refusal returns before this, so no directory recorded here is a part or lies below one.
  for (const FileId& here : seen) outside_.insert(here);
  return holds;
}

Result<void> StateGuard::checkName(int dir, const std::string& name, std::string_view rel,
                                   const std::string& target) {
  auto st = sys::statAt(dir, name, sys::Follow::no, target);
  if (!st && st.error().isNotFound()) return {};
  if (!st) return st.error();
  if (isPart(FileId::of(*st))) return refusal(rel);
  return {};
}

}  // namespace kuv
