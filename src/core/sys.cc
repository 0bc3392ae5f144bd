#include "core/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kuv {

bool Error::isNotFound() const { return sysErrno_ == ENOENT; }
bool Error::isExists() const { return sysErrno_ == EEXIST; }

namespace sys {

static_assert(cwd == AT_FDCWD);

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

bool FileStatus::isDir() const { return S_ISDIR(mode); }
bool FileStatus::isRegular() const { return S_ISREG(mode); }
bool FileStatus::isSymlink() const { return S_ISLNK(mode); }

std::string reason(int err) {
  // strerrordesc_np is thread-safe and never localised, unlike strerror.
  const char* text = strerrordesc_np(err);
  return text ? text : "Unknown error " + std::to_string(err);
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(reason(err));
  return Error(std::move(msg), err);
}

static FileStatus fromStat(const struct stat& st) {
  FileStatus s;
  s.mode = st.st_mode;
  s.size = static_cast<uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return s;
}

Result<FileStatus> stat(const std::string& path) {
  return statAt(cwd, path, Follow::yes, path);
}

Result<FileStatus> lstat(const std::string& path) {
  return statAt(cwd, path, Follow::no, path);
}

Result<FileStatus> statAt(int dir, const std::string& name, Follow follow,
                          const std::string& shown) {
  struct stat st;
  int flags = follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dir, name.c_str(), &st, flags) != 0)
    return systemError("stat", shown, errno);
  return fromStat(st);
}

Result<FileStatus> fstat(const Fd& fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", shown, errno);
  return fromStat(st);
}

static Result<Fd> openAt(int dir, const std::string& name, int flags,
                         mode_t mode, const std::string& shown) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", shown, errno);
  return Fd(fd);
}

Result<Fd> openRead(const std::string& path) {
  return openAt(cwd, path, O_RDONLY, 0, path);
}

Result<Fd> openDirAt(int dir, const std::string& name, Follow follow,
                     const std::string& shown) {
  int flags = O_RDONLY | O_DIRECTORY;
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<Fd> createTruncate(const std::string& path, mode_t mode) {
  return openAt(cwd, path, O_RDWR | O_CREAT | O_TRUNC, mode, path);
}

Result<Fd> createExclusiveAt(int dir, const std::string& name, mode_t mode,
                             const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, shown);
}

Result<Fd> openTmpFileAt(int dir, mode_t mode, const std::string& shown) {
  return openAt(dir, ".", O_RDWR | O_TMPFILE, mode, shown);
}

