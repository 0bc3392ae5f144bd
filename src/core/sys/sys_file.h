// Files: status, opening, reading and writing, renames, durability.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"

namespace kuv::sys {

Result<FileStatus> stat(const std::string& path);  // follows links
Result<FileStatus> statAt(int dir, const std::string& name, Follow follow,
                          const std::string& shown);
Result<FileStatus> fstat(const Fd& fd, const std::string& shown);

Result<Fd> openRead(const std::string& path);
// As openRead, `name` in `dir`, but never waiting, as OpenAs::read opens:
// a FIFO without a writer or a device that would wait opens at once (and
// reads as empty or not at all), so kuv's own files, which the caller then
// checks to be regular ones, can never hold a run (and the lock) for ever.
Result<Fd> openReadAt(int dir, const std::string& name, Follow follow, const std::string& shown);
// Opens `name` as a handle only (O_PATH): nothing is read or written through
// it and no permission on the file itself is needed. With Follow::no a
// symbolic link as the last element is opened itself.
Result<Fd> openHandleAt(int dir, const std::string& name, Follow follow, const std::string& shown);
// Open for reading and writing, created with `mode` (the creation mask
// applies) and truncated, never following a link there.
Result<Fd> createTruncateAt(int dir, const std::string& name, mode_t mode,
                            const std::string& shown);
// Created exclusively (O_EXCL, never following a link).
Result<Fd> createExclusiveAt(int dir, const std::string& name, mode_t mode,
                             const std::string& shown);
// An unnamed file in directory `dir` (O_TMPFILE). Fails with EOPNOTSUPP or
// EISDIR on file systems without support; callers fall back.
Result<Fd> openTmpFileAt(int dir, mode_t mode, const std::string& shown);
// The same in the directory at `dirPath`, for when no descriptor of the
// directory can be had.
Result<Fd> openTmpFileIn(const std::string& dirPath, mode_t mode, const std::string& shown);
// Gives an O_TMPFILE file a name in `dir`; fails with EEXIST when taken.
Result<void> linkTmpFileAt(const Fd& fd, int dir, const std::string& name,
                           const std::string& shown);

// Reads at most `n` bytes; 0 means end of file. Interrupted calls are
// retried.
Result<size_t> read(const Fd& fd, void* buf, size_t n, const std::string& shown);
// As read(), at `offset`, leaving the file position alone.
Result<size_t> readAt(const Fd& fd, void* buf, size_t n, uint64_t offset, const std::string& shown);
// Appends everything from `fd` up to its end to `text`. On a read error the
// text holds what was read before it.
Result<void> readAll(const Fd& fd, std::string& text, const std::string& shown);
Result<void> writeAll(const Fd& fd, const void* data, size_t n, const std::string& shown);
Result<void> writeAll(const Fd& fd, std::string_view data, const std::string& shown);
// Makes `text` the whole content of the file `fd` refers to.
Result<void> replaceContent(const Fd& fd, std::string_view text, const std::string& shown);
// Closes and reports the close's own failure.
Result<void> close(Fd& fd, const std::string& shown);

Result<void> fchmod(const Fd& fd, mode_t mode, const std::string& shown);
// Changes the mode of the file that a handle refers to (fchmod refuses
// handles, so this goes through /proc/self/fd). Not for symbolic links.
Result<void> chmodHandle(const Fd& handle, mode_t mode, const std::string& shown);

Result<void> renameAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                      const std::string& shownFrom, const std::string& shownTo);
// Renames that keep what they would replace. Both report a failure as
// "rename SHOWN: REASON", SHOWN being the target alone. Where the file
// system lacks such renames (EINVAL), callers fall back to renameAt.
// renameNoReplaceAt fails with EEXIST when `to` exists; exchangeAt swaps
// two existing names atomically and fails with ENOENT when one is missing.
Result<void> renameNoReplaceAt(int fromDir, const std::string& from, int toDir,
                               const std::string& to, const std::string& shown);
Result<void> exchangeAt(int aDir, const std::string& a, int bDir, const std::string& b,
                        const std::string& shown);

// Durability, through the C library's calls so that a preloaded library
// (eatmydata) can turn them off for users who want speed over safety.
// Waits until `fd`'s data is on disk (fdatasync).
Result<void> syncData(const Fd& fd, const std::string& shown);
// Waits until everything written to the file system that holds `fd` is on
// disk (syncfs).
Result<void> syncFileSystem(const Fd& fd, const std::string& shown);
// Starts writing back the data of `fd` without waiting for it, so that a
// later sync of the whole file system finds most of it on its way. File
// systems that cannot start write-back early are no error: the later sync
// covers them.
Result<void> startWriteBack(const Fd& fd, const std::string& shown);

// Whether the system takes `path` whole in one call (it refuses paths of
// PATH_MAX bytes and more); one that is too long fails as an open of
// `shown`.
Result<void> checkPathLength(const std::string& path, const std::string& shown);

}  // namespace kuv::sys
