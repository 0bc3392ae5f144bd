// The thin layer over the system calls. Nothing else in kuv touches errno:
// every failure comes back as an Error whose message names the operation,
// the path and the system's reason, and which keeps the error number so
// that callers can tell "no such file or directory" and "file exists" from
// everything else.
//
// Calls that take a directory descriptor and a name (the *At family) work
// relative to that directory and never follow a symbolic link in the last
// element unless asked; `shown` is the full path used in messages.
//
// A path that holds a NUL byte is refused with EINVAL before it reaches
// the system, which would read it only up to the NUL; messages show such a
// byte as "\0".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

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

Result<FileStatus> stat(const std::string& path);   // follows links
Result<FileStatus> lstat(const std::string& path);  // does not
Result<FileStatus> statAt(int dir, const std::string& name, Follow follow,
                          const std::string& shown);
Result<FileStatus> fstat(const Fd& fd, const std::string& shown);

Result<Fd> openRead(const std::string& path);
// Opens a directory for use with the *At calls. With Follow::no a symbolic
// link as the last element fails (ELOOP/ENOTDIR) instead of being followed.
Result<Fd> openDirAt(int dir, const std::string& name, Follow follow, const std::string& shown);
inline Result<Fd> openDir(const std::string& path) {
  return openDirAt(cwd, path, Follow::yes, path);
}
// Open for reading and writing, created with `mode` (the creation mask
// applies) and truncated.
Result<Fd> createTruncate(const std::string& path, mode_t mode = 0666);
// Created exclusively (O_EXCL, never following a link).
Result<Fd> createExclusiveAt(int dir, const std::string& name, mode_t mode,
                             const std::string& shown);
// An unnamed file in directory `dir` (O_TMPFILE). Fails with EOPNOTSUPP or
// EISDIR on file systems without support; callers fall back.
Result<Fd> openTmpFileAt(int dir, mode_t mode, const std::string& shown);
// Gives an O_TMPFILE file a name in `dir`; fails with EEXIST when taken.
Result<void> linkTmpFileAt(const Fd& fd, int dir, const std::string& name,
                           const std::string& shown);

// Reads at most `n` bytes; 0 means end of file. Interrupted calls are
// retried.
Result<size_t> read(const Fd& fd, void* buf, size_t n, const std::string& shown);
// As read(), at `offset`, leaving the file position alone.
Result<size_t> readAt(const Fd& fd, void* buf, size_t n, uint64_t offset, const std::string& shown);
Result<void> writeAll(const Fd& fd, const void* data, size_t n, const std::string& shown);
Result<void> writeAll(const Fd& fd, std::string_view data, const std::string& shown);
// Closes and reports the close's own failure.
Result<void> close(Fd& fd, const std::string& shown);
Result<void> fsync(const Fd& fd, const std::string& shown);

Result<void> fchmod(const Fd& fd, mode_t mode, const std::string& shown);

Result<void> makeDir(const std::string& path, mode_t mode = 0755);
Result<void> makeDirAt(int dir, const std::string& name, mode_t mode, const std::string& shown);
// Makes `path` and its missing parents; an existing directory is no error.
Result<void> makeDirAll(const std::string& path, mode_t mode = 0755);

// The entry names of a directory, without "." and "..", in directory order.
Result<std::vector<std::string>> readDirNames(const std::string& path);
// Whether the directory has any entry besides "." and "..".
Result<bool> dirHasEntries(const std::string& path);

// What unlinkAt removes: anything but a directory (a symbolic link itself,
// never its target), or an empty directory.
enum class Unlink { file, dir };
Result<void> unlinkAt(int dir, const std::string& name, Unlink what, const std::string& shown);
// Removes `path` with everything below it without following any link. A
// missing path is no error.
Result<void> removeTree(const std::string& path);

Result<void> rename(const std::string& from, const std::string& to);
Result<void> renameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                      const std::string& shownFrom, const std::string& shownTo);
// Swaps two existing paths atomically (renameat2 RENAME_EXCHANGE).
Result<void> exchange(const std::string& a, const std::string& b);

// A directory in which paths resolve as if it were "/", so that nothing
// reached through it lies outside it: a symbolic link to an absolute path
// starts again at it, ".." never climbs above it, and no /proc "magic" link
// jumps elsewhere. Meant for a system image built below a directory, whose
// links (`lib -> /usr/lib`) name paths of that image, never of the system
// that builds it. The system's own "/" is recognised at open, and paths
// then resolve exactly as ordinary ones do.
struct Root {
  Fd fd;  // a handle (O_PATH) of the directory
  bool isSystemRoot = false;
};
// Opens directory `path` as a root; `path` itself resolves as an ordinary
// path.
Result<Root> openRoot(const std::string& path);