Result<void> linkTmpFileAt(const Fd& fd, int dir, const std::string& name,
                           const std::string& shown) {
  // AT_EMPTY_PATH needs a privilege (CAP_DAC_READ_SEARCH) and spares the
  // walk of a /proc path; without the privilege it fails with ENOENT, and
  // the /proc path, which works for everyone, is used from then on.
  static std::atomic<bool> emptyPathWorks{true};
  if (emptyPathWorks.load(std::memory_order_relaxed)) {
    if (::linkat(fd.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT) return systemError("link", shown, errno);
    emptyPathWorks.store(false, std::memory_order_relaxed);
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return systemError("link", shown, errno);
  return {};
}

Result<size_t> read(const Fd& fd, void* buf, size_t n, const std::string& shown) {
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return systemError("read", shown, errno);
  }
}

Result<size_t> readAt(const Fd& fd, void* buf, size_t n, uint64_t offset,
                      const std::string& shown) {
  for (;;) {
    ssize_t got = ::pread(fd.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return systemError("read", shown, errno);
  }
}

Result<void> seekTo(const Fd& fd, uint64_t offset, const std::string& shown) {
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return systemError("seek", shown, errno);
  return {};
}

Result<void> writeAll(const Fd& fd, const void* data, size_t n,
                      const std::string& shown) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd.get(), p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return systemError("write", shown, errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Result<void> writeAll(const Fd& fd, std::string_view data,
                      const std::string& shown) {
  return writeAll(fd, data.data(), data.size(), shown);
}

Result<void> close(Fd& fd, const std::string& shown) {
  int raw = fd.release();
  // Linux releases the descriptor even when close reports an error, so
  // retrying on EINTR would close somebody else's descriptor.
  if (::close(raw) != 0 && errno != EINTR) return systemError("close", shown, errno);
  return {};
}

Result<void> fsync(const Fd& fd, const std::string& shown) {
  if (::fsync(fd.get()) != 0) return systemError("fsync", shown, errno);
  return {};
}

Result<void> fchmod(const Fd& fd, mode_t mode, const std::string& shown) {
  if (::fchmod(fd.get(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

Result<void> makeDir(const std::string& path, mode_t mode) {
  return makeDirAt(cwd, path, mode, path);
}

Result<void> makeDirAt(int dir, const std::string& name, mode_t mode,
                       const std::string& shown) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return systemError("mkdir", shown, errno);
  return {};
}

Result<void> makeDirAll(const std::string& path, mode_t mode) {
  auto made = makeDir(path, mode);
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
  made = makeDir(path, mode);
  if (!made && made.error().isExists()) {
    auto st = stat(path);
    if (st && st->isDir()) return {};
  }
  return made;
}

// Reads the names of an open directory. Takes ownership of `fd`.
static Result<std::vector<std::string>> readNames(Fd fd, const std::string& shown,
                                                  bool stopAtFirst) {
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
    if (stopAtFirst) {
      ::closedir(d);
      return names;
    }
  }
}

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  auto fd = openDir(path);
  if (!fd) return fd.error();
  return readNames(std::move(*fd), path, false);
}

Result<bool> dirHasEntries(const std::string& path) {
  auto fd = openDir(path);
  if (!fd) return fd.error();
  auto names = readNames(std::move(*fd), path, true);
  if (!names) return names.error();
  return !names->empty();
}

Result<void> unlinkAt(int dir, const std::string& name, bool isDir,
                      const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0)
    return systemError("remove", shown, errno);
  return {};
}

// Empties the directory open as `dir` (shown as `shown`), depth first,
// through directory descriptors so that no symbolic link is followed.
static Result<void> emptyDir(int dir, const std::string& shown) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return systemError("open", shown, errno);
  auto names = readNames(Fd(dup), shown, false);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string child = shown + "/" + name;
    auto st = statAt(dir, name, Follow::no, child);
    if (!st) {
      if (st.error().isNotFound()) continue;
      return st.error();
    }
    if (st->isDir()) {
      auto sub = openDirAt(dir, name, Follow::no, child);
      if (!sub) return sub.error();
      KUV_TRY(emptyDir(sub->get(), child));
    }
    auto gone = unlinkAt(dir, name, st->isDir(), child);
    if (!gone && !gone.error().isNotFound()) return gone;
  }
  return {};
}

Result<void> removeTree(const std::string& path) {
  auto st = lstat(path);
  if (!st) {
    if (st.error().isNotFound()) return {};
    return systemError("remove", path, st.error().sysErrno());
  }
  if (st->isDir()) {
    auto dir = openDirAt(cwd, path, Follow::no, path);
    if (!dir) return dir.error();
    KUV_TRY(emptyDir(dir->get(), path));
  }
  auto gone = unlinkAt(cwd, path, st->isDir(), path);
  if (!gone && !gone.error().isNotFound()) return gone;
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  return renameAt(cwd, from, cwd, to, from, to);
}

Result<void> renameAt(int fromDir, const std::string& from, int toDir,
                      const std::string& to, const std::string& shownFrom,
                      const std::string& shownTo) {
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0)
    return systemError("rename", shownFrom + " " + shownTo, errno);
  return {};
}

Result<void> exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return systemError("rename", a + " " + b, errno);
  return {};
}

Result<Fd> openLockFile(const std::string& path) {
  return openAt(cwd, path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, path);
}

Result<void> lockExclusive(const Fd& fd, const std::string& shown) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return systemError("lock", shown, errno);
  }
  return {};
}

long processId() { return static_cast<long>(::getpid()); }

bool hasSeveralProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

unsigned processorCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

void writeStandard(int fd, std::string_view text) {
  Fd stream(fd);
  (void)writeAll(stream, text, fd == 1 ? "standard output" : "standard error");
  stream.release();  // borrowed, not ours to close
}

Result<Fd> openHandleAt(int dir, const std::string& name, Follow follow,
                        const std::string& shown) {
  int flags = O_PATH;
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<void> chmodHandle(const Fd& handle, mode_t mode, const std::string& shown) {
  std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  if (::chmod(self.c_str(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

uint64_t monotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int terminalWidth(int fd) {
  struct winsize ws;
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

Result<void> checkCreatable(const std::string& path, const std::string& shown) {
  int fd = ::open(path.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) return systemError("open", shown, errno);
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return systemError("open", shown, errno);
  return {};
}

Result<void> checkPathLength(const std::string& path, const std::string& shown) {
  if (path.size() >= PATH_MAX) return systemError("open", shown, ENAMETOOLONG);
  return {};
}

}  // namespace sys
}  // namespace kuv
