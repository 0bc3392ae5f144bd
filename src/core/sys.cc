#include "core/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/text.h"

namespace kuv {

bool Error::isNotFound() const { return sysErrno_ == ENOENT; }
bool Error::isExists() const { return sysErrno_ == EEXIST; }

namespace sys {

// Callers hand `cwd` straight to the *at calls, so a different value must stop the build.
static_assert(cwd == AT_FDCWD);

// The descriptor held so far is closed before the other one is taken over. Without the test a
// self-move would close the descriptor it should keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// The result of close is dropped here; a caller who must know of it uses sys::close(). Setting -1
// makes a second reset do nothing.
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
  // A number unknown to the C library yields null, so 9999 becomes "Unknown error 9999".
  return text ? text : "Unknown error " + std::to_string(err);
}

// Builds messages such as "open /a/b: No such file or directory". The errno travels along in the
// Error, which is what isNotFound() and isExists() test.
Error systemError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(showNul(path)).append(": ").append(reason(err));
  return Error(std::move(msg), err);
}

// The C library ends a path at its first NUL byte, so a name holding one
// would reach the system as the shorter path before it: another file, or
// a directory above the one meant. Such a name is refused before any call.
static bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// struct stat carries no file attributes, so `unchangeable` keeps its default here.
static FileStatus fromStat(const struct stat& st) {
  FileStatus s;
  s.mode = st.st_mode;
  s.size = static_cast<uint64_t>(st.st_size);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.links = static_cast<uint64_t>(st.st_nlink);
  // One count of nanoseconds: 2 s and 5 ns become 2000000005. The seconds are widened first so
  // that the product is computed in 64 bits.
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

Result<FileStatus> stat(const std::string& path) { return statAt(cwd, path, Follow::yes, path); }

Result<FileStatus> lstat(const std::string& path) { return statAt(cwd, path, Follow::no, path); }

Result<FileStatus> statAt(int dir, const std::string& name, Follow follow,
                          const std::string& shown) {
  if (holdsNul(name)) return systemError("stat", shown, EINVAL);
  int flags = follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW;
  // statx, for the attributes that refuse a rename or an unlink.
  struct statx stx;
  if (::statx(dir, name.c_str(), flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &stx) == 0) {
    FileStatus s;
    s.mode = stx.stx_mode;
    s.size = stx.stx_size;
    s.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    s.ino = stx.stx_ino;
    s.mtimeNs = int64_t(stx.stx_mtime.tv_sec) * 1000000000 + stx.stx_mtime.tv_nsec;
    s.ctimeNs = int64_t(stx.stx_ctime.tv_sec) * 1000000000 + stx.stx_ctime.tv_nsec;
    // The mask tells which attributes the file system reports at all; a bit outside it says
    // nothing and counts as not set.
    s.unchangeable = (stx.stx_attributes & stx.stx_attributes_mask &
                      (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    return s;
  }
  // Only a kernel or sandbox without statx leads to fstatat. Any other errno is the answer about
  // the file itself and would come back the same.
  if (errno != ENOSYS) return systemError("stat", shown, errno);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, flags) != 0) return systemError("stat", shown, errno);
  return fromStat(st);
}

// Works on O_PATH handles too, which is how a directory opened only as a handle gets identified.
Result<FileStatus> fstat(const Fd& fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", shown, errno);
  return fromStat(st);
}

// Most opens end here, so that close-on-exec, the NUL check and the retry after a signal are the
// same for them. `mode` counts only when the flags create a file, and the creation mask applies to
// it.
static Result<Fd> openAt(int dir, const std::string& name, int flags, mode_t mode,
                         const std::string& shown) {
  if (holdsNul(name)) return systemError("open", shown, EINVAL);
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", shown, errno);
  return Fd(fd);
}

Result<Fd> openRead(const std::string& path) { return openAt(cwd, path, O_RDONLY, 0, path); }

Result<Fd> openDirAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  int flags = O_RDONLY | O_DIRECTORY;
  // A symbolic link in the last element then fails instead of being followed; links in earlier
  // elements still are.
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<Fd> createTruncate(const std::string& path, mode_t mode) {
  return openAt(cwd, path, O_RDWR | O_CREAT | O_TRUNC, mode, path);
}

// O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link, so success
// means that this call made the file.
Result<Fd> createExclusiveAt(int dir, const std::string& name, mode_t mode,
                             const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, shown);
}

