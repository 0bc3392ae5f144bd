// kuv-mkpkg and the paths it is given: the tree it checks is the tree it
// packs, whatever the names, links, TMPDIR or a change during the run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

const std::string mkpkgScript = std::string(KUV_SOURCE_DIR) + "/scripts/kuv-mkpkg";

// kuv-mkpkg -n p -v 1 STAGING OUTPUT, with `env` settings before it.
RunResult pack(const std::string& staging, const std::string& output,
               const std::vector<std::string>& env = {},
               const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"env"};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {"sh", mkpkgScript, "-n", "p", "-v", "1"});
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {staging, output});
  return runProgram(args, {});
}

// The members of a package, "TYPE NAME" a line, in archive order.
std::vector<std::string> members(const std::string& pkg) {
  auto r = runProgram({"env", "LC_ALL=C", "tar", "-tzvf", pkg}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    out.push_back(line.substr(0, 1) + " " + line.substr(line.rfind(' ') + 1));
  }
  return out;
}

const std::vector<std::string> cleanMembers = {"- pkg.info", "d files/", "- files/clean"};

// A staging tree with one file whose name ends in a line feed, beside it
// a tree with the same name less the line feed that holds what kuv
// refuses, and a plain staging tree.
class MkpkgPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(clean);
    ::chmod(clean.c_str(), 0755);
    writeFile(clean + "/clean", "c");
    makeDirs(lookalike);
    ::chmod(lookalike.c_str(), 0755);
    EXPECT_EQ(::symlink("/etc/passwd", (lookalike + "/evil").c_str()), 0);
    makeDirs(plain);
    ::chmod(plain.c_str(), 0755);
    writeFile(plain + "/clean", "c");
    makeDirs(out);
  }
  TempDir dir;
  std::string clean = dir / "st\n", lookalike = dir / "st", out = dir / "out";
  std::string plain = dir / "plain";  // a staging tree without surprises
};

// Operands holding a line feed are refused: no path kuv-mkpkg derives from
// them could be trusted to name the same file.
TEST_F(MkpkgPathsTest, RefusesOperandsHoldingALineFeed) {
  makeDirs(dir / "out\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {clean + "/.", out + "/p.tgz"},
      {clean, out + "/p.tgz"},
      {lookalike, dir / "out\n/p.tgz"},
  };
  for (const auto& [staging, output] : cases) {
    auto r = pack(staging, output);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(staging) << r.err;
    EXPECT_NE(r.err.find("holds a line feed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(listTree(out), std::vector<std::string>{});
  EXPECT_EQ(listTree(dir / "out\n"), std::vector<std::string>{});
}

// A staging operand that is a symbolic link to a directory packs that
// directory, even where its resolved name ends in a line feed.
TEST_F(MkpkgPathsTest, FollowsALinkGivenAsStaging) {
  ASSERT_EQ(::symlink(clean.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("link", (dir / "link2").c_str()), 0);
  for (const std::string name : {"link", "link2"}) {
    auto r = pack(dir / name, out + "/" + name + ".tgz");
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(members(out + "/" + name + ".tgz"), cleanMembers) << name;
  }
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"link.tgz", "link2.tgz"}));
}

// An output below the staging tree is refused also when spelt through
// a link or "..", and whatever TMPDIR says nothing of kuv-mkpkg's own
// temporary files goes into the package.
TEST_F(MkpkgPathsTest, OwnFilesStayOutsideTheStagingTree) {
  makeDirs(lookalike + "/tmp");
  ::chmod((lookalike + "/tmp").c_str(), 0777);
  ASSERT_EQ(::unlink((lookalike + "/evil").c_str()), 0);
  writeFile(lookalike + "/clean", "c");
  ASSERT_EQ(::symlink(lookalike.c_str(), (dir / "in").c_str()), 0);
  for (const std::string& output : {dir / "in/p.tgz", out + "/../st/tmp/p.tgz"}) {
    auto r = pack(lookalike, output);
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_NE(r.err.find("lies inside the staging directory"), std::string::npos) << r.err;
  }
  auto r = pack(lookalike, out + "/p.tgz", {"TMPDIR=" + lookalike + "/tmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(members(out + "/p.tgz"),
            (std::vector<std::string>{"- pkg.info", "d files/", "- files/clean", "d files/tmp/"}));
  EXPECT_EQ(listTree(lookalike + "/tmp"), std::vector<std::string>{});
  EXPECT_EQ(listTree(out), std::vector<std::string>{"p.tgz"});
}

// The -i input is never the output, however it is spelt.
TEST_F(MkpkgPathsTest, RefusesToOverwriteItsInfoFile) {
  const std::string info = "name: p\nversion: 1\n";
  writeFile(out + "/p.info", info);
  ASSERT_EQ(::symlink("p.info", (out + "/alias").c_str()), 0);
  for (const std::string& output :
       {out + "/p.info", out + "/./p.info", dir / "out/../out/p.info"}) {
    auto r = pack(plain, output, {}, {"-i", out + "/alias"});
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_NE(r.err.find("is the -i input"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out + "/p.info"), info);
  }
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"alias", "p.info"}));
}

