// Installs whose files are written on worker threads must look, from the
// outside, exactly like installs on one processor: the same tree, the
// same output, and on failure the same message and an unchanged root.
// `taskset -c 0` gives the run one processor, and with it no workers.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "tracing.h"

namespace {

using namespace kuvtest;
using Member = TarBuilder::Member;

// Many files in many directories, of sizes from none to past what a
// worker is handed whole, some of them given twice.
std::vector<Member> manyFiles(int dirs, int perDir) {
  static constexpr mode_t modes[] = {0644, 0755, 0600, 04755, 0777, 02750, 0444};
  std::vector<Member> members;
  for (int d = 0; d < 7; ++d)
    members.push_back({.name = "files/d" + std::to_string(d) + "/", .type = '5'});
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = "files/d" + std::to_string(d % 7) + "/s" + std::to_string(d);
    members.push_back({.name = dir + "/", .type = '5', .mode = 0755});
    for (int f = 0; f < perDir; ++f) {
      const int n = d * perDir + f;
      std::string data(static_cast<size_t>(n * 131 % 9000), static_cast<char>('a' + n % 26));
      if (n % 997 == 5) data.assign((size_t{3} << 20) / 2 + static_cast<size_t>(n), 'L');
      members.push_back({.name = dir + "/f" + std::to_string(f),
                         .mode = modes[n % 7],
                         .data = data + std::to_string(n)});
    }
  }
  // The last member of a path wins, also when the first one is still
  // being written.
  for (int d = 0; d < dirs; d += 5)
    members.push_back({.name = "files/d" + std::to_string(d % 7) + "/s" + std::to_string(d) + "/f1",
                       .data = "again " + std::to_string(d)});
  return members;
}

// The kuv test binary with `args`, on one processor when `oneProcessor`.
std::vector<std::string> kuvOn(bool oneProcessor, const std::vector<std::string>& args) {
  std::vector<std::string> all = kuvArgs(args);
  if (!oneProcessor) return all;
  all[0] = reachableByOthers(all[0]);
  all.insert(all.begin(), {"taskset", "-c", "0"});
  return all;
}

// Every path below the root with its mode and, for files, its data.
std::vector<std::string> contents(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& rel : listRoot(root)) {
    std::string line = rel + " " + std::to_string(modeOf(root + "/" + rel));
    if (!rel.ends_with('/')) line += " " + readFile(root + "/" + rel);
    out.push_back(line);
  }
  return out;
}

