/*
 * Wraps the Linux file calls so that a failure comes back as a system error built from an
 * operation word, the caller's `shown` text and an errno value, while success carries a status, a
 * descriptor, a count or nothing. The openers differ mainly in the flags they hand to `openAt`;
 * the descriptors they return then go to the reading, writing, linking and syncing functions. An
 * unnamed file is opened first, filled, and given a name by `linkTmpFileAt`. The one piece of
 * state kept between calls is a flag in that function which remembers that the shorter way of
 * linking does not work here.
 */
#include "core/sys/sys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace kuv::sys {

using detail::holdsNul;
using detail::openAt;

static FileStatus fromStat(const struct stat& st) {
  FileStatus s;
  s.mode = st.st_mode;
  s.size = static_cast<uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.links = static_cast<uint64_t>(st.st_nlink);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. The seconds are
  // widened to 64 bits before the multiplication, which would overflow a 32-bit type.
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

Result<FileStatus> stat(const std::string& path) { return statAt(cwd, path, Follow::yes, path); }

Result<FileStatus> statAt(int dir, const std::string& name, Follow follow,
                          const std::string& shown) {
  // c_str() ends at the first NUL byte for the kernel, so a name such as "a", NUL, "b" would
  // silently act on "a". It is refused as EINVAL before any call.
  if (holdsNul(name)) return systemError("stat", shown, EINVAL);
  int flags = follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW;
  // statx, for the attributes that refuse a rename or an unlink.
  struct statx stx;
  if (::statx(dir, name.c_str(), flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &stx) == 0) {
    FileStatus s;
    s.mode = stx.stx_mode;
    s.size = stx.stx_size;
    // statx reports the device in two halves. Joined by makedev they compare equal to the st_dev
    // that fstat() passes on, which openRoot relies on when it compares a directory with "/".
    s.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    s.ino = stx.stx_ino;
    s.mtimeNs = int64_t(stx.stx_mtime.tv_sec) * 1000000000 + stx.stx_mtime.tv_nsec;
    s.ctimeNs = int64_t(stx.stx_ctime.tv_sec) * 1000000000 + stx.stx_ctime.tv_nsec;
    // The mask tells which attribute bits the file system reports at all, so a bit counts only
    // when it is both supported and set.
    s.unchangeable = (stx.stx_attributes & stx.stx_attributes_mask &
                      (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    return s;
  }
  // Only a kernel without statx leads to the fstatat fallback; another error, such as ENOENT, is
  // the answer itself. The fallback leaves `unchangeable` at its default, since struct stat has no
  // such attributes.
  if (errno != ENOSYS) return systemError("stat", shown, errno);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, flags) != 0) return systemError("stat", shown, errno);
  return fromStat(st);
}

Result<FileStatus> fstat(const Fd& fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", shown, errno);
  return fromStat(st);
}

Result<Fd> openRead(const std::string& path) { return openAt(cwd, path, O_RDONLY, 0, path); }

Result<Fd> createExclusiveAt(int dir, const std::string& name, mode_t mode,
                             const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, shown);
}

Result<Fd> openTmpFileAt(int dir, mode_t mode, const std::string& shown) {
  // With O_TMPFILE the path names the directory that is to hold the file, so "." means `dir`
  // itself.
  return openAt(dir, ".", O_RDWR | O_TMPFILE, mode, shown);
}

