// A file as one run sees it: its device and inode number. They tell files
// apart within a run; a file system mounted again may number them anew, so
// nothing kept for a later run holds one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/sys/sys_fd.h"

namespace kuv {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId of(const sys::FileStatus& st) { return {st.dev, st.ino}; }
  bool operator==(const FileId&) const = default;
  // "DEV:INO", for keys and messages.
  std::string text() const { return std::to_string(dev) + ":" + std::to_string(ino); }
  // The key of the name `name` in this directory: "DEV:INO/NAME". Two
  // spellings of one path (through a link above it) have the same key.
  std::string keyOf(std::string_view name) const { return (text() + "/").append(name); }
};

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>{}(static_cast<uint64_t>(id.dev) * 0x9e3779b97f4a7c15ull ^ id.ino);
  }
};

}  // namespace kuv
