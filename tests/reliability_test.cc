// What a killed kuv leaves behind. Whatever moment a run dies at, the
// database holds only whole entries, no target is ever a truncated or
// temporary file, and the next run finishes the job. A full disk and a
// denied permission are in disk_full_test.cc and permission_test.cc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "root_snapshot.h"
#include "testutil.h"

namespace kuvtest {
namespace {

namespace fs = std::filesystem;

bool isTemporaryName(const std::string& rel) {
  return rel.find(".kuv-") != std::string::npos || rel.find('\n') != std::string::npos;
}

// KUV_LONG_TESTS=1 asks for more kill points and a larger package.
bool longTests() {
  const char* v = std::getenv("KUV_LONG_TESTS");
  return v && std::string(v) == "1";
}

// ---- a package of a few thousand small files ----

struct BigVersion {
  std::string version;
  std::string path;                   // the package file
  std::map<std::string, Node> files;  // its regular files, below the root
  std::string list;                   // the `files` list of a clean install
  Snapshot clean;                     // an empty root after a clean install
};

// Version `version` of package "big": `dirs` directories of `perDir` files
// from usr/share/big/d`first` on, a program, and an empty directory.
// Contents and modes differ from version to version; a few files are
// larger, so that a copy can be caught halfway.
BigVersion makeBig(const TempDir& dir, const std::string& version, int first, int dirs,
                   int perDir) {
  BigVersion v;
  v.version = version;
  v.path = dir / ("big-" + version + "-" + std::to_string(dirs * perDir) + ".tar.gz");
  TarBuilder t;
  t.file("pkg.info", infoText("big", version));
  for (const char* d : {"usr/", "usr/bin/", "usr/share/", "usr/share/big/", "usr/share/big/empty/"})
    t.dir(std::string("files/") + d);
  auto addFile = [&](const std::string& rel, const std::string& data, mode_t mode) {
    t.file("files/" + rel, data, mode);
    v.files[rel] = {data, mode};
  };
  addFile("usr/bin/big", "#!/bin/sh\necho big " + version + "\n", 0755);
  for (int d = first; d < first + dirs; ++d) {
    char dname[32];
    std::snprintf(dname, sizeof dname, "usr/share/big/d%02d/", d);
    t.dir(std::string("files/") + dname);
    for (int f = 0; f < perDir; ++f) {
      std::string rel = dname + std::to_string(f);
      std::string line = version + " " + rel + "\n";
      std::string data;
      for (int n = f % 25 == 0 ? 4000 : f % 4 + 1; n > 0; --n) data += line;
      addFile(rel, data, f % 10 == 3 ? 0600 : f % 10 == 7 ? 0755 : 0644);
    }
  }
  writeFile(v.path, gzip(t.tar()));

  TempDir ref;
  auto r = runKuv({"install", "-y", v.path}, {.cwd = ref.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  v.clean = snapshot(ref / "kuv-root");
  v.list = readFile(ref / "kuv-root/var/lib/kuv/installed/big/files");
  return v;
}

// ---- checks after a kill ----

// What may stand in `root` after a run that was killed, with `versions` the
// versions whose files the run could have met or made: each entry whole
// (its files list that of a clean install of the version its record names),
// list naming only real packages, and each regular file outside kuv's state
// directory a byte-exact copy, with its mode, of one version's file, or a
// temporary. Returns how many temporaries there were.
int checkKilledState(const std::string& dir, const std::vector<const BigVersion*>& versions,
                     const std::string& when) {
  SCOPED_TRACE(when);
  const std::string root = dir + "/kuv-root";
  const std::string data = root + "/var/lib/kuv/installed";
  std::string listWant = "No packages have been installed\n";
  if (exists(data)) {
    for (const auto& name : listTree(data)) {
      if (name.find('/') != name.size() - 1) continue;  // only the entries themselves
      EXPECT_EQ(name, "big/") << "an entry that is no package";
      std::string info = readFile(data + "/" + name + "info");
      const BigVersion* of = nullptr;
      for (const auto* v : versions)
        if (info == infoText("big", v->version)) of = v;
      if (!of) {
        ADD_FAILURE() << "entry " << name << " has no whole record: " << info;
        continue;
      }
      EXPECT_TRUE(readFile(data + "/" + name + "files") == of->list)
          << "entry " << name << " of version " << of->version << " has an incomplete list";
      EXPECT_EQ(listTree(data + "/" + name), (std::vector<std::string>{"files", "info"}));
      listWant = out::shown("big", of->version);
    }
  }
  auto list = runKuvBounded({"list"}, {.cwd = dir});
  EXPECT_EQ(list.out, listWant);
  EXPECT_EQ(list.status, 0) << list.err;

  int temporaries = 0;
  for (const auto& rel : listTree(root)) {
    if (rel.ends_with('/') || rel.starts_with("var/lib/kuv/")) continue;
    if (isTemporaryName(rel)) {
      ++temporaries;
      continue;
    }
    Node node{readFile(root + "/" + rel), modeOf(root + "/" + rel)};
    bool known = false;
    for (const auto* v : versions) {
      auto it = v->files.find(rel);
      known = known || (it != v->files.end() && it->second == node);
    }
    EXPECT_TRUE(known) << rel << " is no version's file (" << node.data.size() << " bytes, mode "
                       << std::oct << node.mode << ")";
  }
  return temporaries;
}

// ---- killing runs ----

// Runs kuv with `args` in `dir` and kills it `delayUs` microseconds after
// its start. True when the kill came before the run's end.
bool runKilledAfter(const std::vector<std::string>& args, const std::string& dir, int64_t delayUs) {
  int64_t start = nowMicros();
  BackgroundRun run(kuvArgs(args), {.cwd = dir});
  int64_t left = start + delayUs - nowMicros();
  if (left > 0) ::usleep(static_cast<useconds_t>(left));
  run.kill();
  auto r = run.wait();
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << " " << r.err;
  return r.status == 128 + SIGKILL;
}

int64_t timedRun(const std::vector<std::string>& args, const std::string& dir) {
  int64_t start = nowMicros();
  auto r = runKuvBounded(args, {.cwd = dir}, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  return nowMicros() - start;
}

// Whether strace can run and stop a process here: it kills a run at an
// exact system call, where a timer can only hope to.
bool straceWorks() {
  static const bool works = [] {
    return runProgram({"strace", "-qq", "-o", "/dev/null", "true"}, {}).status == 0;
  }();
  return works;
}

// The syncs are kuv's own: fdatasync of the record, syncfs of each file
// system, sync_file_range to start a staged file's write-back (fsync kuv
// never calls, but a change of that is caught here too).
const char* const tracedCalls =
    "renameat,renameat2,rename,unlinkat,unlink,rmdir,linkat,"
    "mkdirat,mkdir,fsync,fdatasync,syncfs,sync_file_range";

std::vector<std::string> straced(const std::vector<std::string>& strace,
                                 const std::vector<std::string>& kuv) {
  // The leak checker of a sanitized build cannot work under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
  std::vector<std::string> all = {"env", asanOptions, "strace", "-f", "-qq"};
  all.insert(all.end(), strace.begin(), strace.end());
  auto k = kuvArgs(kuv);
  all.insert(all.end(), k.begin(), k.end());
  return all;
}

// How often an uninterrupted run makes each of the traced calls.
std::map<std::string, int> countCalls(const std::vector<std::string>& args,
                                      const std::string& dir) {
  TempDir log;
  auto r =
      runProgram(straced({"-o", log / "calls", "-e", std::string("trace=") + tracedCalls}, args),
                 {.cwd = dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> counts;
  std::istringstream lines(readFile(log / "calls"));
  for (std::string line; std::getline(lines, line);) {
    // "PID  name(arguments) = result"; a call cut in two by another thread
    // shows as "<... name resumed>" the second time.
    if (line.find("resumed>") != std::string::npos) continue;
    size_t start = line.find_first_not_of("0123456789 ");
    size_t paren = line.find('(', start);
    if (start != std::string::npos && paren != std::string::npos)
      ++counts[line.substr(start, paren - start)];
  }
  return counts;
}

// The moments just before the first, second, middle and last few calls of
// each kind, where the states between the phases of a change are.
std::vector<std::pair<std::string, int>> killPoints(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [call, n] : counts) {
    std::set<int> whens = {1, 2, n / 2, n - 3, n - 2, n - 1, n};
    for (int when : whens)
      if (when >= 1 && when <= n) points.push_back({call, when});
  }
  return points;
}

bool runKilledAtCall(const std::vector<std::string>& args, const std::string& dir,
                     const std::string& call, int when) {
  auto r = runProgram(straced({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                               "inject=" + call + ":signal=KILL:when=" + std::to_string(when)},
                              args),
                      {.cwd = dir});
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << " " << r.err;
  return r.status == 128 + SIGKILL;
}

// One kind of change, killed again and again at different moments, each
// time from the same starting state and followed by the run that must
// finish the job.
class KillTest : public KuvRootTest {
 protected:
  static void SetUpTestSuite() {
    pkgDir = new TempDir;
    big1 = new BigVersion(makeBig(*pkgDir, "1", 0, bigDirs, 50));
    big2 = new BigVersion(makeBig(*pkgDir, "2", bigDirs / 6, bigDirs, 50));
    small1 = new BigVersion(makeBig(*pkgDir, "1", 0, 4, 6));
    small2 = new BigVersion(makeBig(*pkgDir, "2", 1, 4, 6));
  }
  static void TearDownTestSuite() {
    for (auto* v : {big1, big2, small1, small2}) delete v;
    delete pkgDir;
  }

  // A package that has nothing to do with big, whose install and removal
  // leave the root as it was.
  std::string otherPackage() {
    std::string path = dir / "other.tar.gz";
    if (!exists(path))
      writePackage(
          path, infoText("other", "1"),
          {{.name = "files/opt/", .type = '5'}, {.name = "files/opt/other", .data = "other"}});
    return path;
  }

  // Brings the root to a clean install of `v`, or to an empty one, unless it
  // is known to be there already.
  void bringTo(const BigVersion* v) {
    if (known_ && installed_ == v) return;
    if (!known_ || !v) {
      std::error_code ec;
      fs::remove_all(root(), ec);
    }
    known_ = false;
    if (v) {
      auto r = runKuvBounded({"install", "-y", v->path}, {.cwd = dir.path()}, 60000);
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(diff(snapshot(root()), v->clean), "");
    }
    installed_ = v;
    known_ = true;
  }

  // A change that is killed: from a clean `from` (nothing: an empty root),
  // kuv with `args`, meeting or making the files of `versions`; then the
  // run `recover`, which must leave a clean `to` (nothing: an empty
  // database).
  struct Change {
    const BigVersion* from;
    std::vector<std::string> args;
    std::vector<const BigVersion*> versions;
    std::vector<std::string> recover;
    const BigVersion* to;
  };

  // `kill` runs the change and kills it, telling whether the kill came
  // before the run's end.
  bool killOnce(const Change& c, const std::function<bool()>& kill, const std::string& when) {
    bringTo(c.from);
    if (HasFatalFailure()) return false;
    known_ = false;
    bool killed = kill();
    int temporaries = checkKilledState(dir.path(), c.versions, when);
    if (renumber_) renumberTree(root());
    // Any later change cleans up after the killed run, and must leave a
    // package whose entry made it in whole.
    for (auto args :
         {std::vector<std::string>{"install", "-y", otherPackage()}, {"remove", "-y", "other"}}) {
      auto r = runKuvBounded(args, {.cwd = dir.path()});
      EXPECT_EQ(r.status, 0) << when << ": " << r.err;
    }
    std::string info = readFile(root() + "/var/lib/kuv/installed/big/info");
    if (c.to && info == infoText("big", c.to->version)) {
      EXPECT_EQ(diff(snapshot(root()), c.to->clean), "")
          << when << ": a later change spoilt the installed package";
    }
    // The killed change is finished or undone whole: the old state or the
    // new one, nothing between.
    {
      Snapshot later = snapshot(root());
      const std::string toOld = diff(later, c.from ? c.from->clean : emptyDatabase);
      const std::string toNew = diff(later, c.to ? c.to->clean : emptyDatabase);
      EXPECT_TRUE(toOld.empty() || toNew.empty())
          << when << ": neither state whole after a later change; against the old: " << toOld
          << "; against the new: " << toNew;
    }
    auto r = runKuvBounded(c.recover, {.cwd = dir.path()}, 60000);
    EXPECT_EQ(r.status, 0) << when << ": " << r.err;
    Snapshot now = snapshot(root());
    if (!c.to) {
      // A removal that finds no entry has nothing to change and so cleans
      // nothing up; what a killed run left in pending goes with the next
      // change (bringTo checks that).
      std::erase_if(now, [](const auto& n) { return n.first.starts_with("var/lib/kuv/pending/"); });
    }
    EXPECT_EQ(diff(now, c.to ? c.to->clean : emptyDatabase), "")
        << when << ": the next run did not finish the job (" << temporaries
        << " temporaries after the kill)";
    // An empty database, perhaps with leftovers in pending, counts as no
    // install: the next bringTo installs over it and so checks the cleanup.
    installed_ = c.to;
    known_ = true;
    return killed;
  }

  // Kills spread evenly over the time an uninterrupted run takes.
  void killAtTimes(const std::function<Change()>& change, int points) {
    // The quicker of two uninterrupted runs: the first may pay for a cold
    // cache, and kills past the end would test nothing.
    int64_t duration = INT64_MAX;
    for (int run = 0; run < 2; ++run) {
      Change c = change();
      bringTo(c.from);
      known_ = false;
      duration = std::min(duration, timedRun(c.args, dir.path()));
      installed_ = c.to;
      known_ = !HasFailure();
    }
    int killed = 0;
    for (int i = 0; i < points; ++i) {
      int64_t delay = duration * (2 * i + 1) / (2 * points);
      Change c = change();
      bool hit = killOnce(
          c, [&] { return runKilledAfter(c.args, dir.path(), delay); },
          "killed after " + std::to_string(delay) + " us of " + std::to_string(duration));
      killed += hit;
      // A run that ended before its kill was quicker than the measured ones
      // (the machine was busier while they ran): the later kill points
      // spread over what a run takes now.
      if (!hit) duration = delay;
    }
    bringTo(v1);  // checks that the last run's leftovers go too
    // Most of the runs must really have been cut short for the test to say
    // anything.
    EXPECT_GE(killed, points / 2) << "only " << killed << " of " << points << " kills hit";
  }

  // Kills just before chosen system calls of the run. Tracing slows every
  // call down, and the phases are the same for any size, so the package is
  // small here.
  void killAtCalls(const std::function<Change()>& change) {
    ASSERT_TRUE(toolInstalled("strace"));
    // A container may forbid tracing: that is no missing tool.
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
    v1 = small1;
    v2 = small2;
    Change first = change();
    bringTo(first.from);
    known_ = false;
    auto points = killPoints(countCalls(first.args, dir.path()));
    ASSERT_FALSE(points.empty());
    for (const auto& [call, when] : points) {
      Change c = change();
      bool killed = killOnce(
          c, [&] { return runKilledAtCall(c.args, dir.path(), call, when); },
          "killed before " + call + " #" + std::to_string(when));
      EXPECT_TRUE(killed) << call << " #" << when << " was never reached";
    }
    bringTo(v1);
  }

  Change freshInstall() {
    return {nullptr, {"install", "-y", v1->path}, {v1}, {"install", "-y", v1->path}, v1};
  }
  // Between the two versions, from whichever is installed, so that no kill
  // point needs a setup install of its own.
  Change upgrade() {
    const BigVersion* from = installed_ == v2 ? v2 : v1;
    const BigVersion* to = from == v1 ? v2 : v1;
    return {from, {"install", "-y", to->path}, {v1, v2}, {"install", "-y", to->path}, to};
  }
  Change removal() { return {v1, {"remove", "-y", "big"}, {v1}, {"remove", "-y", "big"}, nullptr}; }

  static inline const int bigDirs = longTests() ? 60 : 40;
  static TempDir* pkgDir;
  static BigVersion *big1, *big2, *small1, *small2;
  // The versions the changes are made of.
  const BigVersion* v1 = big1;
  const BigVersion* v2 = big2;
  const BigVersion* installed_ = nullptr;
  bool known_ = false;
  // Whether the killed run's files come back under other inode numbers
  // before the next run, as after a restore or a mount of another kind.
  bool renumber_ = false;
};

TempDir* KillTest::pkgDir = nullptr;
BigVersion* KillTest::big1 = nullptr;
BigVersion* KillTest::big2 = nullptr;
BigVersion* KillTest::small1 = nullptr;
BigVersion* KillTest::small2 = nullptr;

const int timedPoints = longTests() ? 40 : 16;

TEST_F(KillTest, FreshInstallKilledAtAnyTime) {
  killAtTimes([this] { return freshInstall(); }, timedPoints);
}

TEST_F(KillTest, UpgradeKilledAtAnyTime) {
  killAtTimes([this] { return upgrade(); }, timedPoints);
}

TEST_F(KillTest, RemovalKilledAtAnyTime) {
  killAtTimes([this] { return removal(); }, timedPoints);
}

TEST_F(KillTest, FreshInstallKilledAtEachPhase) {
  killAtCalls([this] { return freshInstall(); });
}

TEST_F(KillTest, UpgradeKilledAtEachPhase) {
  killAtCalls([this] { return upgrade(); });
}

TEST_F(KillTest, RemovalKilledAtEachPhase) {
  killAtCalls([this] { return removal(); });
}

// What a killed run staged is found again by what it wrote, whatever
// numbers its files come back under.
TEST_F(KillTest, FreshInstallKilledAtEachPhaseThenRenumbered) {
  renumber_ = true;
  killAtCalls([this] { return freshInstall(); });
}

TEST_F(KillTest, UpgradeKilledAtEachPhaseThenRenumbered) {
  renumber_ = true;
  killAtCalls([this] { return upgrade(); });
}

TEST_F(KillTest, RemovalKilledAtEachPhaseThenRenumbered) {
  renumber_ = true;
  killAtCalls([this] { return removal(); });
}

// The position among the main thread's writes of an uninterrupted run's
// first "Removing: " line, which is told before that path goes.
int firstRemovalLine(const std::vector<std::string>& args, const std::string& dir) {
  TempDir log;
  auto r = runProgram(straced({"-o", log / "calls", "-e", "trace=write"}, args), {.cwd = dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(readFile(log / "calls"));
  std::string mainThread;
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string pid = line.substr(0, line.find(' '));
    if (mainThread.empty()) mainThread = pid;
    if (pid != mainThread || line.find("resumed>") != std::string::npos) continue;
    ++n;
    if (line.find("write(1, \"Removing: ") != std::string::npos) return n;
  }
  ADD_FAILURE() << "the run removed nothing";
  return 0;
}

// An upgrade killed once everything is staged and checked, as its removal
// is about to delete its first path: the old version is still whole, entry and
// files, beside what was staged.
TEST_F(KillTest, UpgradeKilledBetweenStagingAndRemoval) {
  ASSERT_TRUE(toolInstalled("strace"));
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  v1 = small1;
  v2 = small2;
  Change c = upgrade();
  bringTo(c.from);
  known_ = false;
  const int when = firstRemovalLine(c.args, dir.path());
  ASSERT_GT(when, 1);
  bool killed = killOnce(
      c,
      [&] {
        Snapshot before = snapshot(root());
        bool k = runKilledAtCall(c.args, dir.path(), "write", when);
        Snapshot after = snapshot(root());
        EXPECT_GT(after.size(), before.size()) << "nothing was staged yet";
        for (const auto& [path, node] : before)
          EXPECT_TRUE(after.contains(path) && after[path] == node) << path << " changed";
        return k;
      },
      "killed before its removal's first path");
  EXPECT_TRUE(killed);
  bringTo(v1);
}

}  // namespace
}  // namespace kuvtest
