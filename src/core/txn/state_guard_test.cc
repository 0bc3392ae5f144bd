#include "core/txn/state_guard.h"
#include "core/sys/sys_dir.h"
#include "core/sys/sys_fd.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kuv {
namespace {

using kuvtest::makeDirs;

// Where no descriptor is to be had for a member's directory, the install
// goes on by whole paths: the guard looks by path then, and refuses the
// same members as by descriptor, a relocated part included.
TEST(StateGuardTest, RefusesByPathAsByDescriptor) {
  kuvtest::TempDir dir;
  const std::string top = dir / "root";
  makeDirs(top + "/var/lib/kuv/installed/a");
  makeDirs(top + "/data/p/sub");
  makeDirs(top + "/opt");
  ASSERT_EQ(::symlink("../../../data/p", (top + "/var/lib/kuv/pending").c_str()), 0);
  struct Case {
    std::string rel;
    bool refused;
  } cases[] = {
      {"data/p/1", true},         {"data/p/sub/x", true}, {"var/lib/kuv/installed/a/files", true},
      {"var/lib/kuv/lock", true}, {"opt/x", false},       {"data/x", false},
  };
  for (const bool byPath : {false, true}) {
    InstallRoot root(top);
    StateGuard guard(root);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel + (byPath ? " by path" : " by descriptor"));
      const std::string target = top + "/" + c.rel;
      sys::Fd at;
      if (!byPath) {
        const std::string parent = target.substr(0, target.rfind('/'));
        auto opened = sys::openDirAt(sys::cwd, parent, sys::Follow::yes, parent);
        ASSERT_TRUE(opened) << opened.error().message();
        at = std::move(*opened);
      }
      auto checked = guard.check(at, c.rel, target);
      EXPECT_EQ(!checked, c.refused) << (checked ? "" : checked.error().message());
      if (!checked) {
        EXPECT_EQ(checked.error().message(),
                  "invalid file name in package: \"" + c.rel +
                      "\" lies in kuv's own state directory var/lib/kuv");
      }
    }
    // The part itself, in the directory that holds it.
    auto holds = guard.check(sys::Fd(), "data/p", top + "/data/p");
    ASSERT_TRUE(holds && *holds);
    EXPECT_FALSE(guard.checkName(sys::cwd, top + "/data/p", "data/p", top + "/data/p"));
    EXPECT_TRUE(guard.checkName(sys::cwd, top + "/data/x", "data/x", top + "/data/x"));
  }
}

}  // namespace
}  // namespace kuv
