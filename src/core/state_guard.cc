/*
 * Decides whether an open directory is the state directory or lies below it by climbing from it
 * through ".." and comparing device and inode at each step. The first call looks up both ends of
 * that climb, and directories found outside are remembered to shorten later climbs.
 */
#include "core/state_guard.h"

#include <algorithm>
#include <vector>

#include "core/layout.h"

namespace kuv {

Result<void> StateGuard::check(const sys::Fd& dir, std::string_view rel,
                               const std::string& target) {
  auto id = [](const sys::FileStatus& st) { return Id{st.dev, st.ino}; };
  if (!known_) {
    known_ = true;
    auto state = root_.open(stateDirOf("/"), sys::OpenAs::dirHandle, sys::Follow::yes);
    if (!state && !state.error().isNotFound()) return state.error();
    if (state) {
      KUV_TRY_ASSIGN(auto st, sys::fstat(*state, stateDirOf(root_.dir())));
      state_ = id(st);
    }
    KUV_TRY_ASSIGN(auto top, root_.open("/", sys::OpenAs::dirHandle, sys::Follow::yes));
    KUV_TRY_ASSIGN(auto st, sys::fstat(top, root_.dir()));
    top_ = id(st);
  }
  if (!state_) return {};
  std::vector<Id> seen;
  sys::Fd up;
  const sys::Fd* at = &dir;
  for (;;) {
    KUV_TRY_ASSIGN(auto st, sys::fstat(*at, target));
    const Id here = id(st);
    if (here == *state_)
      return Error("invalid file name in package: \"" + std::string(rel) +
                   "\" lies in kuv's own state directory " + std::string(layout::stateDir));
    // A directory met twice ends the climb too: at the very top ".." leads back to itself.
    if (here == top_ || outside_.contains(here) ||
        std::find(seen.begin(), seen.end(), here) != seen.end())
      break;
    seen.push_back(here);
    KUV_TRY_ASSIGN(up, sys::openHandleAt(at->get(), "..", sys::Follow::no, target));
    at = &up;
  }
  // Only reached without meeting the state directory, so all of them lie outside.
  for (const Id& here : seen) outside_.insert(here);
  return {};
}

}  // namespace kuv