// The file has no name and vanishes when its last descriptor is closed, unless linkTmpFileAt()
// names it first. O_EXCL must stay out of the flags: with it the file could never be linked.
Result<Fd> openTmpFileAt(int dir, mode_t mode, const std::string& shown) {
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
    // ENOENT can also mean that the target directory is gone. The second attempt then fails as
    // well and reports it, and all that is lost is the shorter way for later calls.
    if (errno != ENOENT) return systemError("link", shown, errno);
    emptyPathWorks.store(false, std::memory_order_relaxed);
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // The /proc entry is itself a symbolic link, so it must be followed to reach the open file;
  // otherwise the call would try to link the entry.
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return systemError("link", shown, errno);
  return {};
}

// May return fewer bytes than asked for; 0 means the end of the file (or that `n` was 0). A signal
// that arrives before any data just repeats the call.
Result<size_t> read(const Fd& fd, void* buf, size_t n, const std::string& shown) {
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return systemError("read", shown, errno);
  }
}

// Reads at `offset` and leaves the descriptor's own position alone, so readers sharing it do not
// disturb each other.
Result<size_t> readAt(const Fd& fd, void* buf, size_t n, uint64_t offset,
                      const std::string& shown) {
  for (;;) {
    ssize_t got = ::pread(fd.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return systemError("read", shown, errno);
  }
}

// One write may take only part of the data: if 4 of 10 bytes go out, `p` moves on by 4 and the
// next round writes the other 6. With `n` 0 no call is made.
Result<void> writeAll(const Fd& fd, const void* data, size_t n, const std::string& shown) {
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

Result<void> writeAll(const Fd& fd, std::string_view data, const std::string& shown) {
  return writeAll(fd, data.data(), data.size(), shown);
}

Result<void> close(Fd& fd, const std::string& shown) {
  // Released before the call, so that the destructor of `fd` does not close the same number a
  // second time.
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

// Sets exactly these bits; the creation mask, which trims the mode of a new file, has no say here.
Result<void> fchmod(const Fd& fd, mode_t mode, const std::string& shown) {
  if (::fchmod(fd.get(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

Result<void> makeDir(const std::string& path, mode_t mode) {
  return makeDirAt(cwd, path, mode, path);
}

Result<void> makeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown) {
  if (holdsNul(name)) return systemError("mkdir", shown, EINVAL);
  if (::mkdirat(dir, name.c_str(), mode) != 0) return systemError("mkdir", shown, errno);
  return {};
}

// Tries the whole path first and climbs only when a parent is missing. For "/a/b/c" with only "/a"
// there, the first mkdir fails with ENOENT, the recursion makes "/a/b", and the second mkdir makes
// "c".
Result<void> makeDirAll(const std::string& path, mode_t mode) {
  auto made = makeDir(path, mode);
  if (made) return {};
  if (made.error().isExists()) {
    auto st = stat(path);
    // stat follows links, so a link to a directory is as good as a directory.
    if (st && st->isDir()) return {};
    return systemError("mkdir", path, ENOTDIR);
  }
  if (!made.error().isNotFound()) return made;
  size_t slash = path.find_last_of('/');
  while (slash > 0 && slash != std::string::npos && path[slash - 1] == '/') --slash;
  // No parent is left to make: the path has no slash, or its parent is "/". Stopping here also
  // ends the recursion.
  if (slash == 0 || slash == std::string::npos) return made;
  KUV_TRY(makeDirAll(path.substr(0, slash), mode));
  made = makeDir(path, mode);
  // The directory may exist by now, made by another process or by the recursion itself: for "a/b/"
  // the parent is "a/b", so the second mkdir finds it there already.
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
  // From here on the stream owns the descriptor and closedir closes it. Before this line, after a
  // failed fdopendir, `fd` still closes it.
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      // Saved at once, since closedir may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return systemError("readdir", shown, err);
      return names;
    }
    const char* n = e->d_name;
    // Skips just "." and ".."; hidden names such as ".a" or "..b" are entries like others.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
    // A single name is enough to know that a directory is not empty, however many it holds.
    if (stopAtFirst) {
      ::closedir(d);
      return names;
    }
  }
}

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  KUV_TRY_ASSIGN(Fd fd, openDir(path));
  return readNames(std::move(fd), path, false);
}

Result<bool> dirHasEntries(const std::string& path) {
  KUV_TRY_ASSIGN(Fd fd, openDir(path));
  KUV_TRY_ASSIGN(auto names, readNames(std::move(fd), path, true));
  return !names.empty();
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
  // readNames() closes the descriptor it is given, while `dir` is still needed below to look at
  // and remove the entries. The names are read in full before the first removal, so removing
  // cannot disturb the listing.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return systemError("open", shown, errno);
  KUV_TRY_ASSIGN(auto names, readNames(Fd(dup), shown, false));
  for (const auto& name : names) {
    std::string child = shown + "/" + name;
    auto st = statAt(dir, name, Follow::no, child);
    if (!st) {
      // An entry that someone else removed in the meantime is what was wanted, here as after the
      // unlink below.
      if (st.error().isNotFound()) continue;
      return st.error();
    }
    if (st->isDir()) {
      KUV_TRY_ASSIGN(Fd sub, openDirAt(dir, name, Follow::no, child));
      // Each level keeps one directory open during the recursion, so a very deep tree is bounded
      // by the limit on open files.
      KUV_TRY(emptyDir(sub.get(), child));
    }
    auto gone = unlinkAt(dir, name, st->isDir() ? Unlink::dir : Unlink::file, child);
    if (!gone && !gone.error().isNotFound()) return gone;
  }
  return {};
}

Result<void> removeTree(const std::string& path) { return removeTreeAt(cwd, path, path); }

Result<void> rename(const std::string& from, const std::string& to) {
  return renameAt(cwd, from, cwd, to, from, to);
}

// An existing `to` is replaced in one step, as rename does, so there is no moment at which the
// name is missing.
Result<void> renameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                      const std::string& shownFrom, const std::string& shownTo) {
  if (holdsNul(from) || holdsNul(to))
    return systemError("rename", shownFrom + " " + shownTo, EINVAL);
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0)
    return systemError("rename", shownFrom + " " + shownTo, errno);
  return {};
}

// Swaps two paths atomically. Both must exist, and both must lie on the same file system.
Result<void> exchange(const std::string& a, const std::string& b) {
  if (holdsNul(a) || holdsNul(b)) return systemError("rename", a + " " + b, EINVAL);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return systemError("rename", a + " " + b, errno);
  return {};
}

Result<Root> openRoot(const std::string& path) {
  // O_PATH suffices for resolving names from the directory and needs no permission to read it.
  KUV_TRY_ASSIGN(Fd fd, openAt(cwd, path, O_PATH | O_DIRECTORY, 0, path));
  KUV_TRY_ASSIGN(auto st, fstat(fd, path));
  KUV_TRY_ASSIGN(auto top, stat("/"));
  // Compared by identity, so that "//" or "/usr/.." is recognised as the system root as well.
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
  // Below the real "/" there is nothing to confine: absolute links and excess ".." end at the same
  // root anyway. An absolute `rel` ignores the descriptor and starts at "/" too.
  if (root.isSystemRoot) return openAt(root.fd.get(), rel, flags, 0, shown);
  // Known missing once, it is not asked again.
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    // The kernel treats the root as "/" for this lookup, so in a root at /mnt a link to "/etc"
    // leads to /mnt/etc. Links such as /proc/self/fd/3, which jump to an object without walking a
    // path, are refused because they could leave the root.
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
      // An interrupted or raced lookup goes round again, both sharing the eight tries; any other
      // errno is a final answer.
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
  // readlinkat cuts a long target silently, so a full buffer may be a truncated one and must not
  // be followed.
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Resolves `rel` in user space, one element at a time, with the part still to do kept in `rest`. A
// link's target is put in front of that part: for "a/b" with "a" a link to "/x", `rest` goes from
// "/b" to "/x/b" and the walk starts over at the root.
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
      // At the root there is nothing to leave, so ".." stays there, as it does at "/".
      if (!entered.empty()) entered.pop_back();
      continue;
    }
    // A trailing slash makes the element a directory, so a link there is
    // followed whatever `follow` says, as the kernel does.
    const bool last = rest.empty();
    if (!last || follow == Follow::yes) {
      if (auto target = linkTarget(here(), elem)) {
        // The same limit as the kernel's; it also ends links that lead to themselves.
        if (++links > 40) return systemError("open", shown, ELOOP);
        if (target->empty()) return systemError("open", shown, ENOENT);
        // An absolute target starts again at the install root. A relative one goes on from the
        // directory that holds the link, so `entered` stays as it is.
        if (target->front() == '/') entered.clear();
        rest.insert(0, *target);
        continue;
      }
      // EINVAL is the usual answer for something that is not a link. Other errors, such as ENOENT
      // for a missing element, end the walk.
      if (errno != EINVAL) return systemError("open", shown, errno);
    }
    // Not a link (or one not to follow): never followed when opened, so
    // one swapped in meanwhile fails instead of leading out.
    if (last) return openAt(here(), elem, flags | O_NOFOLLOW, 0, shown);
    // A middle element must be a directory, and a handle is enough to look further below it.
    KUV_TRY_ASSIGN(Fd dir, openAt(here(), elem, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, shown));
    entered.push_back(std::move(dir));
  }
}

