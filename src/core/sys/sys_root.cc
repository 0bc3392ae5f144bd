#include "core/sys/sys_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "core/sys/sys_file.h"

namespace kuv::sys {

using detail::holdsNul;
using detail::openAt;

Result<Root> openRoot(const std::string& path) {
  KUV_TRY_ASSIGN(Fd fd, openAt(cwd, path, O_PATH | O_DIRECTORY, 0, path));
  KUV_TRY_ASSIGN(auto st, fstat(fd, path));
  KUV_TRY_ASSIGN(auto top, stat("/"));
  bool isSystemRoot = st.dev == top.dev && st.ino == top.ino;
  return Root{std::move(fd), isSystemRoot};
}

static int openFlags(OpenAs as, Follow follow) {
  int flags = O_CLOEXEC;
  switch (as) {
    case OpenAs::dir: flags |= O_RDONLY | O_DIRECTORY; break;
    case OpenAs::dirHandle: flags |= O_PATH | O_DIRECTORY; break;
    case OpenAs::handle: flags |= O_PATH; break;
    case OpenAs::read: flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY; break;
  }
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return flags;
}

Result<Fd> openInRoot(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                      const std::string& shown) {
  if (holdsNul(rel)) return systemError("open", shown, EINVAL);
  const int flags = openFlags(as, follow);
  if (root.isSystemRoot) return openAt(root.fd.get(), rel, flags, 0, shown);
  // Known missing once, it is not asked again.
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename in the root raced a "..", which the kernel then
    // cannot vouch for. The walk, which never asks the file system for a
    // "..", answers when the races go on.
    for (int tries = 0; tries < 8; ++tries) {
      long fd = ::syscall(SYS_openat2, root.fd.get(), rel.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == ENOSYS) {
        missing.store(true, std::memory_order_relaxed);
        break;
      }
      if (errno != EINTR && errno != EAGAIN) return systemError("open", shown, errno);
    }
  }
  return openInRootByWalk(root, rel, as, follow, shown);
}

// The target of symbolic link `name` in `dir`, or nothing (with errno set)
// when it is none (EINVAL) or cannot be read.
static std::optional<std::string> linkTarget(int dir, const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

Result<Fd> openInRootByWalk(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                            const std::string& shown) {
  if (holdsNul(rel)) return systemError("open", shown, EINVAL);
  if (rel.empty()) return systemError("open", shown, ENOENT);
  const int flags = openFlags(as, follow);
  // The directories entered below the root, innermost last: ".." leaves
  // the one it came through, never the parent the file system has now.
  std::vector<Fd> entered;
  auto here = [&] { return entered.empty() ? root.fd.get() : entered.back().get(); };
  std::string rest = rel;
  int links = 0;
  for (;;) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
      // The path ends at a directory already entered ("/", "a/", "a/..").
      return openAt(here(), ".", flags & ~O_NOFOLLOW, 0, shown);
    }
    size_t end = std::min(rest.find('/', start), rest.size());
    std::string elem = rest.substr(start, end - start);
    rest.erase(0, end);
    if (elem == ".") continue;
    if (elem == "..") {
      if (!entered.empty()) entered.pop_back();
      continue;
    }
    // A trailing slash makes the element a directory, so a link there is
    // followed whatever `follow` says, as the kernel does.
    const bool last = rest.empty();
    if (!last || follow == Follow::yes) {
      if (auto target = linkTarget(here(), elem)) {
        if (++links > 40) return systemError("open", shown, ELOOP);
        if (target->empty()) return systemError("open", shown, ENOENT);
        if (target->front() == '/') entered.clear();
        rest.insert(0, *target);
        continue;
      }
      if (errno != EINVAL) return systemError("open", shown, errno);
    }
    // Not a link (or one not to follow): never followed when opened, so
    // one swapped in meanwhile fails instead of leading out.
    if (last) return openAt(here(), elem, flags | O_NOFOLLOW, 0, shown);
    KUV_TRY_ASSIGN(Fd dir, openAt(here(), elem, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, shown));
    entered.push_back(std::move(dir));
  }
}

}  // namespace kuv::sys