// How openInRoot opens what it finds.
enum class OpenAs {
  dir,        // a directory, for the *At calls
  dirHandle,  // a directory as a handle only (O_PATH)
  handle,     // anything, as a handle only (O_PATH)
  read,       // anything that can be read, never waiting (below)
};
// Opens `rel` below `root`, resolved inside it: relative or absolute, it
// names the same path (the root's own "/"). With Follow::no a symbolic link
// as the last element is not followed: opened as itself with
// OpenAs::handle, an error (ELOOP or ENOTDIR) otherwise. A failure is "open
// SHOWN: REASON". A trailing slash asks for a directory and follows a
// link there; mount points are crossed as usual. Uses openat2 with
// RESOLVE_IN_ROOT; where the kernel has none (ENOSYS), openInRootByWalk.
Result<Fd> openInRoot(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                      const std::string& shown);
// The same resolution walked one element at a time in user space, each
// element opened without following links and each link read and resolved
// again from the directory it stands in (or from the root, when absolute).
// A magic link counts as the text it reads as. Declared here so that its
// tests run where openat2 exists too.
Result<Fd> openInRootByWalk(const Root& root, const std::string& rel, OpenAs as, Follow follow,
                            const std::string& shown);

// Opens `path` for reading and writing, creating it (mode 0600) if missing,
// never truncating it.
Result<Fd> openLockFile(const std::string& path);
// Waits for an exclusive flock on `fd`.
Result<void> lockExclusive(const Fd& fd, const std::string& shown);

// This process's id.
long processId();
// Whether this process may run on more than one processor, so that a
// second thread can pay for itself.
bool hasSeveralProcessors();
// How many processors this process may run on (at least 1).
unsigned processorCount();
// A new thread running `body`, or "start a thread: REASON" when the system
// will not make one (a limit on processes or threads, a cgroup's pids
// limit, too little address space for its stack). Threads only ever make
// kuv faster, so callers go on with those that did start.
Result<std::thread> startThread(std::function<void()> body);

// Writes all of `text` to standard output (1) or standard error (2), which
// the process inherited. Failures are ignored: there is nobody left to tell.
void writeStandard(int fd, std::string_view text);
// The same, reporting a failure ("write standard output: REASON").
Result<void> writeStandardChecked(int fd, std::string_view text);

// Opens `name` as a handle only (O_PATH): nothing is read or written through
// it and no permission on the file itself is needed. With Follow::no a
// symbolic link as the last element is opened itself.
Result<Fd> openHandleAt(int dir, const std::string& name, Follow follow, const std::string& shown);
// Changes the mode of the file that a handle refers to (fchmod refuses
// handles, so this goes through /proc/self/fd). Not for symbolic links.
Result<void> chmodHandle(const Fd& handle, mode_t mode, const std::string& shown);

// The process's file-creation mask (read without changing it for good; call
// it before starting threads).
mode_t currentUmask();

// Makes writes to a pipe without readers fail with EPIPE instead of killing
// the process, so that a reader that went away cannot cut a change short.
void ignoreBrokenPipes();

// From the call on, SIGINT, SIGTERM and SIGHUP are only noted, nothing
// more (calls under way go on: SA_RESTART), so that a change can stop at a
// point of its own choosing and undo what it did. interruption() gives the
// signal noted first, or 0; checkInterruption() the same as an error
// ("interrupted by SIGINT"). stopCatchingInterrupts() restores the default
// actions and, where one was noted meanwhile, ends the process by it.
void catchInterrupts();
int interruption();
Result<void> checkInterruption();
void stopCatchingInterrupts();
// While interrupts are caught: `first` (when not null) is written to
// standard error at once when the first one is noted; at any later one
// `again` is, and the process then ends by that signal at once, leaving
// what it was doing as a kill would (for the next run to finish or undo).
// Null `again` keeps later interrupts only noted. Both texts must outlive
// the catching; they may be changed at any time.
void sayOnInterrupt(const char* first, const char* again);
// Ends the process by `sig` as if nothing had caught it, so that the
// parent (a shell loop, say) sees how it ended.
[[noreturn]] void dieOfSignal(int sig);

// Milliseconds of a clock that never jumps.
uint64_t monotonicMillis();
// Whether `fd` is a terminal, and its width in columns (0 if unknown).
bool isTerminal(int fd);
int terminalWidth(int fd);
// From the first call on, a change of the terminal's size (SIGWINCH) is
// noted, nothing more: calls under way go on (SA_RESTART). terminalResized()
// says whether one came since it last asked.
void watchTerminalResizes();
bool terminalResized();

// Whether directory `path` takes new names: an unnamed file is made there
// and dropped, so the answer is the file system's own and nothing is left
// behind; where unnamed files are not supported, the permission bits are
// asked instead. A failure is reported as an open of `shown`.
Result<void> checkCreatable(const std::string& path, const std::string& shown);

