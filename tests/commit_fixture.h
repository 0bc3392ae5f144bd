// The commit tests' fixture: package "app" in two versions, the trees a
// clean install of each leaves, and the changes between them, stopped at a
// chosen system call and checked to end as one whole version.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "tracing.h"

namespace kuvtest {

// Every path below a root with its content and mode, less kuv's lock and
// the other package's entry and file.
using Tree = std::map<std::string, std::pair<std::string, mode_t>>;

inline Tree treeOf(const std::string& root) {
  Tree t;
  for (const auto& rel : listTree(root)) {
    if (rel == "var/lib/kuv/lock" || rel.starts_with("var/lib/kuv/installed/other/") ||
        rel == "opt/" || rel == "opt/other")
      continue;
    std::string path = root + "/" + rel;
    t[rel] = {rel.ends_with('/') ? "" : readFile(path), modeOf(path)};
  }
  return t;
}

inline std::string firstDifference(const Tree& got, const Tree& want) {
  for (const auto& [path, node] : got) {
    auto it = want.find(path);
    if (it == want.end()) return "extra: " + path;
    if (it->second != node) return "differs: " + path;
  }
  for (const auto& [path, node] : want)
    if (!got.contains(path)) return "missing: " + path;
  return "";
}

inline bool longTests() {
  const char* v = std::getenv("KUV_LONG_TESTS");
  return v && std::string(v) == "1";
}

// Version 1 and 2 of package "app": 100 shared files, files and an empty
// directory only one version has, and paths that change kind.
inline std::vector<TarBuilder::Member> appMembers(int version) {
  const std::string v = std::to_string(version);
  std::vector<TarBuilder::Member> m = {{.name = "files/usr/", .type = '5'},
                                       {.name = "files/usr/share/", .type = '5'},
                                       {.name = "files/usr/share/app/", .type = '5'}};
  for (int i = 0; i < 100; ++i)
    m.push_back({.name = "files/usr/share/app/f" + std::to_string(i),
                 .data = "version " + v + " of f" + std::to_string(i) + "\n"});
  const std::string only = version == 1 ? "old" : "new";
  m.push_back({.name = "files/usr/share/" + only + "/", .type = '5'});
  for (int i = 0; i < 3; ++i)
    m.push_back({.name = "files/usr/share/" + only + "/x" + std::to_string(i), .data = only});
  m.push_back({.name = "files/usr/share/app/" + only + "-only", .mode = 0755, .data = only});
  m.push_back({.name = "files/usr/share/empty-" + only + "/", .type = '5'});
  // Paths that change kind: a file that becomes a directory holding a
  // directory and a file, and a directory that becomes a file.
  const std::string file = version == 1 ? "files/usr/share/app/kind" : "files/usr/share/app/tree";
  const std::string tree = version == 1 ? "files/usr/share/app/tree" : "files/usr/share/app/kind";
  m.push_back({.name = file, .data = "file of version " + v});
  m.push_back({.name = tree + "/", .type = '5'});
  m.push_back({.name = tree + "/sub/", .type = '5'});
  m.push_back({.name = tree + "/sub/f", .data = "in a directory of version " + v});
  // A directory spelled without its "/", as some archivers write it, that
  // becomes a file: a step taken again must not delete the new file.
  if (version == 1)
    m.push_back({.name = "files/usr/share/app/bare", .type = '5'});
  else
    m.push_back({.name = "files/usr/share/app/bare", .data = "bare file of version " + v});
  return m;
}

class CommitTest : public KuvRootTest {
 protected:
  void SetUp() override {
    for (int v : {1, 2}) {
      pkg_[v] = dir / ("app-" + std::to_string(v) + ".tar.gz");
      writePackage(pkg_[v], infoText("app", std::to_string(v)), appMembers(v));
      TempDir ref;
      auto r = runKuv({"install", "-y", pkg_[v]}, {.cwd = ref.path()});
      ASSERT_EQ(r.status, 0) << r.err;
      clean_[v] = treeOf(ref / "kuv-root");
    }
    TempDir ref;
    auto r = runKuv({"install", "-y", pkg_[1]}, {.cwd = ref.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runKuv({"remove", "-y", "app"}, {.cwd = ref.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    clean_[0] = treeOf(ref / "kuv-root");
    other_ = dir / "other.tar.gz";
    writePackage(other_, infoText("other", "1"),
                 {{.name = "files/opt/", .type = '5'}, {.name = "files/opt/other", .data = "o"}});
  }

  // The root with version `v` installed (0: installed and removed).
  void bringTo(int v) {
    std::filesystem::remove_all(root());
    if (v == 0) return;
    auto r = kuv({"install", "-y", pkg_[v]});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Change {
    const char* what;
    int from;
    std::vector<std::string> args;
    int to;
  };
  std::vector<Change> changes() const {
    return {{"fresh install", 0, {"install", "-y", pkg_.at(1)}, 1},
            {"upgrade", 1, {"install", "-y", pkg_.at(2)}, 2},
            {"removal", 1, {"remove", "-y", "app"}, 0}};
  }

  // The calls of `calls` that an uninterrupted `c` makes, counted.
  int countCalls(const Change& c, const std::string& calls) {
    bringTo(c.from);
    TempDir log;
    auto r = runProgram(underStrace({"-o", log / "calls", "-e", "trace=" + calls}, kuvArgs(c.args)),
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    int n = 0;
    std::istringstream lines(readFile(log / "calls"));
    for (std::string line; std::getline(lines, line);)
      if (line.find("resumed>") == std::string::npos) ++n;
    return n;
  }

  // After `c` was stopped by `injected`, a change of another package: the
  // root holds the old or the new version whole, and nothing is pending.
  void expectWhole(const Change& c, const std::string& injected) {
    SCOPED_TRACE(std::string(c.what) + ", " + injected);
    auto r = runKuvBounded({"install", "-y", other_}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    Tree now = treeOf(root());
    std::string from = firstDifference(now, clean_[c.from]);
    std::string to = firstDifference(now, clean_[c.to]);
    EXPECT_TRUE(from.empty() || to.empty())
        << "neither version whole; against the old: " << from << "; against the new: " << to << "\n"
        << r.err;
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  }

  // Each call of the kinds in `calls` in turn (all of them, or a spread
  // when there are many and the long tests are not asked for), with
  // `inject` (an strace injection, "signal=KILL" or "error=EIO"). With
  // `renumber`, the stopped run's file system comes back with every file
  // under another inode number, as a restored image or a remount may bring
  // it, before the next run.
  // Only the installs make the calls that `installsOnly` asks for.
  void stopAtEachCall(const std::string& calls, const std::string& inject, bool renumber = false,
                      bool installsOnly = false) {
    ASSERT_TRUE(toolInstalled("strace"));
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
    for (const Change& c : changes()) {
      if (installsOnly && c.to == 0) continue;
      const int n = countCalls(c, calls);
      ASSERT_GT(n, 0) << c.what;
      std::set<int> whens;
      const int step = longTests() || n < 40 ? 1 : 7;
      for (int when = 1; when <= n; when += step) whens.insert(when);
      for (int when = std::max(1, n - 6); when <= n; ++when) whens.insert(when);
      for (int when : whens) {
        bringTo(c.from);
        auto r =
            runProgram(injecting(calls, inject, std::to_string(when), c.args), {.cwd = dir.path()});
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 128 + SIGKILL)
            << r.status << " " << r.err;
        if (renumber) renumberTree(root());
        // A removal stopped by an error keeps its entry and what it has not
        // removed yet; a second removal finishes it.
        if (c.to == 0 && r.status == 1) {
          auto again = runKuvBounded({"remove", "-y", "app"}, {.cwd = dir.path()});
          EXPECT_EQ(again.status, 0) << again.err;
        }
        expectWhole(
            c, inject + " at " + calls + " #" + std::to_string(when) + " of " + std::to_string(n));
        if (HasFailure()) return;
      }
    }
  }

  std::map<int, std::string> pkg_;
  std::map<int, Tree> clean_;
  std::string other_;
};

}  // namespace kuvtest
