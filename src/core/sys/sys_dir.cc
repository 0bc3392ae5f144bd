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

// Empties the directory open as `dir` (shown as `shown`), depth first,
// through directory descriptors so that no symbolic link is followed.
static Result<void> emptyDir(int dir, const std::string& shown) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return systemError("open", shown, errno);
  KUV_TRY_ASSIGN(auto names, readNames(Fd(dup), shown));
  for (const auto& name : names) {
    std::string child = shown + "/" + name;
    auto st = statAt(dir, name, Follow::no, child);
    if (!st) {
      if (st.error().isNotFound()) continue;
      return st.error();
    }
    if (st->isDir()) {
      KUV_TRY_ASSIGN(Fd sub, openDirAt(dir, name, Follow::no, child));
      KUV_TRY(emptyDir(sub.get(), child));
    }
    auto gone = unlinkAt(dir, name, st->isDir() ? Unlink::dir : Unlink::file, child);
    if (!gone && !gone.error().isNotFound()) return gone;
  }
  return {};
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