Result<Fd> openLockFile(const std::string& path) { return openLockFileAt(cwd, path, path); }

// Waits without limit. The lock belongs to the open file, so it goes when the last descriptor for
// it is closed, also when the process dies.
Result<void> lockExclusive(const Fd& fd, const std::string& shown) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return systemError("lock", shown, errno);
  }
  return {};
}

long processId() { return static_cast<long>(::getpid()); }

// Counts the processors this process may run on, not those of the machine; if they cannot be
// learned, it answers as for one.
bool hasSeveralProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

unsigned processorCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // Callers may divide by the result or size a pool with it, so it is at least 1.
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Result<std::thread> startThread(std::function<void()> body) {
  // std::thread reports a failed pthread_create by throwing; nothing else
  // in kuv expects that.
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // The code is an errno, typically EAGAIN when a limit on threads is reached.
    return systemError("start", "a thread", e.code().value());
  }
}

void writeStandard(int fd, std::string_view text) { (void)writeStandardChecked(fd, text); }

Result<void> writeStandardChecked(int fd, std::string_view text) {
  // Wrapped only because writeAll() takes an Fd. No return may come between here and the release,
  // or the standard stream would be closed.
  Fd stream(fd);
  auto written = writeAll(stream, text, fd == 1 ? "standard output" : "standard error");
  stream.release();  // borrowed, not ours to close
  return written;
}

