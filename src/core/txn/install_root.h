// The install directory as the "/" of the system below it: every path kuv
// installs, removes or keeps its state in is resolved inside it, so that a
// symbolic link there (`lib -> /usr/lib`, or one climbing with "..") names
// a path of that system, never one of the system kuv runs on. For the real
// "/" this is ordinary path resolution.
//
// Paths given here are relative to the install directory, with or without
// a leading "/", and are cleaned as if below "/" first. Messages show them
// below the install directory ("open kuv-root/etc/x: ...").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_root.h"

namespace kuv {

class InstallRoot {
 public:
  // Nothing is opened yet: the directory is opened on first use, as an
  // ordinary path, and kept open from then on.
  explicit InstallRoot(std::string dir);

  const std::string& dir() const { return dir_; }
  // `rel` as messages show it.
  std::string shown(std::string_view rel) const;

  // Opens `rel` inside; a failure is "open SHOWN: REASON".
  Result<sys::Fd> open(std::string_view rel, sys::OpenAs as, sys::Follow follow) const;

  // The directory that holds `rel`, opened as a handle for the *At calls
  // (links on the way followed inside), and the last element of `rel`; the
  // install directory itself is its own parent, named ".". A failure is
  // "OP SHOWN: REASON", as the call on `rel` would have reported it.
  //
  // What keeps this safe: `rel` is cleaned as if below "/" first, so the
  // name is one element, never ".." nor empty, and a call relative to the
  // handle acts in that directory, which lies inside the root, and nowhere
  // else. Callers act on the name only through the *At calls, and follow a
  // link there only where the member's rule says so; a directory handle
  // kept from earlier (one just made) must have been reached the same way.
  struct Parent {
    sys::Fd dir;
    std::string name;
  };
  Result<Parent> parent(std::string_view rel, std::string_view op) const;

  // What stands at `rel` itself, a link not followed.
  Result<sys::FileStatus> lstat(std::string_view rel) const;
  // What `rel` resolves to, a link followed inside the root (where an
  // absolute one starts again); `name` in `dir` is its last element, as
  // parent() gives it, `shown` the path messages show. `link` tells
  // whether a link stood there. A failure is "stat SHOWN: REASON".
  Result<sys::FileStatus> statThroughLinks(int dir, const std::string& name, std::string_view rel,
                                           const std::string& shown, bool* link = nullptr) const;

  // Makes directory `rel` inside with its missing parents (mode `mode`, the
  // creation mask applies), and the install directory itself when it is
  // missing; an existing directory is no error. Returns it open (as
  // sys::OpenAs::dir). A failure is "mkdir SHOWN: REASON".
  Result<sys::Fd> makeDirs(std::string_view rel, mode_t mode = 0755) const;

  // Whether the install directory is the system's own "/".
  Result<bool> isSystemRoot() const;

 private:
  Result<const sys::Root*> root() const;

  std::string dir_;
  struct Opened {
    std::mutex lock;
    std::atomic<bool> done{false};
    sys::Root root;
  };
  std::unique_ptr<Opened> opened_;
};

}  // namespace kuv