// A tree changed between the checks and the archive: a tar that first
// slips something kuv would refuse into it stands in for the other
// process. The finished archive is checked before it takes OUTPUT's name.
TEST_F(MkpkgPathsTest, ChecksTheFinishedArchive) {
  const std::string bin = dir / "bin";
  makeDirs(bin);
  const char* realTar = ::access("/usr/bin/tar", X_OK) == 0 ? "/usr/bin/tar" : "/bin/tar";
  writeFile(bin + "/tar",
            "#!/bin/sh\n"
            "case \" $* \" in *\" --create \"*) eval \"$SLIP\" ;; esac\n"
            "exec " +
                std::string(realTar) + " \"$@\"\n",
            0755);
  const char* path = std::getenv("PATH");
  const std::string p = "'" + plain + "'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ln -s /etc/passwd " + p + "/evil", "now holds what kuv cannot install"},
      {"touch " + p + "/'a\nb'", "now holds a name with a line feed"},
      {"touch " + p + "/\"a$(printf '\\r')\"", "now holds a name that ends with a carriage return"},
      {"mkdir -p " + p + "/var/lib/kuv && touch " + p + "/var/lib/kuv/x",
       "now holds var/lib/kuv, kuv's own database"},
  };
  for (const auto& [slip, message] : cases) {
    SCOPED_TRACE(slip);
    std::filesystem::remove_all(plain);
    makeDirs(plain);
    ::chmod(plain.c_str(), 0755);
    writeFile(plain + "/clean", "c");
    writeFile(out + "/p.tgz", "old");
    auto r = pack(plain, out + "/p.tgz",
                  {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "SLIP=" + slip});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("changed while it was archived and " + message), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(out + "/p.tgz"), "old");
    EXPECT_EQ(listTree(out), std::vector<std::string>{"p.tgz"});
  }
}

// An OUTPUT that is no regular file of its own is written through, never
// replaced: a link to a file keeps pointing at it, now holding the
// package, and a FIFO or a link to a descriptor (as /dev/stdout is) gets
// the bytes.
TEST_F(MkpkgPathsTest, WritesThroughAnOutputThatIsNoPlainFile) {
  writeFile(out + "/real.tgz", "old");
  ASSERT_EQ(::symlink("real.tgz", (out + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/1", (out + "/stdout").c_str()), 0);
  ASSERT_EQ(::mkfifo((out + "/fifo").c_str(), 0644), 0);

  auto r = pack(plain, out + "/link");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(out + "/link"));
  EXPECT_EQ(members(out + "/real.tgz"),
            (std::vector<std::string>{"- pkg.info", "d files/", "- files/clean"}));

  for (const std::string via : {"stdout", "fifo"}) {
    SCOPED_TRACE(via);
    const std::string got = dir / (via + ".tgz");
    const std::string script = via == "stdout" ? "sh \"$0\" -n p -v 1 \"$1\" \"$2/stdout\" >\"$3\""
                                               : "cat \"$2/fifo\" >\"$3\" & sh \"$0\" -n p -v 1 "
                                                 "\"$1\" \"$2/fifo\"; s=$?; wait; exit $s";
    auto w = runProgram({"sh", "-c", script, mkpkgScript, plain, out, got}, {});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(members(got), (std::vector<std::string>{"- pkg.info", "d files/", "- files/clean"}));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(out + "/stdout"));
  EXPECT_TRUE(std::filesystem::is_fifo(out + "/fifo"));
  EXPECT_EQ(listTree(out), (std::vector<std::string>{"fifo", "link", "real.tgz", "stdout"}));
}

}  // namespace
}  // namespace kuvtest