TEST(ParallelInstallTest, WorkersInstallWhatOneProcessorInstalls) {
  ASSERT_TRUE(toolInstalled("taskset"));
  TempDir pkgs;
  const std::string file = pkgs / "many.tar.gz";
  writePackage(file, infoText("many", "1"), manyFiles(90, 30));
  std::vector<std::string> trees;
  std::vector<std::string> outs;
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one processor" : "all processors");
    TempDir dir;
    auto r = runProgram(kuvOn(one, {"install", "-y", file}), {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    outs.push_back(r.out);
    std::string all;
    for (const auto& line : contents(dir / "kuv-root")) all += line + "\n";
    trees.push_back(all);
    EXPECT_EQ(readFile(dir / "kuv-root/d0/s0/f1"), "again 0");
    EXPECT_EQ(modeOf(dir / "kuv-root/d0/s0/f3"), mode_t{04755});
  }
  EXPECT_EQ(outs[0], outs[1]);
  if (trees[0] != trees[1]) {
    size_t at = 0;
    while (trees[0][at] == trees[1][at]) ++at;
    at = trees[0].rfind('\n', at) + 1;
    ADD_FAILURE() << "the trees differ from:\n"
                  << trees[0].substr(at, 200) << "\n----\n"
                  << trees[1].substr(at, 200);
  }
}

// A failing member after many good ones, and another failure after it:
// the first one in archive order is reported, whether the reader found it
// or a worker, and everything made is taken away again.
TEST(ParallelInstallTest, FirstFailureInArchiveOrderIsReported) {
  ASSERT_TRUE(toolInstalled("taskset"));
  struct Case {
    const char* what;
    Member bad;
    const char* message;
    bool unprivileged;
  } cases[] = {
      {"a parent that is a file",
       {.name = "files/plain/x", .data = "x"},
       "open kuv-root/plain/x: Not a directory",
       false},
      {"a name too long",
       {.name = "files/d2/s2/" + std::string(300, 'n'),
        .data = "x",
        .longName = Member::LongName::pax},
       "open kuv-root/d2/s2/nnn",
       false},
      // Found only by the worker that creates the file.
      {"a directory that cannot be written",
       {.name = "files/locked/f", .data = "x"},
       "open kuv-root/locked/f: Permission denied",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir pkgs;
    std::vector<Member> members = manyFiles(30, 20);
    members.insert(members.begin() + 300, c.bad);
    // Found by the reader after it: must not win.
    members.push_back({.name = "files/plain/later", .data = "x"});
    const std::string file = pkgs / "bad.tar.gz";
    writePackage(file, infoText("bad", "1"), members);
    std::vector<std::string> errs, outs;
    for (bool one : {true, false}) {
      SCOPED_TRACE(one ? "one processor" : "all processors");
      TempDir dir;
      const std::string root = dir / "kuv-root";
      makeDirs(root + "/locked");
      makeDirs(root + "/var/lib/kuv/installed");
      writeFile(root + "/plain", "a file");
      ASSERT_EQ(::chmod((root + "/locked").c_str(), 0555), 0);
      if (isRoot() && c.unprivileged) {
        for (const auto& rel : listTree(root))
          ASSERT_EQ(::lchown((root + "/" + rel).c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
      }
      const auto before = listRoot(root);
      auto r = runProgram(kuvOn(one, {"install", "-y", file}),
                          {.cwd = dir.path(), .unprivileged = c.unprivileged});
      EXPECT_EQ(r.status, 1);
      outs.push_back(r.out);
      const std::string message = fatalMessage(r.err);
      EXPECT_TRUE(
          message.starts_with(std::string("Could not install package\nError: ") + c.message))
          << message;
      errs.push_back(message);
      EXPECT_EQ(listRoot(root), before);
      ::chmod((root + "/locked").c_str(), 0755);
    }
    EXPECT_EQ(errs[0], errs[1]);
    EXPECT_EQ(outs[0], outs[1]);
  }
}

// A worker names a file only once the pending record naming its directory
// is on disk (its own entry, or that of the new directory, staged under a
// temporary name, that holds it), even while the reader goes on recording
// the next ones; a staged directory is made only once its entry is on
// disk. The trace of all threads is read strictly: a call that names
// counts from its start, a sync from its end.
void traceOneInstall(bool dirsStand);

TEST(ParallelInstallTest, DirectoryRecordedOnDiskBeforeAWorkerNamesAFileInIt) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  // Into an empty root, where every directory is new, and into one where
  // they stand already, where every file gets a temporary name.
  for (bool dirsStand : {false, true}) {
    SCOPED_TRACE(dirsStand ? "the directories stand" : "new directories");
    traceOneInstall(dirsStand);
  }
}

void traceOneInstall(bool dirsStand) {
  TempDir dir;
  TempDir log;
  const std::string file = dir / "many.tar.gz";
  writePackage(file, infoText("many", "1"), manyFiles(40, 12));
  if (dirsStand)
    for (int d = 0; d < 40; ++d)
      makeDirs(dir / ("kuv-root/d" + std::to_string(d % 7) + "/s" + std::to_string(d)));
  auto r = runProgram(underStrace({"-s", "200", "-o", log / "calls", "-e",
                                   "trace=openat,openat2,write,linkat,mkdirat,fsync,fdatasync"},
                                  kuvArgs({"install", "-y", file})),
                      {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::regex call(R"re(^(\d+) +(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$)re");
  // By whole path, or resolved inside the root from its descriptor.
  const std::regex dirOpen(
      R"re(^(?:AT_FDCWD, "kuv-root|\d+, ")(/[^"]*)", .*O_DIRECTORY.*= (\d+)$)re");
  const std::regex recordOpen(
      R"re(^(?:AT_FDCWD, "[^"]*/pending/|\d+, ")(\d+)", [^)]*O_CREAT.*= (\d+)$)re");
  std::map<std::string, std::string> started;  // pid: the start of a call not yet finished
  std::map<std::string, std::string> dirOfFd;
  std::string recordFd, pidOfRecord;
  std::set<std::string> written, onDisk;  // directories in the record
  // Staged directories in the record, by the paths they have meanwhile.
  std::set<std::string> writtenStaged, stagedOnDisk;
  auto inStaged = [&](const std::string& where) {
    return std::any_of(stagedOnDisk.begin(), stagedOnDisk.end(), [&](const std::string& staged) {
      return where == staged || where.starts_with(staged + "/");
    });
  };
  std::set<std::string> namedIn;
  std::istringstream in(readFile(log / "calls"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;
    const std::string pid = m[1], name = m[2].matched ? m[2].str() : m[3].str();
    std::string args = m[4];
    const bool unfinished = args.ends_with("<unfinished ...>");
    if (m[2].matched) args = started[pid] + args;
    if (unfinished) {
      args.erase(args.find_last_not_of(' ', args.size() - 17) + 1);
      started[pid] = args;
    }
    const std::string fd = args.substr(0, args.find_first_of(",)"));
    // At their start.
    if (!m[2].matched && name == "write" && !recordFd.empty() && fd == recordFd) {
      std::string text = args.substr(args.find('"') + 1);
      text = text.substr(0, text.find("\", "));
      for (size_t at = 0, end; (end = text.find("\\0", at)) != std::string::npos; at = end + 2) {
        if (text[at] == 'F') written.insert(text.substr(at + 1, end - at - 1));
        if (text[at] != 'D') continue;
        // "N REL": made as .kuv-PID-N.new and a line feed beside REL.
        const std::string entry = text.substr(at + 1, end - at - 1);
        const std::string rel = entry.substr(entry.find(' ') + 1);
        const std::string above = rel.substr(0, rel.find_last_of('/'));
        writtenStaged.insert(above + "/.kuv-" + pidOfRecord + "-" +
                             entry.substr(0, entry.find(' ')) + ".new\\n");
      }
    }
    if (!m[2].matched && name == "mkdirat") {
      const std::string dirFd = args.substr(0, args.find(','));
      const std::string made = args.substr(args.find('"') + 1);
      const std::string madeName = made.substr(0, made.find('"'));
      const std::string above = dirFd == "AT_FDCWD" ? "" : dirOfFd[dirFd];
      const std::string madePath = (above == "/" ? "" : above) + "/" + madeName;
      if (madeName.starts_with(".kuv-")) {
        EXPECT_TRUE(stagedOnDisk.count(madePath)) << "made before the record was on disk: " << line;
      } else if (!above.empty() && !madePath.starts_with("/var")) {
        // Any other directory of the package inside one of those.
        EXPECT_TRUE(inStaged(above)) << "made where a power cut would leave it: " << line;
      }
    }
    if (!m[2].matched && name == "linkat") {
      std::istringstream fields(args);
      std::string from, empty, to;
      std::getline(fields, from, ',');
      std::getline(fields, empty, ',');
      std::getline(fields, to, ',');
      const std::string where = dirOfFd[to.substr(1)];
      EXPECT_TRUE(onDisk.count(where) || inStaged(where))
          << "named in \"" << where << "\" before the record was on disk: " << line;
      namedIn.insert(where);
    }
    // A file made under its own name at once, which only a staged
    // directory allows.
    if (!m[2].matched && name == "openat" && args.find("O_EXCL") != std::string::npos &&
        args.find("\".kuv-") == std::string::npos && dirOfFd.count(fd)) {
      const std::string where = dirOfFd[fd];
      EXPECT_TRUE(inStaged(where)) << "made under its name in \"" << where << "\": " << line;
      namedIn.insert(where);
    }
    if (unfinished) continue;
    // At their end.
    std::smatch o;
    if ((name == "fdatasync" || name == "fsync") && fd == recordFd) {
      onDisk = written;
      stagedOnDisk = writtenStaged;
    }
    if ((name == "openat" || name == "openat2") && std::regex_match(args, o, dirOpen))
      dirOfFd[o[2]] = o[1];
    if (name == "openat" && std::regex_match(args, o, recordOpen)) {
      pidOfRecord = o[1];
      recordFd = o[2];
    }
  }
  // A file was named in each directory of files.
  EXPECT_EQ(namedIn.size(), 40u);
}

// A file in a directory that the install made cannot be there already:
// it is created without looking for it first, which on overlayfs searches
// every layer. A path given twice, and the files of a directory that
// stood before, are still looked at.
TEST(ParallelInstallTest, FilesInNewDirectoriesAreNotLookedUp) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one processor" : "all processors");
    TempDir dir;
    TempDir log;
    makeDirs(dir / "kuv-root/old");
    const std::string file = dir / "new.tar.gz";
    std::vector<Member> members = manyFiles(12, 8);
    members.push_back({.name = "files/old/f", .data = "x"});
    writePackage(file, infoText("new", "1"), members);
    auto r =
        runProgram(underStrace({"-o", log / "calls", "-e", "trace=stat,lstat,newfstatat,statx"},
                               kuvOn(one, {"install", "-y", file})),
                   {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> looked;
    const std::regex lookup(R"re((?:statx|newfstatat|stat|lstat)\([^"]*"([^"]*)")re");
    std::istringstream in(readFile(log / "calls"));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, lookup)) continue;
      const std::string path = m[1];
      looked.insert(path.substr(path.rfind('/') + 1));
    }
    // f1 of every fifth directory is given twice.
    EXPECT_EQ(looked.count("f0"), 0u);
    EXPECT_EQ(looked.count("f1"), 3u);
    EXPECT_EQ(looked.count("f"), 1u);
  }
}

}  // namespace
