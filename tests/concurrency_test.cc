// Several kuv processes changing the same root at once: installs, upgrades
// and removals of packages that share a directory. No entry is ever lost,
// mixed up or seen half made, and at the end every package's files are
// those of its entry's version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

const char* const names[] = {"a", "b", "c"};

// One version of one of the packages: its own files in usr/share/NAME and
// one in the shared usr/share/common, more of them in version 2.
struct Version {
  std::string name, version, path;
  std::map<std::string, std::string> files;  // regular files and contents
  std::string list;                          // the entry's `files`
};

Version makeVersion(const std::string& dir, const std::string& name, int version) {
  Version v{name, std::to_string(version),
            dir + "/" + name + "-" + std::to_string(version) + ".tar.gz"};
  std::vector<Member> members = {{.name = "files/usr/", .type = '5'},
                                 {.name = "files/usr/share/", .type = '5'},
                                 {.name = "files/usr/share/common/", .type = '5'},
                                 {.name = "files/usr/share/" + name + "/", .type = '5'}};
  auto add = [&](const std::string& rel, const std::string& data) {
    members.push_back({.name = "files/" + rel, .data = data});
    v.files[rel] = data;
  };
  add("usr/share/common/" + name + ".conf", name + " " + v.version + "\n");
  for (int i = 0; i < 4 + 4 * version; ++i)
    add("usr/share/" + name + "/" + std::to_string(i),
        name + v.version + std::string(i * 100, '.'));
  writePackage(v.path, infoText(name, v.version), members);
  // The list as a clean install writes it.
  std::vector<std::string> lines;
  for (const auto& m : members) lines.push_back(m.name.substr(6));
  std::sort(lines.rbegin(), lines.rend());
  for (const auto& l : lines) v.list += l + "\n";
  return v;
}

