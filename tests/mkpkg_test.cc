// The package builder kuv-mkpkg, end to end: the archive it writes, byte
// for byte the same for the same tree, what it refuses, and kuv installing
// what it built.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

#include "testutil.h"
#include "tools_common.h"

namespace kuvtest {
namespace {

const std::string mkpkg = sourceDir + "/scripts/kuv-mkpkg";

RunResult runMkpkg(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  std::vector<std::string> all = {"sh", opts.unprivileged ? reachableByOthers(mkpkg) : mkpkg};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(all, opts);
}

// Directory modes are stored too: make them independent of the umask.
void chmodDirs(const std::string& st) {
  for (const char* d : {"", "/a", "/a-b", "/usr", "/usr/bin", "/usr/share", "/usr/share/hello"})
    ::chmod((st + d).c_str(), 0755);
}

// A staging tree of a small package: directories that sort around each
// other ("a/" before "a-b/" within their parent), an executable, a
// set-group-ID file and a pair of hard links.
void makeStaging(const std::string& st) {
  makeDirs(st + "/usr/bin");
  makeDirs(st + "/usr/share/hello");
  makeDirs(st + "/a");
  makeDirs(st + "/a-b");
  writeFile(st + "/usr/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  writeFile(st + "/usr/bin/sg", "x", 02755);
  writeFile(st + "/usr/share/hello/README", "Says hello.\n");
  writeFile(st + "/a/z", "z");
  ASSERT_EQ(
      ::link((st + "/usr/share/hello/README").c_str(), (st + "/usr/share/hello/COPY").c_str()), 0);
  chmodDirs(st);
}

const std::vector<std::string> stagingMembers = {
    "pkg.info",
    "files/",
    "files/a/",
    "files/a/z",
    "files/a-b/",
    "files/usr/",
    "files/usr/bin/",
    "files/usr/bin/hello",
    "files/usr/bin/sg",
    "files/usr/share/",
    "files/usr/share/hello/",
    "files/usr/share/hello/COPY",
    "files/usr/share/hello/README",
};

struct ListedMember {
  std::string mode, owner, date, time, name;
};

// `tar -tv` of a package, one entry per member, in archive order.
std::vector<ListedMember> listPackage(const std::string& pkg) {
  auto r = runProgram(
      {"env", "TZ=UTC", "LC_ALL=C", "tar", "--numeric-owner", "--full-time", "-tzvf", pkg}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<ListedMember> out;
  for (const auto& line : lines(r.out)) {
    std::stringstream in(line);
    ListedMember m;
    std::string size;
    in >> m.mode >> m.owner >> size >> m.date >> m.time;
    in.get();  // the blank before the name
    std::getline(in, m.name);
    out.push_back(m);
  }
  return out;
}

class MkpkgTest : public ::testing::Test {
 protected:
  void SetUp() override { makeStaging(st); }
  RunResult build(const std::string& out) {
    return runMkpkg({"-n", "hello", "-v", "1.0", "-d", "Says hello", "-t", "bin", st, out});
  }
  TempDir dir;
  std::string st = dir / "st";
};

TEST_F(MkpkgTest, WritesPkgInfoFirstThenTheSortedTree) {
  auto r = build(dir / "hello.tar.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  auto members = listPackage(dir / "hello.tar.gz");
  std::vector<std::string> names;
  for (const auto& m : members) {
    names.push_back(m.name);
    EXPECT_EQ(m.owner, "0/0") << m.name;
    EXPECT_EQ(m.date + " " + m.time, "1970-01-01 00:00:00") << m.name;
    // Regular files and directories only: the hard link is a plain copy.
    EXPECT_TRUE(m.mode[0] == '-' || m.mode[0] == 'd') << m.name << " " << m.mode;
  }
  EXPECT_EQ(names, stagingMembers);
  EXPECT_EQ(members[7].mode, "-rwxr-xr-x");
  EXPECT_EQ(members[8].mode, "-rwxr-sr-x");

  auto info = runProgram({"tar", "-xzOf", dir / "hello.tar.gz", "pkg.info"}, {});
  EXPECT_EQ(info.out, "name: hello\ndescription: Says hello\nversion: 1.0\ntype: bin\n");
  auto copy = runProgram({"tar", "-xzOf", dir / "hello.tar.gz", "files/usr/share/hello/COPY"}, {});
  EXPECT_EQ(copy.out, "Says hello.\n");
}

TEST_F(MkpkgTest, SameInputGivesTheSameBytes) {
  ASSERT_EQ(build(dir / "one.tar.gz").status, 0);
  // The same tree made in another order, with other times and another
  // umask, must not change a byte.
  std::string other = dir / "other";
  makeDirs(other + "/a-b");
  makeDirs(other + "/usr/share/hello");
  writeFile(other + "/usr/share/hello/README", "Says hello.\n");
  writeFile(other + "/usr/share/hello/COPY", "Says hello.\n");
  makeDirs(other + "/usr/bin");
  writeFile(other + "/usr/bin/sg", "x", 02755);
  writeFile(other + "/usr/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  makeDirs(other + "/a");
  writeFile(other + "/a/z", "z");
  chmodDirs(other);
  auto r = runMkpkg(
      {"-n", "hello", "-v", "1.0", "-d", "Says hello", "-t", "bin", other, dir / "two.tar.gz"},
      {.umask = 077});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string one = readFile(dir / "one.tar.gz"), two = readFile(dir / "two.tar.gz");
  EXPECT_TRUE(one == two) << "the two builds differ";
  // gzip -n: no file name (flag bit 3) and a zero time in the header.
  ASSERT_GT(one.size(), 10u);
  EXPECT_EQ(one[3] & 0x08, 0);
  EXPECT_EQ(one.substr(4, 4), std::string(4, '\0'));
  // The output gets the mode the caller's umask gives a new file.
  EXPECT_EQ(modeOf(dir / "one.tar.gz"), 0644u);
  EXPECT_EQ(modeOf(dir / "two.tar.gz"), 0600u);
}

TEST_F(MkpkgTest, ReadsTheFieldsFromAPkgInfoFile) {
  writeFile(dir / "pkg.info",
            "  name :  hello  \n\n \t \ndescription: Says: hello\nversion: 0.9\nhomepage: x\n");
  auto r = runMkpkg({"-i", dir / "pkg.info", "-v", "1.0", st, dir / "p.tar.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An unknown key is left out, with a word on standard error.
  EXPECT_NE(r.err.find("line 6: key \"homepage\""), std::string::npos) << r.err;
  auto info = runProgram({"tar", "-xzOf", dir / "p.tar.gz", "pkg.info"}, {});
  EXPECT_EQ(info.out, "name: hello\ndescription: Says: hello\nversion: 1.0\ntype: \n");
}

TEST_F(MkpkgTest, UsageErrors) {
  writeFile(dir / "noversion.info", "name: hello\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "expected STAGING and OUTPUT, got 0 operand(s)"},
      {{"-n", "x", "-v", "1", "only-one"}, "expected STAGING and OUTPUT, got 1 operand(s)"},
      {{"-x", "a", "b"}, "unknown option -x"},
      {{"-n"}, "option -n needs a value"},
      {{"-v", "1", st, dir / "p.tgz"}, "no package name given (-n NAME)"},
      {{"-n", "", "-v", "1", st, dir / "p.tgz"}, "no package name given (-n NAME)"},
      {{"-n", "hello", st, dir / "p.tgz"}, "no version given (-v VERSION)"},
      {{"-i", dir / "noversion.info", st, dir / "p.tgz"}, "no version given (-v VERSION)"},
  };
  for (const auto& [args, message] : cases) {
    auto r = runMkpkg(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("kuv-mkpkg: " + message + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kuv-mkpkg -h"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(dir / "p.tgz"));
  auto help = runMkpkg({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kuv-mkpkg -n NAME -v VERSION", 0), 0u) << help.out;
}

struct Refusal {
  std::string what;
  std::function<bool(const std::string& st, const std::string& dir)> setUp;  // false: skip
  std::vector<std::string> args;  // before STAGING and OUTPUT
  std::string message;
};

bool makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MkpkgTest, RefusesWhatKuvCannotInstallAndWritesNothing) {
  auto none = [](const std::string&, const std::string&) { return true; };
  const std::vector<std::string> ok = {"-n", "hello", "-v", "1.0"};
  auto with = [&](std::vector<std::string> more) {
    auto a = ok;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<Refusal> cases = {
      {"symbolic link",
       [](auto& s, auto&) { return ::symlink("hello", (s + "/usr/bin/hi").c_str()) == 0; }, ok,
       "/usr/bin/hi: a symbolic link; kuv installs only regular files and directories"},
      {"FIFO", [](auto& s, auto&) { return ::mkfifo((s + "/a/fifo").c_str(), 0644) == 0; }, ok,
       "/a/fifo: a FIFO; kuv installs only regular files and directories"},
      {"socket", [](auto& s, auto&) { return makeSocket(s + "/a/sock"); }, ok,
       "/a/sock: a socket; kuv installs only regular files and directories"},
      {"device",
       [](auto& s, auto&) {
         return ::mknod((s + "/a/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
       },
       ok, "/a/null: a device; kuv installs only regular files and directories"},
      {"line feed in a name",
       [](auto& s, auto&) { return ::mkdir((s + "/a/x\ny").c_str(), 0755) == 0; }, ok,
       "holds a line feed, which kuv cannot record"},
      {"file name ending in CR",
       [](auto& s, auto&) {
         writeFile(s + "/a/x\r", "");
         return true;
       },
       ok, "/a/x\\r: name ends with a carriage return"},
      {"kuv's own database",
       [](auto& s, auto&) {
         makeDirs(s + "/var/lib/kuv/installed/evil");
         return true;
       },
       ok, "/var/lib/kuv: would write into kuv's own database"},
      {"name .", none, {"-n", ".", "-v", "1"}, "name \".\" is not a single path element"},
      {"name ..", none, {"-n", "..", "-v", "1"}, "name \"..\" is not a single path element"},
      {"name with /", none, {"-n", "a/b", "-v", "1"}, "name \"a/b\" is not a single path element"},
      {"name like a flag", none, {"-n", "-y", "-v", "1"}, "begins with \"-\""},
      {"line feed in a value", none, with({"-d", "two\nlines"}), "description holds a line feed"},
      {"carriage return in a value", none, with({"-t", "bin\r"}), "type holds a carriage return"},
      {"leading blank",
       none,
       {"-n", " hello", "-v", "1"},
       "name \" hello\" begins or ends with a blank"},
      {"trailing blank", none, with({"-d", "Says hello "}),
       "description \"Says hello \" begins or ends with a blank"},
      {"pkg.info line without colon",
       [](auto&, auto& d) {
         writeFile(d + "/bad.info", "name: hello\n\nversion 1.0\n");
         return true;
       },
       {"-i", dir / "bad.info"},
       "line 3 has no colon (kuv would refuse it: invalid pkg.info format at line 2)"},
      {"pkg.info with DOS line ends",
       [](auto&, auto& d) {
         writeFile(d + "/dos.info", "name: hello\r\nversion: 1.0\r\n");
         return true;
       },
       {"-i", dir / "dos.info"},
       "name holds a carriage return"},
  };
  for (const auto& c : cases) {
    TempDir local;
    std::string s = local / "st", out = local / "out";
    makeStaging(s);
    makeDirs(out);
    if (!c.setUp(s, dir.path())) {
      // Only root may make a device node, and not in every container.
      if (c.what == "device" && (errno == EPERM || errno == EACCES)) continue;
      ADD_FAILURE() << c.what << ": set-up failed: " << std::strerror(errno);
      continue;
    }
    auto args = c.args;
    args.push_back(s);
    args.push_back(out + "/p.tar.gz");
    auto r = runMkpkg(args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err.rfind("kuv-mkpkg: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // A carriage return would hide what comes before it on a terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.what;
    EXPECT_EQ(listTree(out), std::vector<std::string>{}) << c.what;
  }
}

// Interrupted, kuv-mkpkg cleans up and dies of the signal, as kuv does, so
// that a shell loop around it stops too. The signal comes while tar runs.
TEST_F(MkpkgTest, InterruptedItLeavesNothingAndDiesOfTheSignal) {
  auto realTar = runProgram({"sh", "-c", "command -v tar"}, {});
  ASSERT_EQ(realTar.status, 0);
  realTar.out.pop_back();
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    TempDir bin, out;
    writeFile(bin / "tar",
              "#!/bin/sh\ncase $1 in --create) kill -" + std::string(sig) +
                  " $PPID ;; esac\nexec '" + realTar.out + "' \"$@\"\n",
              0755);
    auto r = runProgram({"sh", "-c", "PATH=\"$1:$PATH\" exec sh \"$2\" -n p -v 1 \"$3\" \"$4\"",
                         "sh", bin.path(), mkpkg, st, out / "p.tar.gz"},
                        {});
    const int number = std::string(sig) == "INT" ? 2 : std::string(sig) == "TERM" ? 15 : 1;
    EXPECT_EQ(r.status, 128 + number) << r.err;
    EXPECT_EQ(listTree(out.path()), std::vector<std::string>{});
  }
}

TEST_F(MkpkgTest, RefusesBadStagingAndOutputPaths) {
  writeFile(dir / "plain", "");
  makeDirs(dir / "outdir");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{dir / "missing", dir / "p.tgz"}, "/missing: No such file or directory"},
      {{dir / "plain", dir / "p.tgz"}, "/plain: not a directory"},
      {{st, st + "/usr/p.tgz"}, "lies inside the staging directory"},
      {{st, dir / "outdir"}, "/outdir: is a directory"},
      {{st, dir / "nodir/p.tgz"}, "/nodir: no such directory"},
  };
  for (const auto& [operands, message] : cases) {
    auto args = std::vector<std::string>{"-n", "hello", "-v", "1"};
    args.insert(args.end(), operands.begin(), operands.end());
    auto r = runMkpkg(args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(dir / "p.tgz"));
  EXPECT_FALSE(exists(st + "/usr/p.tgz"));
  EXPECT_EQ(listTree(dir / "outdir"), std::vector<std::string>{});
}

// A file that tar cannot read fails the build: neither OUTPUT nor a
// temporary file beside it stays, and an OUTPUT that existed is kept.
TEST_F(MkpkgTest, FailedArchiveLeavesNoOutput) {
  writeFile(st + "/usr/share/hello/secret", "s", 0000);
  makeDirs(dir / "out");
  ::chmod((dir / "out").c_str(), 0777);
  writeFile(dir / "out/old.tar.gz", "old", 0666);
  for (const std::string name : {"new.tar.gz", "old.tar.gz"}) {
    auto r =
        runMkpkg({"-n", "hello", "-v", "1", st, dir / ("out/" + name)}, {.unprivileged = true});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("could not archive " + st), std::string::npos) << r.err;
  }
  EXPECT_EQ(listTree(dir / "out"), std::vector<std::string>{"old.tar.gz"});
  EXPECT_EQ(readFile(dir / "out/old.tar.gz"), "old");
}

// What kuv-mkpkg builds, kuv installs and removes again, a name too long
// for a plain tar header included.
TEST_F(MkpkgTest, KuvInstallsAndRemovesTheBuiltPackage) {
  const std::string longName = "a/" + std::string(120, 'l');
  writeFile(st + "/" + longName, "long");
  ASSERT_EQ(build(dir / "hello.tar.gz").status, 0);
  TempDir root;
  makeDirs(root / "kuv-root");
  auto r = runKuv({"install", "-y", dir / "hello.tar.gz"}, {.cwd = root.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out::shown("hello", "1.0", "Says hello") + out::installed("hello"));
  const std::string kr = root / "kuv-root";
  EXPECT_EQ(readFile(kr + "/usr/bin/hello"), "#!/bin/sh\necho hello\n");
  EXPECT_EQ(modeOf(kr + "/usr/bin/hello"), 0755u);
  EXPECT_EQ(modeOf(kr + "/usr/bin/sg"), 02755u);
  EXPECT_EQ(readFile(kr + "/usr/share/hello/COPY"), "Says hello.\n");
  EXPECT_EQ(readFile(kr + "/" + longName), "long");
  EXPECT_EQ(readFile(kr + "/var/lib/kuv/installed/hello/files"),
            "usr/share/hello/README\nusr/share/hello/COPY\nusr/share/hello/\nusr/share/\n"
            "usr/bin/sg\nusr/bin/hello\nusr/bin/\nusr/\na/z\n" +
                longName + "\na/\na-b/\n");

  auto rm = runKuv({"remove", "-y", "hello"}, {.cwd = root.path()});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_NE(rm.out.find(out::removed("hello")), std::string::npos) << rm.out;
  for (const char* gone : {"usr", "a", "a-b", "var/lib/kuv/installed/hello"})
    EXPECT_FALSE(exists(kr + "/" + gone)) << gone;
}

}  // namespace
}  // namespace kuvtest
