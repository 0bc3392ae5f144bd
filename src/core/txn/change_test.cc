// The change as a library call: a root of the caller's choosing, an
// observer, results and errors as values, and nothing printed.
#include "core/txn/change.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace kuv {
namespace {

using kuvtest::exists;
using kuvtest::infoText;
using kuvtest::makeDirs;
using kuvtest::readFile;
using kuvtest::writeFile;
using kuvtest::writePackage;
using Events = std::vector<std::string>;

// What the change told, in order; progress only counted.
class Recorder : public ChangeObserver {
 public:
  void onBegun() override { events.push_back("begun"); }
  void onProgress(const InstallProgress&) override { ++progress; }
  void onRecord(const packageInfo& r) override { events.push_back("record " + r.version); }
  void onRemoving(std::string_view path) override {
    events.push_back("removing " + std::string(path));
  }

  Events events;
  int progress = 0;
};

// A regular file of an entry that cannot be read: denied to an ordinary
// user; for root, whom no mode stops, this process's own memory bound over
// it, whose first bytes fail every read (EIO). Unbound when it goes.
struct Unreadable {
  std::string path;
  std::string failure;  // the error a read of it gives
  bool bound = false;
  static std::optional<Unreadable> make(const std::string& path) {
    if (!kuvtest::isRoot()) {
      if (::chmod(path.c_str(), 0) != 0) return std::nullopt;
      return Unreadable{path, "open " + path + ": Permission denied"};
    }
    if (::mount("/proc/self/mem", path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::nullopt;
    return Unreadable{path, "read " + path + ": Input/output error", true};
  }
  Unreadable(std::string p, std::string f, bool b = false)
      : path(std::move(p)), failure(std::move(f)), bound(b) {}
  Unreadable(Unreadable&& other) noexcept
      : path(std::move(other.path)), failure(std::move(other.failure)), bound(other.bound) {
    other.bound = false;
  }
  Unreadable& operator=(Unreadable&&) = delete;
  ~Unreadable() {
    if (bound) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// Works in a directory of its own, where the test binary's compiled-in
// root would be, and changes a root elsewhere: nothing may appear there.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_FALSE(exists("kuv-root"));
    ASSERT_EQ(chdir(oldCwd_), 0);
  }

  // `change` run with standard output and error caught: nothing may reach
  // them.
  template <typename F>
  auto silently(F change) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = change();
    std::string printed =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << "the core printed";
    return result;
  }

  // Package "app" of `version` with `files` (below files/, each holding
  // its own name).
  std::string package(const std::string& version, const std::vector<std::string>& files,
                      const std::string& info = "") {
    std::vector<kuvtest::TarBuilder::Member> members;
    for (const auto& f : files) members.push_back({.name = "files/" + f, .data = f});
    std::string path = dir / ("app-" + version + ".tar.gz");
    writePackage(path, info.empty() ? infoText("app", version) : info, members);
    return path;
  }
  Result<void, InstallError> install(const std::string& file, Recorder& seen) {
    auto opened = openPackage(file);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return InstallError{opened.error()};
    return silently([&] { return installChange(InstallRoot(root), **opened, nullptr, &seen); });
  }
  Result<RemovalOutcome> remove(const packageInfo* shown, Recorder* seen = nullptr) {
    return silently([&] { return removeChange(InstallRoot(root), "app", shown, seen); });
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }

  kuvtest::TempDir dir;
  const std::string root = dir / "root";
  const std::string entry = at("var/lib/kuv/installed/app");

 private:
  kuvtest::TempDir cwd_;
  char oldCwd_[PATH_MAX];
};

TEST_F(ChangeTest, InstallsUpgradesAndRemovesThroughTheObserver) {
  makeDirs(at("usr/bin"));
  Recorder first;
  auto installed = install(package("1", {"usr/bin/app", "usr/bin/app-old"}), first);
  ASSERT_TRUE(installed) << installed.error().error.message();
  EXPECT_EQ(first.events, (Events{"begun", "record 1"}));
  EXPECT_GT(first.progress, 0);

  // The old version's lines, as its removal before the install would
  // tell them; what only it had goes, what both have holds the new bytes.
  Recorder upgrade;
  installed = install(package("2", {"usr/bin/app"}), upgrade);
  ASSERT_TRUE(installed) << installed.error().error.message();
  EXPECT_EQ(upgrade.events, (Events{"begun", "record 2", "removing " + at("usr/bin/app-old"),
                                    "removing " + at("usr/bin/app"), "removing " + entry}));
  EXPECT_EQ(readFile(at("usr/bin/app")), "usr/bin/app");
  EXPECT_FALSE(exists(at("usr/bin/app-old")));

  struct Case {
    const char* what;
    std::optional<packageInfo> shown;  // none: whatever is installed
    RemovalOutcome outcome;
    Events events;
  } cases[] = {
      {"a version no longer installed",
       packageInfo{"app", "A package", "1", "bin"},
       RemovalOutcome::changed,
       {"begun"}},
      {"the version installed",
       packageInfo{"app", "A package", "2", "bin"},
       RemovalOutcome::removed,
       {"begun", "removing " + at("usr/bin/app"), "removing " + entry}},
      {"a package gone",
       packageInfo{"app", "A package", "2", "bin"},
       RemovalOutcome::notInstalled,
       {"begun"}},
      {"no record to compare: whatever is there",
       std::nullopt,
       RemovalOutcome::removed,
       {"begun", "removing " + entry}},
  };
  for (const auto& c : cases) {
    Recorder seen;
    auto removed = remove(c.shown ? &*c.shown : nullptr, &seen);
    ASSERT_TRUE(removed) << c.what << ": " << removed.error().message();
    EXPECT_EQ(*removed, c.outcome) << c.what;
    EXPECT_EQ(seen.events, c.events) << c.what;
  }
  EXPECT_FALSE(exists(at("usr/bin/app")));
  EXPECT_FALSE(exists(entry));
}

// Each failure is returned, the process goes on, and what was installed
// stays as it was.
TEST_F(ChangeTest, FailuresComeBackAsValues) {
  makeDirs(at("usr/bin"));
  Recorder first;
  ASSERT_TRUE(install(package("1", {"usr/bin/app"}), first));

  Recorder refused;
  auto installed = install(package("2", {"usr/bin/app"}, "no colon here\n"), refused);
  ASSERT_FALSE(installed);
  EXPECT_FALSE(installed.error().inRemoval);
  EXPECT_EQ(refused.events, Events{"begun"});

  // The old version's list cannot be read: its removal fails before
  // anything changes, and says so apart from the install's failures.
  auto unreadable = Unreadable::make(entry + "/files");
  if (!unreadable) GTEST_SKIP() << "no file here can fail its reads";
  Recorder removal;
  installed = install(package("2", {"usr/bin/app"}), removal);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().inRemoval);
  EXPECT_EQ(installed.error().error.message(), unreadable->failure);
  EXPECT_EQ(removal.events, (Events{"begun", "record 2"}));
  EXPECT_EQ(readFile(at("usr/bin/app")), "usr/bin/app");
  unreadable.reset();

  // A record that cannot be read under the lock for a failure of the
  // system is an error, not "not installed".
  if (!kuvtest::isRoot()) return;  // a denied record is one not found
  auto record = Unreadable::make(entry + "/info");
  ASSERT_TRUE(record);
  const packageInfo shown{"app", "A package", "1", "bin"};
  auto removed = remove(&shown);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), record->failure);
  EXPECT_TRUE(exists(at("usr/bin/app")));
}

}  // namespace
}  // namespace kuv
