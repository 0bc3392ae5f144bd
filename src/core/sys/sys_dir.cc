#include "core/sys/sys_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/sys/sys_file.h"

namespace kuv::sys {

using detail::holdsNul;
using detail::openAt;

Result<Fd> openDirAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  int flags = O_RDONLY | O_DIRECTORY;
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<void> makeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown) {
  if (holdsNul(name)) return systemError("mkdir", shown, EINVAL);
  if (::mkdirat(dir, name.c_str(), mode) != 0) return systemError("mkdir", shown, errno);
  return {};
}

Result<void> makeDirAll(const std::string& path, mode_t mode) {
  auto made = makeDirAt(cwd, path, mode, path);
  if (made) return {};
  if (made.error().isExists()) {
    auto st = stat(path);
    if (st && st->isDir()) return {};
    return systemError("mkdir", path, ENOTDIR);
  }
  if (!made.error().isNotFound()) return made;
  size_t slash = path.find_last_of('/');
  while (slash > 0 && slash != std::string::npos && path[slash - 1] == '/') --slash;
  if (slash == 0 || slash == std::string::npos) return made;
  KUV_TRY(makeDirAll(path.substr(0, slash), mode));
  made = makeDirAt(cwd, path, mode, path);
  if (!made && made.error().isExists()) {
    auto st = stat(path);
    if (st && st->isDir()) return {};
  }
  return made;
}

// Reads the names of an open directory. Takes ownership of `fd`.
static Result<std::vector<std::string>> readNames(Fd fd, const std::string& shown) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return systemError("open", shown, errno);
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return systemError("readdir", shown, err);
      return names;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
  }
}

namespace {
thread_local std::function<void(uint64_t)> deletionTick;
thread_local uint64_t deletions = 0;
}  // namespace

void tickOnDeletions(std::function<void(uint64_t)> tick) {
  deletionTick = std::move(tick);
  deletions = 0;
}

Result<void> unlinkAt(int dir, const std::string& name, Unlink what, const std::string& shown) {
  if (holdsNul(name)) return systemError("remove", shown, EINVAL);
  if (::unlinkat(dir, name.c_str(), what == Unlink::dir ? AT_REMOVEDIR : 0) != 0)
    return systemError("remove", shown, errno);
  if (deletionTick && ++deletions % 256 == 0) deletionTick(deletions);
  return {};
}

// One directory of a tree being emptied: its name in the one above, what
// it is (to know the one above again), and the directories in it still to
// be emptied.
struct Emptying {
  std::string name;
  dev_t dev;
  ino_t ino;
  std::vector<std::string> dirs;
};

// Deletes what is not a directory in `dir` (shown as `shown`), through the
// descriptor so that no symbolic link is followed, and names the
// directories it holds.
static Result<Emptying> sweep(const Fd& dir, std::string name, const std::string& shown) {
  KUV_TRY_ASSIGN(auto st, fstat(dir, shown));
  Emptying level{std::move(name), st.dev, st.ino, {}};
  int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return systemError("open", shown, errno);
  KUV_TRY_ASSIGN(auto names, readNames(Fd(dup), shown));
  for (auto& child : names) {
    const std::string path = shown + "/" + child;
    auto cst = statAt(dir.get(), child, Follow::no, path);
    if (!cst) {
      if (cst.error().isNotFound()) continue;
      return cst.error();
    }
    if (cst->isDir()) {
      level.dirs.push_back(std::move(child));
      continue;
    }
    auto gone = unlinkAt(dir.get(), child, Unlink::file, path);
    if (!gone && !gone.error().isNotFound()) return gone.error();
  }
  return level;
}

// Empties the directory open as `top` (shown as `shown`), depth first,
// holding the descriptor of one level at a time, never one a level: a tree
// deeper than the open files a process may hold (a package can make one)
// is emptied all the same. The way up is "..", checked to be the directory
// the way down came through.
static Result<void> emptyDir(int top, const std::string& shown) {
  int dup = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return systemError("open", shown, errno);
  Fd here(dup);
  std::string path = shown;
  std::vector<Emptying> levels;
  KUV_TRY_ASSIGN(auto first, sweep(here, "", path));
  levels.push_back(std::move(first));
  for (;;) {
    Emptying& level = levels.back();
    if (!level.dirs.empty()) {
      std::string name = std::move(level.dirs.back());
      level.dirs.pop_back();
      const std::string below = path + "/" + name;
      auto sub = openDirAt(here.get(), name, Follow::no, below);
      if (!sub) {
        if (sub.error().isNotFound()) continue;
        return sub.error();
      }
      KUV_TRY_ASSIGN(auto next, sweep(*sub, std::move(name), below));
      levels.push_back(std::move(next));
      here = std::move(*sub);
      path = below;
      continue;
    }
    if (levels.size() == 1) return {};
    KUV_TRY_ASSIGN(Fd up, openAt(here.get(), "..", O_RDONLY | O_DIRECTORY, 0, path));
    KUV_TRY_ASSIGN(auto st, fstat(up, path + "/.."));
    const Emptying& above = levels[levels.size() - 2];
    if (st.dev != above.dev || st.ino != above.ino)
      return Error("remove " + path + ": moved while it was removed");
    const std::string name = std::move(level.name);
    levels.pop_back();
    auto gone = unlinkAt(up.get(), name, Unlink::dir, path);
    if (!gone && !gone.error().isNotFound()) return gone;
    path.resize(path.size() - name.size() - 1);
    here = std::move(up);
  }
}

// A descriptor of its own for readNames, which takes the one it is given.
static Result<Fd> reopenDir(const Fd& dir, const std::string& shown) {
  return openAt(dir.get(), ".", O_RDONLY | O_DIRECTORY, 0, shown);
}

Result<std::vector<std::string>> readDirNamesOf(const Fd& dir, const std::string& shown) {
  KUV_TRY_ASSIGN(Fd own, reopenDir(dir, shown));
  return readNames(std::move(own), shown);
}

Result<void> removeTreeAt(int dir, const std::string& name, const std::string& shown) {
  auto st = statAt(dir, name, Follow::no, shown);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return systemError("remove", shown, st.error().sysErrno());
  }
  if (st->isDir()) {
    KUV_TRY_ASSIGN(Fd sub, openDirAt(dir, name, Follow::no, shown));
    KUV_TRY(emptyDir(sub.get(), shown));
  }
  auto gone = unlinkAt(dir, name, st->isDir() ? Unlink::dir : Unlink::file, shown);
  if (!gone && !gone.error().isNotFound()) return gone;
  return {};
}

Result<void> checkCreatableAt(const Fd& dir, const std::string& shown) {
  int fd = ::openat(dir.get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) return systemError("open", shown, errno);
  if (::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return systemError("open", shown, errno);
  return {};
}

}  // namespace kuv::sys