// With Follow::no a symbolic link yields a handle to the link itself, where an open for reading
// would fail.
Result<Fd> openHandleAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  int flags = O_PATH;
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  return openAt(dir, name, flags, 0, shown);
}

Result<void> chmodHandle(const Fd& handle, mode_t mode, const std::string& shown) {
  // fchmod refuses an O_PATH handle with EBADF. Going through its /proc link reaches the same
  // object without resolving its path again.
  std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  if (::chmod(self.c_str(), mode) != 0) return systemError("chmod", shown, errno);
  return {};
}

// The mask can only be read by setting it, so for a moment the whole process has none. Call this
// while no other thread creates files.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Writing to a closed pipe then fails with EPIPE, which writeAll() returns as an error, instead of
// ending the process.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

uint64_t monotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 3 s and 250000000 ns give 3250. The clock does not jump when the system time is set, so
  // differences between two calls hold.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int terminalWidth(int fd) {
  struct winsize ws;
  // 0 stands for a width that is not known, as when the output is not a terminal.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

namespace {

// Handlers that only note the signal; a system call it interrupts goes on.
void noteSignal(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

// Set by the handler, taken by terminalResized(): a lock-free atomic is
// safe to touch in a signal handler.
std::atomic<bool> resizeNoted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void noteResize(int) { resizeNoted.store(true); }

}  // namespace

void watchTerminalResizes() { noteSignal(SIGWINCH, noteResize); }

// Reads and clears in one step, so a resize arriving meanwhile is kept for the next call. Several
// resizes between two calls count as one.
bool terminalResized() { return resizeNoted.exchange(false); }

namespace {

constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> interruptNoted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What is said at the first interrupt and at a second one (sayOnInterrupt).
std::atomic<const char*> firstWords{nullptr};
std::atomic<const char*> againWords{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void say(const char* words) {
  if (words) (void)!::write(2, words, std::strlen(words));
}

void noteInterrupt(int sig) {
  int none = 0;
  if (interruptNoted.compare_exchange_strong(none, sig)) {
    say(firstWords.load());
    return;
  }
  const char* again = againWords.load();
  if (!again) return;
  say(again);
  // The default action, taken when the handler returns: the process ends
  // by this signal, whatever call it is in.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// From here on these signals no longer end the process. Long work has to ask checkInterruption()
// where it can stop cleanly.
void catchInterrupts() {
  for (int sig : interruptSignals) noteSignal(sig, noteInterrupt);
}

int interruption() { return interruptNoted.load(); }

void sayOnInterrupt(const char* first, const char* again) {
  firstWords.store(first);
  againWords.store(again);
}

Result<void> checkInterruption() {
  int sig = interruption();
  if (sig == 0) return {};
  // The abbreviation lacks the prefix: "INT" gives "interrupted by SIGINT". A signal without one
  // is shown by its number.
  const char* name = ::sigabbrev_np(sig);
  return Error(std::string("interrupted by SIG") + (name ? name : std::to_string(sig).c_str()));
}

void stopCatchingInterrupts() {
  // The default handling comes back before the flag is read. A signal up to then has been noted
  // and is acted on below, a later one ends the process directly; in the other order one could
  // slip in between and be lost.
  for (int sig : interruptSignals) ::signal(sig, SIG_DFL);
  if (int sig = interruption()) dieOfSignal(sig);
}

// Ends the process by the signal itself, so that the parent sees that cause in its wait status. A
// blocked signal would only stay pending, hence the unblocking; should raise still return, the
// exit status follows the shell's habit, 130 for SIGINT.
void dieOfSignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Tries it for real with an unnamed file, which leaves nothing behind and also finds a read-only
// file system. `path` is the directory in which something is to be created.
Result<void> checkCreatable(const std::string& path, const std::string& shown) {
  if (holdsNul(path)) return systemError("open", shown, EINVAL);
  int fd = ::open(path.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // These two mean that the file system or the kernel does not offer unnamed files, which says
  // nothing about the directory. Its permissions are then asked for instead.
  if (errno != EOPNOTSUPP && errno != EISDIR) return systemError("open", shown, errno);
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return systemError("open", shown, errno);
  return {};
}

Result<void> checkPathLength(const std::string& path, const std::string& shown) {
  if (holdsNul(path)) return systemError("open", shown, EINVAL);
  // PATH_MAX counts the ending NUL: with 4096, a path of 4095 bytes still fits.
  if (path.size() >= PATH_MAX) return systemError("open", shown, ENAMETOOLONG);
  return {};
}

// --- Whole reads, the change lock's waiting, standard descriptors ---

Result<void> readAll(const Fd& fd, std::string& text, const std::string& shown) {
  char buf[65536];
  for (;;) {
    auto got = read(fd, buf, sizeof buf, shown);
    if (!got) return got.error();
    if (*got == 0) return {};
    // Appends, so earlier content of `text` stays in front, and after a failed read the pieces
    // read so far are in it.
    text.append(buf, *got);
  }
}

namespace {

// A type that a handler may write; volatile makes the waiting loop read it afresh.
volatile sig_atomic_t lockTimerFired = 0;

void onLockTimer(int) { lockTimerFired = 1; }

// Arms a one-shot SIGALRM whose handler lets a blocking call return with
// EINTR; restores the previous handling when it goes.
class LockTimer {
 public:
  explicit LockTimer(unsigned millis) {
    // Cleared before the timer is armed, so that the end of an earlier wait is not taken for the
    // end of this one.
    lockTimerFired = 0;
    struct sigaction action {};
    action.sa_handler = onLockTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: flock must come back
    ::sigaction(SIGALRM, &action, &previous_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    struct itimerspec when {};
    // 2500 ms become 2 s and 500000000 ns. `millis` must be above 0, since a time of zero leaves
    // the timer disarmed.
    when.it_value.tv_sec = millis / 1000;
    when.it_value.tv_nsec = static_cast<long>(millis % 1000) * 1000000;
    if (armed_) ::timer_settime(timer_, 0, &when, nullptr);
  }
  ~LockTimer() {
    // The timer goes before the old handling returns: a late SIGALRM under the default action
    // would end the process.
    if (armed_) ::timer_delete(timer_);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

 private:
  struct sigaction previous_ {};
  timer_t timer_{};
  bool armed_ = false;
};

}  // namespace

// Returns true with the lock held and false when the time ran out first. A free lock is taken at
// once, without touching timers or signal handling.
Result<bool> lockExclusiveWithin(const Fd& fd, unsigned millis, const std::string& shown) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return systemError("lock", shown, errno);
  // Blocking in flock until the timer interrupts it: no polling. Should the
  // timer fire before flock is entered, the wait just goes on unannounced.
  LockTimer timer(millis);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) return true;
    if (errno != EINTR) return systemError("lock", shown, errno);
    // EINTR without the flag came from some other signal, and the wait goes on.
    if (lockTimerFired) return false;
  }
}

// Written over the old content, then cut to its length: truncating a file
// whose block is on disk first frees the block, a journaled change that
// costs a quarter of a millisecond here, and the write then allocates it
// again. A reader in between sees the new text followed by the end of a
// longer old one, where it saw an empty file before.
Result<void> replaceContent(const Fd& fd, std::string_view text, const std::string& shown) {
  // Written by offset from the start, so the descriptor's position neither matters nor moves.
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
  // With 3 new bytes over 10 old ones, the 7 left at the end are cut off here. Where the old
  // content was shorter, the length is right already.
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return systemError("truncate", shown, errno);
  return {};
}

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: those below it are open.
    // Opened for reading only, so that a write to a closed standard output
    // still fails (EBADF), as it would without this.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

}  // namespace sys
}  // namespace kuv

namespace kuv::sys {

static Result<void> renameWith(int fromDir, const std::string& from, int toDir,
                               const std::string& to, unsigned flags, const std::string& shown) {
  if (holdsNul(from) || holdsNul(to)) return systemError("rename", shown, EINVAL);
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags) != 0)
    return systemError("rename", shown, errno);
  return {};
}

// Fails with EEXIST when `to` exists. The kernel checks and renames in one step, so nothing can
// appear in between and be overwritten.
Result<void> renameNoReplaceAt(int fromDir, const std::string& from, int toDir,
                               const std::string& to, const std::string& shown) {
  return renameWith(fromDir, from, toDir, to, RENAME_NOREPLACE, shown);
}

// Both names must exist, and neither is missing at any moment of the swap.
Result<void> exchangeAt(int aDir, const std::string& a, int bDir, const std::string& b,
                        const std::string& shown) {
  return renameWith(aDir, a, bDir, b, RENAME_EXCHANGE, shown);
}

}  // namespace kuv::sys

