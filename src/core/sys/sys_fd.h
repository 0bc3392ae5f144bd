// The base of the system layer, the only code in kuv that makes system
// calls or reads errno: an owned descriptor, a file's status, and the
// error every failed call comes back as ("OP PATH: REASON", keeping the
// error number so that callers can tell "no such file or directory" and
// "file exists" from everything else).
//
// The layer is cut by concern: sys_file (files and the *At calls),
// sys_dir (directories), sys_root (resolution inside a root),
// sys_process (processors, threads, limits), sys_lock (the change lock's
// calls), sys_signal (interrupts). Calls that take a directory descriptor
// and a name work relative to that directory and never follow a symbolic
// link in the last element unless asked; `shown` is the path used in
// messages. A path that holds a NUL byte is refused with EINVAL before it
// reaches the system, which would read it only up to the NUL; messages
// show such a byte as "\0".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kuv::sys {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor, ignoring any error.
  void reset();

 private:
  int fd_ = -1;
};

struct FileStatus {
  mode_t mode = 0;
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t links = 0;  // names the file has
  // Nanoseconds since the epoch; the change time moves with every write.
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  // Immutable or append-only (statAt only): no rename or unlink may
  // replace or remove it.
  bool unchangeable = false;
  bool isDir() const;
  bool isRegular() const;
  bool isSymlink() const;
};

enum class Follow { no, yes };

// "OP PATH: REASON", keeping `err`.
Error systemError(std::string_view op, std::string_view path, int err);
// The system's wording of an error number ("No such file or directory").
std::string reason(int err);

// The directory descriptor that the *At calls take for "no directory":
// names are then resolved as ordinary paths.
inline constexpr int cwd = -100;  // AT_FDCWD

// For the system layer's own files.
namespace detail {
// The C library ends a path at its first NUL byte, so a name holding one
// would reach the system as the shorter path before it: another file, or
// a directory above the one meant. Such a name is refused before any call.
inline bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
// openat with O_CLOEXEC added, retried when interrupted; "open SHOWN:
// REASON" on failure.
Result<Fd> openAt(int dir, const std::string& name, int flags, mode_t mode,
                  const std::string& shown);
}  // namespace detail

}  // namespace kuv::sys
