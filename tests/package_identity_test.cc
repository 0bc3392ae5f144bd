// The package confirmed is the package installed: a package file is opened
// once, its record shown from that open file and the install read from it
// too; a file written to meanwhile, or one whose pkg.info members disagree,
// is refused before anything changes, and a record too large to hold is
// refused unread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "gzip_bytes.h"
#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

std::string block(const std::string& name, const std::string& version) {
  return "----------------\n" + infoText(name, version) + "----------------\n";
}

const std::string installQuestion = "Do you wish to install this package? [y\\N] ";
const std::string reinstallQuestion =
    "This package is already installed on the system and is up to date\n"
    "Do you wish to reinstall this package? [y\\N] ";

std::string readAllFrom(int fd, const std::string& until = "") {
  std::string got;
  char buf[4096];
  while (until.empty() || !got.ends_with(until)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Runs `kuv install FILE` in `cwd`; once it has asked its question (its
// output ends in "[y\N] "), runs `meanwhile` and answers "y". A kuv that
// ends without asking is not answered.
RunResult installAnswering(const std::string& cwd, const std::string& file,
                           const std::function<void()>& meanwhile) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "pipe";
  std::vector<std::string> args = kuvArgs({"install", file});
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  RunResult r;
  r.out = readAllFrom(out[0], "[y\\N] ");
  if (r.out.ends_with("[y\\N] ")) {
    meanwhile();
    (void)!::write(in[1], "y\n", 2);
  }
  ::close(in[1]);
  r.out += readAllFrom(out[0]);
  r.err = readAllFrom(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Writes `data` over the file at `path` in place: same file, new bytes.
void rewriteInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The same, then the old modification time put back (as `touch -d` or a
// careful rewriter would): only the change time still shows the write.
void rewriteKeepingTimes(const std::string& path, const std::string& data) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(data.size(), static_cast<size_t>(before.st_size));
  // Past the granularity of the file system's clock, so that a write can
  // show in the change time at all.
  ::usleep(20000);
  rewriteInPlace(path, data);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string packageBytes(const std::vector<std::pair<std::string, std::string>>& infos,
                         const std::vector<Member>& members) {
  TarBuilder t;
  t.file("pkg.info", infos.front().second);
  for (const auto& m : members) t.add(m);
  for (size_t i = 1; i < infos.size(); ++i) t.file(infos[i].first, infos[i].second);
  return gzip(t.tar());
}

class PackageIdentityTest : public ::testing::Test {
 protected:
  std::string root(const std::string& rel = "") const {
    return rel.empty() ? dir / "kuv-root" : dir / ("kuv-root/" + rel);
  }
  std::string entry(const std::string& name) const { return root("var/lib/kuv/installed/" + name); }
  RunResult kuv(const std::vector<std::string>& args) { return runKuv(args, {.cwd = dir.path()}); }
  // `kuv install FLAGS /dev/fd/3`, descriptor 3 a pipe that cat fills from
  // `file`, standard input `answers`.
  RunResult installFromPipe(const std::vector<std::string>& flags,
                            const std::string& answers = "") {
    std::vector<std::string> args = {
        "sh",
        "-c",
        "f=$1 a=$2; shift 2; cat \"$f\" 2>/dev/null | \"$0\" install \"$@\" 3<&0 <\"$a\"",
        kuvArgs({})[0],
        file,
        dir / "answers"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("/dev/fd/3");
    writeFile(dir / "answers", answers);
    return runProgram(args, {.cwd = dir.path()});
  }
  // "good" 1, installed by hand with one file of its own.
  void installGood() {
    makeDirs(root());
    writeFile(root("keep"), "old");
    makeEntry(root(), "good", infoText("good", "1"), "keep\n");
  }
  // A refusal that changed nothing: no new file, and "good" as it was,
  // installed or not.
  void expectRefused(const RunResult& r, const std::string& out, const std::string& fatal,
                     bool installed) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);  // nothing after the record or question: no removal either
    EXPECT_EQ(fatalMessage(r.err), fatal);
    EXPECT_FALSE(exists(root("tool")));
    if (!installed) {
      EXPECT_FALSE(exists(entry("good")));
      return;
    }
    EXPECT_EQ(readFile(root("keep")), "old");
    EXPECT_EQ(readFile(entry("good") + "/files"), "keep\n");
    EXPECT_EQ(readFile(entry("good") + "/info"), infoText("good", "1"));
  }

  TempDir dir;
  const std::string file = dir / "good.tar.gz";
  const std::vector<Member> goodFiles{{.name = "files/tool", .mode = 0755, .data = "good"}};
  // A set-user-ID program: what a swapped package would slip in. The
  // second member makes the file larger, which a rewrite in place cannot
  // hide behind the clock's granularity.
  const std::vector<Member> evilFiles{{.name = "files/tool", .mode = 04755, .data = "evil!"},
                                      {.name = "files/more", .data = std::string(4000, 'e')}};
};

TEST_F(PackageIdentityTest, WhatIsInstalledIsWhatWasShown) {
  const std::string changed = "package " + file + " changed after it was read";
  struct Case {
    const char* what;
    bool installed;  // "good" is installed before
    std::function<void(const std::string&)> meanwhile;
    std::string error;         // empty: the shown package is installed
    std::string package = "";  // its bytes; empty: "good" with goodFiles
  };
  const std::string evilRecord = packageBytes({{"", infoText("evil", "1")}}, evilFiles);
  const std::string evilFilesOnly = packageBytes({{"", infoText("good", "1")}}, evilFiles);
  // Stored, not compressed: the good package and one with other data in its
  // tool, of exactly its size.
  auto stored = [](const std::string& data) {
    TarBuilder t;
    t.file("pkg.info", infoText("good", "1")).file("files/tool", data, 0755);
    std::string tar = t.tar();
    return std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + deflateRaw(tar, 0) +
           le(crcOf(tar), 4) + le(static_cast<uint32_t>(tar.size()), 4);
  };
  const std::string storedGood = stored("good");
  const std::string storedEvil = stored("evil");
  const Case cases[] = {
      {"another file renamed over it", false,
       [&](const std::string& path) {
         writeFile(path + ".new", evilRecord);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       ""},
      {"another file renamed over it, upgrade", true,
       [&](const std::string& path) {
         writeFile(path + ".new", evilRecord);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       ""},
      {"rewritten with another record", false,
       [&](const std::string& path) { rewriteInPlace(path, evilRecord); }, changed},
      {"rewritten with another record, upgrade", true,
       [&](const std::string& path) { rewriteInPlace(path, evilRecord); }, changed},
      {"rewritten with the same record, other files", false,
       [&](const std::string& path) { rewriteInPlace(path, evilFilesOnly); }, changed},
      {"rewritten with the same record, other files, upgrade", true,
       [&](const std::string& path) { rewriteInPlace(path, evilFilesOnly); }, changed},
      {"rewritten keeping its size and modification time", false,
       [&](const std::string& path) { rewriteKeepingTimes(path, storedEvil); }, changed,
       storedGood},
      {"rewritten keeping its size and modification time, upgrade", true,
       [&](const std::string& path) { rewriteKeepingTimes(path, storedEvil); }, changed,
       storedGood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    if (c.installed) installGood();
    if (c.package.empty())
      writePackage(file, infoText("good", "1"), goodFiles);
    else
      writeFile(file, c.package);
    auto r = installAnswering(dir.path(), file, [&] { c.meanwhile(file); });
    std::string asked = block("good", "1") + (c.installed ? reinstallQuestion : installQuestion);
    EXPECT_FALSE(exists(entry("evil")));
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with(asked)) << r.out;
      EXPECT_TRUE(r.out.ends_with("Package (good) was successfully installed!\n")) << r.out;
      EXPECT_EQ(readFile(root("tool")), "good");
      EXPECT_EQ(modeOf(root("tool")), 0755u);
      EXPECT_EQ(readFile(entry("good") + "/files"), "tool\n");
    } else {
      expectRefused(r, asked, "Could not install package\nError: " + c.error + "\n", c.installed);
    }
  }
}

TEST_F(PackageIdentityTest, PkgInfoMembersMustAgree) {
  const std::string twoRecords = "the package " + file + " holds two different pkg.info records";
  struct Case {
    const char* what;
    std::string second;  // the later pkg.info's text
    bool installed;
    std::string error;  // empty: installed as "good"
  };
  const Case cases[] = {
      {"the same text", infoText("good", "1"), false, ""},
      {"the same record spelled otherwise",
       "\n  type: bin\nname: good\nversion: 1\ndescription: A package\nlicence: none\n", true, ""},
      {"another package", infoText("other", "1"), false, twoRecords},
      {"another package, upgrade", infoText("other", "1"), true, twoRecords},
      {"another version, upgrade", infoText("good", "2"), true, twoRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    if (c.installed) installGood();
    writeFile(file, packageBytes({{"", infoText("good", "1")}, {"pkg.info", c.second}}, goodFiles));
    auto r = kuv({"install", "-y", file});
    EXPECT_FALSE(exists(entry("other")));
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(entry("good") + "/info"), infoText("good", "1"));
      EXPECT_EQ(readFile(root("tool")), "good");
    } else {
      expectRefused(r, block("good", "1"), "Could not install package\nError: " + c.error + "\n",
                    c.installed);
    }
  }
}

// A valid record padded with lines of an unknown key to exactly `size` bytes.
std::string paddedRecord(size_t size) {
  std::string text = infoText("good", "1");
  const std::string line = "padding: " + std::string(90, 'x') + "\n";
  while (text.size() + line.size() <= size) text += line;
  text += std::string(size - text.size(), '\n');
  return text;
}

TEST_F(PackageIdentityTest, RecordsOverOneMebibyteAreRefused) {
  const size_t limit = size_t{1} << 20;
  const std::string tooLarge = "pkg.info in " + file + " is " + std::to_string(limit + 1) +
                               " bytes long, larger than a record may be (1 MiB)";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> infos;
    bool installed;
    std::string out;    // standard output of a refusal
    std::string fatal;  // empty: installed
  };
  const Case cases[] = {
      {"the first, at the limit", {{"", paddedRecord(limit)}}, false, "", ""},
      {"the first, past it",
       {{"", paddedRecord(limit + 1)}},
       false,
       "",
       "Could not read package\nError: " + tooLarge + "\n"},
      {"a later one, past it",
       {{"", infoText("good", "1")}, {"pkg.info", paddedRecord(limit + 1)}},
       false,
       block("good", "1"),
       "Could not install package\nError: " + tooLarge + "\n"},
      {"a later one, past it, upgrade",
       {{"", infoText("good", "1")}, {"pkg.info", paddedRecord(limit + 1)}},
       true,
       block("good", "1"),
       "Could not install package\nError: " + tooLarge + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    if (c.installed) installGood();
    writeFile(file, packageBytes(c.infos, goodFiles));
    auto r = kuv({"install", "-y", file});
    if (c.fatal.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(root("tool")), "good");
    } else {
      expectRefused(r, c.out, c.fatal, c.installed);
    }
  }
}

// `text` with every "FILE" replaced by `path`.
std::string naming(std::string text, const std::string& path) {
  for (size_t at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at))
    text.replace(at, 4, path), at += path.size();
  return text;
}

std::string randomBytes(size_t n);

// With -y a package is read once, from a file or a pipe, whatever the place
// of its pkg.info: the record is shown as soon as it is read, and
// everything printed stays as when the record is read first. A failure
// before the record is found is told as the record-first order tells it:
// "Could not read package" where reading the record would fail, else the
// record and "Could not install package".
TEST_F(PackageIdentityTest, PkgInfoLastWithoutAQuestion) {
  const std::string success = "Package (good) was successfully installed!\n";
  const std::string badName =
      "invalid file name in package: \"a\nb\" holds a line feed or ends with a carriage "
      "return\n";
  struct Case {
    const char* what;
    bool installed;
    std::vector<Member> members;                 // pkg.info comes after them
    std::string record = infoText("good", "1");  // empty: no pkg.info
    enum { none, trailer, cut } damage = none;
    std::string out;
    std::string fatal;  // empty: installed; FILE stands for the path kuv was given
  };
  const std::vector<Member> badFiles{{.name = "files/a\nb", .data = "x"}};
  const std::vector<Member> bigFiles{{.name = "files/big", .data = randomBytes(size_t{1} << 20)},
                                     goodFiles[0]};
  const Case cases[] = {
      {.what = "fresh",
       .installed = false,
       .members = goodFiles,
       .out = block("good", "1") + success},
      {.what = "upgrade",
       .installed = true,
       .members = goodFiles,
       .out = block("good", "1") +
              "Removing: kuv-root/keep\nRemoving: kuv-root/var/lib/kuv/installed/good\n" + success},
      {.what = "a file name that cannot be listed",
       .installed = false,
       .members = badFiles,
       .out = block("good", "1"),
       .fatal = "Could not install package\nError: " + badName},
      {.what = "a damaged gzip trailer",
       .installed = false,
       .members = goodFiles,
       .damage = Case::trailer,
       .out = block("good", "1"),
       .fatal = "Could not install package\nError: gzip FILE: checksum mismatch\n"},
      {.what = "no pkg.info",
       .installed = true,
       .members = goodFiles,
       .record = "",
       .fatal = "Could not read package\nError: pkg.info not found in archive\n"},
      {.what = "a file name that cannot be listed, and no pkg.info",
       .installed = false,
       .members = badFiles,
       .record = "",
       .fatal = "Could not read package\nError: pkg.info not found in archive\n"},
      {.what = "a record that cannot be read",
       .installed = true,
       .members = goodFiles,
       .record = "name good\n",
       .fatal = "Could not read package\nError: invalid pkg.info format at line 0\n"},
      {.what = "the file cut short before the record",
       .installed = true,
       .members = bigFiles,
       .damage = Case::cut,
       .fatal = "Could not read package\nError: gzip FILE: unexpected end of file\n"},
  };
  for (const bool fromPipe : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (fromPipe ? ", from a pipe" : ", from a file"));
      std::filesystem::remove_all(root());
      makeDirs(root());
      if (c.installed) installGood();
      TarBuilder t;
      for (const auto& m : c.members) t.add(m);
      if (!c.record.empty()) t.file("pkg.info", c.record);
      std::string bytes = gzip(t.tar());
      if (c.damage == Case::trailer) bytes[bytes.size() - 8] ^= 1;  // the CRC's first byte
      if (c.damage == Case::cut) bytes.resize(bytes.size() / 2);
      writeFile(file, bytes);
      auto r = fromPipe ? installFromPipe({"-y"}) : kuv({"install", "-y", file});
      const std::string given = fromPipe ? "/dev/fd/3" : file;
      if (c.fatal.empty()) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(readFile(root("tool")), "good");
        EXPECT_EQ(readFile(entry("good") + "/files"), "tool\n");
      } else {
        expectRefused(r, c.out, naming(c.fatal, given), c.installed);
      }
    }
  }
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A pipe is read once. With a question, what finding the record took is
// kept for the install, within a bound; with -y there is one pass only,
// whatever the layout.
TEST_F(PackageIdentityTest, PackagesFromAPipe) {
  struct Case {
    const char* what;
    size_t before;  // bytes of incompressible data ahead of pkg.info
    bool asked;
    bool ok;
  };
  const Case cases[] = {
      {"pkg.info first", 0, true, true},
      {"pkg.info after a MiB", size_t{1} << 20, true, true},
      {"pkg.info after 9 MiB", size_t{9} << 20, true, false},
      {"pkg.info after 9 MiB, with -y", size_t{9} << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root());
    makeDirs(root());
    TarBuilder t;
    if (c.before == 0) t.file("pkg.info", infoText("good", "1"));
    t.file("files/big", randomBytes(c.before)).file("files/tool", "good", 0755);
    if (c.before > 0) t.file("pkg.info", infoText("good", "1"));
    writeFile(file, gzip(t.tar()));
    auto r = c.asked ? installFromPipe({}, "y\n") : installFromPipe({"-y"});
    const std::string asked = c.asked ? installQuestion : "";
    if (c.ok) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, block("good", "1") + asked + "Package (good) was successfully installed!\n");
      EXPECT_EQ(readFile(root("tool")), "good");
      EXPECT_EQ(readFile(root("big")).size(), c.before);
    } else {
      expectRefused(r, "",
                    "Could not read package\nError: read /dev/fd/3: a package from a pipe can be "
                    "read twice only within its first 8 MiB (install it with -y, which reads it "
                    "once, or from a file)\n",
                    false);
    }
  }
}

// A failure before a record that lies past what a pipe can be read again
// within cannot show the record: it is told as the install's failure.
TEST_F(PackageIdentityTest, FailureBeforeARecordPastTheBoundOfAPipe) {
  makeDirs(root());
  TarBuilder t;
  t.file("files/big", randomBytes(size_t{9} << 20)).file("files/a\nb", "x");
  t.file("pkg.info", infoText("good", "1"));
  writeFile(file, gzip(t.tar()));
  expectRefused(installFromPipe({"-y"}), "",
                "Could not install package\nError: invalid file name in package: \"a\nb\" holds "
                "a line feed or ends with a carriage return\n",
                false);
}

}  // namespace
}  // namespace kuvtest