// Reads `name` of the directory `dir` (a descriptor); nothing when it is
// gone.
std::optional<std::string> readAt(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class ConcurrencyTest : public KuvRootTest {
 protected:
  void SetUp() override {
    for (const char* n : names)
      for (int v : {1, 2}) versions[n][v] = makeVersion(pkgs.path(), n, v);
  }
  const Version* versionOf(const std::string& name, const std::string& info) {
    for (auto& [n, v] : versions[name])
      if (info == infoText(name, v.version)) return &v;
    return nullptr;
  }

  // A worker's script: `ops` kuv commands in a row, each one's failure
  // noted in its error file, then a mark that it is done.
  std::string script(int worker, const std::vector<std::vector<std::string>>& ops) {
    std::ostringstream s;
    std::string err = dir / ("err-" + std::to_string(worker));
    for (size_t i = 0; i < ops.size(); ++i) {
      s << "'" << KUV_TEST_BINARY << "'";
      for (const auto& a : ops[i]) s << " '" << a << "'";
      s << " >/dev/null 2>>'" << err << "' || echo \"command " << i << " ended with $?\" >>'" << err
        << "'\n";
    }
    s << ": > '" << dir / ("done-" + std::to_string(worker)) << "'\n";
    std::string path = dir / ("worker-" + std::to_string(worker) + ".sh");
    writeFile(path, s.str());
    return path;
  }

  // A random mix of installs of either version (one or two files at a
  // time) and removals (one or two names), the same for every run.
  std::vector<std::vector<std::string>> randomOps(unsigned seed, int count) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::vector<std::string>> ops;
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> op = {pick(3) == 0 ? "remove" : "install", "-y"};
      for (int k = pick(3) == 0 ? 2 : 1; k > 0; --k) {
        const char* n = names[pick(3)];
        op.push_back(op[0] == "remove" ? n : versions[n][1 + pick(2)].path);
      }
      ops.push_back(op);
    }
    return ops;
  }

  // What a reader may see while changes run: `info` shows whole records
  // or says not found, and each entry, read through one handle on its
  // directory, holds the list of the version its record names.
  void readWhileChanging() {
    auto r = runKuvBounded({"info", "a", "b", "c"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rest = r.out;
    for (const char* n : names) {
      std::string notFound = out::notFound(n);
      if (rest.starts_with(notFound)) {
        rest = rest.substr(notFound.size());
        continue;
      }
      bool whole = false;
      for (int v : {1, 2}) {
        std::string block = out::listed(n, versions[n][v].version);
        if (rest.starts_with(block)) {
          rest = rest.substr(block.size());
          whole = true;
          break;
        }
      }
      EXPECT_TRUE(whole) << "info shows no whole record of " << n << ":\n" << rest;
      if (!whole) return;
    }
    EXPECT_TRUE(rest.empty() || rest == out::sep) << rest;

    for (const char* n : names) {
      std::string entry = root("var/lib/kuv/installed/") + n;
      int fd = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      auto info = readAt(fd, "info");
      auto files = readAt(fd, "files");
      ::close(fd);
      // An entry on its way out may lose its files under the handle.
      if (!info || !files) continue;
      const Version* v = versionOf(n, *info);
      ASSERT_NE(v, nullptr) << "entry " << n << " has no whole record: " << *info;
      EXPECT_EQ(*files, v->list) << "entry " << n << " of version " << v->version;
    }
  }

  // After the changes: every installed package whole, nothing left of the
  // others, no leftovers of any run.
  void expectConsistent() {
    for (const char* n : names) {
      std::string entry = root("var/lib/kuv/installed/") + n;
      const Version* installed = nullptr;
      if (exists(entry)) {
        installed = versionOf(n, readFile(entry + "/info"));
        ASSERT_NE(installed, nullptr) << "entry " << n << ": " << readFile(entry + "/info");
        EXPECT_EQ(readFile(entry + "/files"), installed->list) << n;
      }
      for (int v : {1, 2}) {
        for (const auto& [rel, data] : versions[n][v].files) {
          bool own = installed && installed->files.contains(rel);
          if (own) {
            EXPECT_EQ(readFile(root(rel)), installed->files.at(rel)) << rel;
          } else {
            EXPECT_FALSE(exists(root(rel))) << rel << " of a package not installed";
          }
        }
      }
    }
    EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
    for (const auto& rel : listTree(root()))
      EXPECT_EQ(rel.find('\n'), std::string::npos) << "a temporary stayed";
  }

  TempDir pkgs;
  std::map<std::string, std::map<int, Version>> versions;
};

TEST_F(ConcurrencyTest, OverlappingChangesKeepTheDatabaseWhole) {
  constexpr int workers = 3, opsEach = 40;
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<BackgroundRun>> running;
    for (int w = 0; w < workers; ++w) {
      ::unlink((dir / ("done-" + std::to_string(w))).c_str());
      running.push_back(std::make_unique<BackgroundRun>(
          std::vector<std::string>{"sh", script(w, randomOps(round * 10 + w, opsEach))},
          RunOptions{.cwd = dir.path()}));
    }
    auto allDone = [&] {
      for (int w = 0; w < workers; ++w)
        if (!exists(dir / ("done-" + std::to_string(w)))) return false;
      return true;
    };
    int reads = 0;
    for (; !allDone() && !HasFatalFailure(); ++reads) readWhileChanging();
    for (auto& run : running) {
      auto r = run->wait(60000);
      EXPECT_FALSE(run->timedOut());
      EXPECT_EQ(r.status, 0);
    }
    // A run that waits long for the lock says so; nothing else may reach
    // standard error.
    for (int w = 0; w < workers; ++w) {
      std::string err = readFile(dir / ("err-" + std::to_string(w)));
      for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_TRUE(line.starts_with("Waiting for the lock ")) << "worker " << w << ": " << line;
        at = end == std::string::npos ? err.size() : end + 1;
      }
    }
    EXPECT_GT(reads, 0);
    expectConsistent();
  }

  // A last pass one change at a time, whose outcome is known.
  for (auto args :
       {std::vector<std::string>{"install", "-y", versions["a"][2].path, versions["b"][1].path},
        {"remove", "-y", "c"}}) {
    auto r = runKuvBounded(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  expectConsistent();
  EXPECT_EQ(readFile(root("var/lib/kuv/installed/a/info")), infoText("a", "2"));
  EXPECT_EQ(readFile(root("var/lib/kuv/installed/b/info")), infoText("b", "1"));
  EXPECT_FALSE(exists(root("var/lib/kuv/installed/c")));
  EXPECT_EQ(listTree(root("usr/share/common")), (std::vector<std::string>{"a.conf", "b.conf"}));
}

// Two runs that install the same package file at once: one replaces what
// the other installed, and the package ends up installed once, whole.
TEST_F(ConcurrencyTest, SamePackageAtOnce) {
  for (int round = 0; round < 10; ++round) {
    BackgroundRun one(kuvArgs({"install", "-y", versions["a"][1].path}), {.cwd = dir.path()});
    BackgroundRun two(kuvArgs({"install", "-y", versions["a"][2].path}), {.cwd = dir.path()});
    BackgroundRun three(kuvArgs({"remove", "-y", "a"}), {.cwd = dir.path()});
    for (auto* run : {&one, &two, &three}) {
      auto r = run->wait(60000);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    expectConsistent();
  }
}

}  // namespace
}  // namespace kuvtest
