// A kuv root as the failure tests compare it: every path with its content
// and mode, and the first few differences between two of them.
#pragma once

#include <sys/types.h>

#include <map>
#include <sstream>
#include <string>

#include "testutil.h"

namespace kuvtest {

struct Node {
  std::string data;  // a regular file's content; empty for a directory
  mode_t mode;
  bool operator==(const Node&) const = default;
};

// Every path below `root` with its content and mode; kuv's lock file and its
// empty pending directory are left out (listRoot), anything in pending is not.
using Snapshot = std::map<std::string, Node>;

inline Snapshot snapshot(const std::string& root) {
  Snapshot s;
  for (const auto& rel : listRoot(root)) {
    std::string path = root + "/" + rel;
    s[rel] = {rel.ends_with('/') ? "" : readFile(path), modeOf(path)};
  }
  return s;
}

// The first few differences, so that a failure stays readable with
// thousands of paths.
inline std::string diff(const Snapshot& got, const Snapshot& want) {
  std::ostringstream out;
  int shown = 0;
  auto note = [&](const std::string& what) {
    if (shown++ < 5) out << what << "\n";
  };
  for (const auto& [path, node] : got) {
    auto it = want.find(path);
    if (it == want.end())
      note("extra: " + path);
    else if (!(it->second == node))
      note("differs: " + path);
  }
  for (const auto& [path, node] : want)
    if (!got.contains(path)) note("missing: " + path);
  if (shown > 5) out << "... " << shown - 5 << " more\n";
  return out.str();
}

// The database after an empty root has had a package installed and removed.
inline const Snapshot emptyDatabase = {{"var/", {"", 0755}},
                                       {"var/lib/", {"", 0755}},
                                       {"var/lib/kuv/", {"", 0755}},
                                       {"var/lib/kuv/installed/", {"", 0755}}};

}  // namespace kuvtest