namespace kuv::sys {

// Waits for the content and the metadata needed to read it back, such as the size, but not for
// timestamps.
Result<void> syncData(const Fd& fd, const std::string& shown) {
  if (::fdatasync(fd.get()) != 0) return systemError("fdatasync", shown, errno);
  return {};
}

// Covers everything written to the file system that holds `fd`, so one call serves many files.
// `fd` must be really open: an O_PATH handle fails with EBADF.
Result<void> syncFileSystem(const Fd& fd, const std::string& shown) {
  if (::syncfs(fd.get()) != 0) return systemError("syncfs", shown, errno);
  return {};
}

}  // namespace kuv::sys

namespace kuv::sys {

size_t openFileLimit() {
  struct rlimit limit;
  // SIZE_MAX stands for no limit, and also for one that cannot be read. Otherwise it is the soft
  // limit, the one that makes an open fail.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

Result<Fd> openTmpFileIn(const std::string& dirPath, mode_t mode, const std::string& shown) {
  return openAt(AT_FDCWD, dirPath, O_RDWR | O_TMPFILE, mode, shown);
}

}  // namespace kuv::sys

// Writing staged files on several threads.
namespace kuv::sys {

// Offset and length 0 mean the whole file. The call starts the writing of dirty pages but does not
// wait for it, so nothing is durable until a real sync, which then has less left to do.
Result<void> startWriteBack(const Fd& fd, const std::string& shown) {
  if (::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return {};
  // Pipes, and file systems without the call, leave it to the later sync.
  if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return {};
  return systemError("sync", shown, errno);
}

}  // namespace kuv::sys

namespace kuv::sys {

// O_NOFOLLOW makes a link at `name` fail, where following it would empty the file it points to.
Result<Fd> createTruncateAt(int dir, const std::string& name, mode_t mode,
                            const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, shown);
}

Result<Fd> openReadAt(int dir, const std::string& name, Follow follow, const std::string& shown) {
  return openAt(dir, name,
                O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow == Follow::no ? O_NOFOLLOW : 0), 0,
                shown);
}

// Neither O_EXCL nor O_TRUNC: runs must share one file for the lock to keep them apart, and its
// content stays. The mode applies only when the file is created here.
Result<Fd> openLockFileAt(int dir, const std::string& name, const std::string& shown) {
  return openAt(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, shown);
}

Result<void> tightenLockFile(const Fd& fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", shown, errno);
  // Acts only on a regular file owned by root that grants something to group or others: 0644 &
  // 0077 leaves 0044, so it is tightened, while 0600 leaves 0 and is not touched.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0077) == 0) return {};
  if (::fchmod(fd.get(), 0600) != 0) return systemError("chmod", shown, errno);
  return {};
}

// A descriptor of its own for readNames, which takes the one it is given.
static Result<Fd> reopenDir(const Fd& dir, const std::string& shown) {
  // Opening "." starts a listing at the beginning and works from an O_PATH handle, which cannot
  // itself be read.
  return openAt(dir.get(), ".", O_RDONLY | O_DIRECTORY, 0, shown);
}

Result<std::vector<std::string>> readDirNamesOf(const Fd& dir, const std::string& shown) {
  KUV_TRY_ASSIGN(Fd own, reopenDir(dir, shown));
  return readNames(std::move(own), shown, false);
}

Result<bool> dirHasEntriesOf(const Fd& dir, const std::string& shown) {
  KUV_TRY_ASSIGN(Fd own, reopenDir(dir, shown));
  KUV_TRY_ASSIGN(auto names, readNames(std::move(own), shown, true));
  return !names.empty();
}

// A tree that is already gone counts as removed. A symbolic link at `name` is removed itself, and
// what it points to stays.
Result<void> removeTreeAt(int dir, const std::string& name, const std::string& shown) {
  auto st = statAt(dir, name, Follow::no, shown);
  if (!st) {
    if (st.error().isNotFound()) return {};
    // Rebuilt from the errno so that the message speaks of removing, not of the stat that failed.
    return systemError("remove", shown, st.error().sysErrno());
  }
  if (st->isDir()) {
    KUV_TRY_ASSIGN(Fd sub, openDirAt(dir, name, Follow::no, shown));
    // rmdir takes only empty directories, so the content has to go first.
    KUV_TRY(emptyDir(sub.get(), shown));
  }
  auto gone = unlinkAt(dir, name, st->isDir() ? Unlink::dir : Unlink::file, shown);
  if (!gone && !gone.error().isNotFound()) return gone;
  return {};
}

// Like checkCreatable(), but asks the open directory itself, so the answer holds for that one even
// if its path has come to lead elsewhere.
Result<void> checkCreatableAt(const Fd& dir, const std::string& shown) {
  int fd = ::openat(dir.get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) return systemError("open", shown, errno);
  // Creating a name takes both write and search permission. AT_EACCESS checks the effective user,
  // as the kernel does when a file is made, not the real one.
  if (::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    return systemError("open", shown, errno);
  return {};
}

}  // namespace kuv::sys