Result<void> linkTmpFileAt(const Fd& fd, int dir, const std::string& name,
                           const std::string& shown) {
  // AT_EMPTY_PATH needs a privilege (CAP_DAC_READ_SEARCH) and spares the
  // walk of a /proc path; without the privilege it fails with ENOENT, and
  // the /proc path, which works for everyone, is used from then on.
  static std::atomic<bool> emptyPathWorks{true};
  if (holdsNul(name)) return systemError("link", shown, EINVAL);
  if (emptyPathWorks.load(std::memory_order_relaxed)) {
    if (::linkat(fd.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT) return systemError("link", shown, errno);
    // Relaxed order is enough: the flag only ever goes from true to false and guards no other
    // data. A thread that still sees true merely makes one more failing call.
    emptyPathWorks.store(false, std::memory_order_relaxed);
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // The /proc entry is a symbolic link to the open file. Without AT_SYMLINK_FOLLOW linkat would
  // try to link that entry instead of the file.
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return systemError("link", shown, errno);
  return {};
}

Result<size_t> read(const Fd& fd, void* buf, size_t n, const std::string& shown) {
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    // May be less than `n` without being the end of the file; only 0 means that, so callers
    // wanting more must call again, as readAll does.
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

Result<void> writeAll(const Fd& fd, const void* data, size_t n, const std::string& shown) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd.get(), p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return systemError("write", shown, errno);
    }
    // A write may take only part of the data: of 10 bytes with 4 taken, `p` moves on by 4 and 6
    // remain. After an error, the part already taken stays written.
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Result<void> writeAll(const Fd& fd, std::string_view data, const std::string& shown) {
  return writeAll(fd, data.data(), data.size(), shown);
}

Result<void> close(Fd& fd, const std::string& shown) {
  // Taken out of `fd` before the close, so that the number has no owner left that could close it a
  // second time, whatever the close reports.
  int raw = fd.release();
  // Linux releases the descriptor even when close reports an error, so
  // retrying on EINTR would close somebody else's descriptor.
  if (::close(raw) != 0 && errno != EINTR) return systemError("close", shown, errno);
  return {};
}

Result<void> fchmod(const Fd& fd, mode_t mode, const std::string& shown) {
  if (::fchmod(fd.get(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

Result<void> renameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                      const std::string& shownFrom, const std::string& shownTo) {
  if (holdsNul(from) || holdsNul(to))
    return systemError("rename", shownFrom + " " + shownTo, EINVAL);
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0)
    return systemError("rename", shownFrom + " " + shownTo, errno);
  return {};
}

// Shared by the two renames that need flags, which plain renameat cannot take. EINVAL can mean a
// NUL in a name as well as a file system lacking the flag.
static Result<void> renameWith(int fromDir, const std::string& from, int toDir,
                               const std::string& to, unsigned flags, const std::string& shown) {
  if (holdsNul(from) || holdsNul(to)) return systemError("rename", shown, EINVAL);
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags) != 0)
    return systemError("rename", shown, errno);
  return {};
}

Result<void> renameNoReplaceAt(int fromDir, const std::string& from, int toDir,
                               const std::string& to, const std::string& shown) {
  return renameWith(fromDir, from, toDir, to, RENAME_NOREPLACE, shown);
}

Result<void> exchangeAt(int aDir, const std::string& a, int bDir, const std::string& b,
                        const std::string& shown) {
  return renameWith(aDir, a, bDir, b, RENAME_EXCHANGE, shown);
}

Result<Fd> openHandleAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  int flags = O_PATH;
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<void> chmodHandle(const Fd& handle, mode_t mode, const std::string& shown) {
  std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  // chmod follows the /proc link to the file the handle refers to, so the change reaches that file
  // even if its name has since been moved.
  if (::chmod(self.c_str(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

Result<void> checkPathLength(const std::string& path, const std::string& shown) {
  if (holdsNul(path)) return systemError("open", shown, EINVAL);
  // PATH_MAX counts the terminating NUL: with a value of 4096, a path of 4095 bytes passes and one
  // of 4096 is refused.
  if (path.size() >= PATH_MAX) return systemError("open", shown, ENAMETOOLONG);
  return {};
}

Result<void> readAll(const Fd& fd, std::string& text, const std::string& shown) {
  char buf[65536];
  for (;;) {
    auto got = read(fd, buf, sizeof buf, shown);
    if (!got) return got.error();
    if (*got == 0) return {};
    text.append(buf, *got);
  }
}

// Written over the old content, then cut to its length: truncating a file
// whose block is on disk first frees the block, a journaled change that
// costs a quarter of a millisecond here, and the write then allocates it
// again. A reader in between sees the new text followed by the end of a
// longer old one, where it saw an empty file before.
Result<void> replaceContent(const Fd& fd, std::string_view text, const std::string& shown) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put =
        ::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return systemError("write", shown, errno);
    }
    done += static_cast<size_t>(put);
  }
  // Comes after the writing: 10 bytes put over an old 25 leave 15 stale ones, which go here. For
  // an empty `text` the loop does nothing and this alone empties the file.
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return systemError("truncate", shown, errno);
  return {};
}

Result<void> syncData(const Fd& fd, const std::string& shown) {
  if (::fdatasync(fd.get()) != 0) return systemError("fdatasync", shown, errno);
  return {};
}

Result<void> syncFileSystem(const Fd& fd, const std::string& shown) {
  if (::syncfs(fd.get()) != 0) return systemError("syncfs", shown, errno);
  return {};
}

Result<Fd> openTmpFileIn(const std::string& dirPath, mode_t mode, const std::string& shown) {
  return openAt(AT_FDCWD, dirPath, O_RDWR | O_TMPFILE, mode, shown);
}

Result<void> startWriteBack(const Fd& fd, const std::string& shown) {
  // Offset 0 with length 0 covers the file from its start to its end. No waiting flag is given, so
  // success promises nothing about the data being on disk.
  if (::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return {};
  // Pipes, and file systems without the call, leave it to the later sync.
  if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return {};
  return systemError("sync", shown, errno);
}

Result<Fd> createTruncateAt(int dir, const std::string& name, mode_t mode,
                            const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, shown);
}

Result<Fd> openReadAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  // O_NOCTTY keeps a terminal opened by this name from becoming the process's controlling
  // terminal.
  return openAt(dir, name,
                O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow == Follow::no ? O_NOFOLLOW : 0), 0,
                shown);
}

}  // namespace kuv::sys
