/*
 * Turns a failed system call into an Error that keeps its errno for isNotFound and isExists to
 * test, and a successful open into an Fd that closes itself.
 */
#include "core/sys/sys_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/text.h"

namespace kuv {

bool Error::isNotFound() const { return sysErrno_ == ENOENT; }
bool Error::isExists() const { return sysErrno_ == EEXIST; }

namespace sys {

static_assert(cwd == AT_FDCWD);

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an Fd onto itself would close its descriptor and leave it empty.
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
  // The lookup gives null for a number it does not know, so 9999 reads "Unknown error 9999".
  return text ? text : "Unknown error " + std::to_string(err);
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(showNul(path)).append(": ").append(reason(err));
  return Error(std::move(msg), err);
}

namespace detail {

Result<Fd> openAt(int dir, const std::string& name, int flags, mode_t mode,
                  const std::string& shown) {
  if (holdsNul(name)) return systemError("open", shown, EINVAL);
  int fd;
  // Only a call interrupted by a signal is repeated; a failure such as ENOENT leaves the loop with
  // errno intact.
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", shown, errno);
  return Fd(fd);
}

}  // namespace detail
}  // namespace sys
}  // namespace kuv