// Whether the system takes `path` whole in one call (it refuses paths of
// PATH_MAX bytes and more); one that is too long fails as an open of
// `shown`.
Result<void> checkPathLength(const std::string& path, const std::string& shown);

// --- Whole reads, the change lock's waiting, standard descriptors ---

// Appends everything from `fd` up to its end to `text`. On a read error the
// text holds what was read before it.
Result<void> readAll(const Fd& fd, std::string& text, const std::string& shown);

// Tries to take an exclusive flock on `fd` for at most `millis`
// milliseconds, sleeping meanwhile: true when it is held, false when the
// time ran out with the lock still someone else's.
Result<bool> lockExclusiveWithin(const Fd& fd, unsigned millis, const std::string& shown);

// Makes `text` the whole content of the file `fd` refers to.
Result<void> replaceContent(const Fd& fd, std::string_view text, const std::string& shown);

// Opens /dev/null, for reading only, on each of descriptors 0, 1 and 2
// that is closed, so that no file the process opens later takes their
// place; writing to one still fails as to a closed descriptor. Best effort.
void openClosedStandardDescriptors();

}  // namespace kuv::sys

namespace kuv::sys {

// Renames that keep what they would replace. Both report a failure as
// "rename SHOWN: REASON", SHOWN being the target alone. Where the file
// system lacks such renames (EINVAL), callers fall back to renameAt.
// renameNoReplaceAt fails with EEXIST when `to` exists; exchangeAt swaps
// two existing names atomically and fails with ENOENT when one is missing.
Result<void> renameNoReplaceAt(int fromDir, const std::string& from, int toDir,
                               const std::string& to, const std::string& shown);
Result<void> exchangeAt(int aDir, const std::string& a, int bDir, const std::string& b,
                        const std::string& shown);

}  // namespace kuv::sys

namespace kuv::sys {

// Durability, through the C library's calls so that a preloaded library
// (eatmydata) can turn them off for users who want speed over safety.
// Waits until `fd`'s data is on disk (fdatasync).
Result<void> syncData(const Fd& fd, const std::string& shown);
// Waits until everything written to the file system that holds `fd` is on
// disk (syncfs).
Result<void> syncFileSystem(const Fd& fd, const std::string& shown);

}  // namespace kuv::sys

namespace kuv::sys {

// How many files this process may have open at once (the soft
// RLIMIT_NOFILE; a very large number when there is no limit).
size_t openFileLimit();
// An unnamed file in the directory at `dirPath` (O_TMPFILE), for when no
// descriptor of the directory can be had; as openTmpFileAt otherwise.
Result<Fd> openTmpFileIn(const std::string& dirPath, mode_t mode, const std::string& shown);

}  // namespace kuv::sys

// Writing staged files on several threads.
namespace kuv::sys {

// Starts writing back the data of `fd` without waiting for it, so that a
// later sync of the whole file system finds most of it on its way. File
// systems that cannot start write-back early are no error: the later sync
// covers them.
Result<void> startWriteBack(const Fd& fd, const std::string& shown);

}  // namespace kuv::sys

namespace kuv::sys {

// --- Calls relative to a directory, for paths resolved inside a root ---

// As createTruncate, `name` in `dir`, never following a link there.
Result<Fd> createTruncateAt(int dir, const std::string& name, mode_t mode,
                            const std::string& shown);
// As openRead, `name` in `dir`, but never waiting, as OpenAs::read opens:
// a FIFO without a writer or a device that would wait opens at once (and
// reads as empty or not at all), so kuv's own files, which the caller then
// checks to be regular ones, can never hold a run (and the lock) for ever.
Result<Fd> openReadAt(int dir, const std::string& name, Follow follow, const std::string& shown);
// As openLockFile, `name` in `dir` (created mode 0600).
Result<Fd> openLockFileAt(int dir, const std::string& name, const std::string& shown);
// Makes the open lock file 0600 when it is a regular file owned by root
// that others may open.
Result<void> tightenLockFile(const Fd& fd, const std::string& shown);
// The entry names of the open directory `dir` (as readDirNames), and
// whether it has any; `dir` itself is left as it is.
Result<std::vector<std::string>> readDirNamesOf(const Fd& dir, const std::string& shown);
Result<bool> dirHasEntriesOf(const Fd& dir, const std::string& shown);
// As removeTree, `name` in `dir`.
Result<void> removeTreeAt(int dir, const std::string& name, const std::string& shown);

// For showing the headway of long deletions that the caller cannot count
// (a tree removed in one call): from now on, on this thread, every 256th
// name deleted by unlinkAt calls `tick` with the count since this call.
// An empty `tick` stops it.
void tickOnDeletions(std::function<void(uint64_t deleted)> tick);
// As checkCreatable, for the open directory `dir`.
Result<void> checkCreatableAt(const Fd& dir, const std::string& shown);

}  // namespace kuv::sys
