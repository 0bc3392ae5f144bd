// Packages that must not get in, or must not get in that way: members over
// kuv's own state, names no command can name again, a file over a link to
// a directory; and what a replaced file leaves behind elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

class InstallRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(root("var/lib/kuv/installed"));
    makeDirs(root("etc"));
    writeFile(root("etc/conf"), "keep");
  }
  std::string root(const std::string& rel = "") const {
    return rel.empty() ? dir / "kuv-root" : dir / ("kuv-root/" + rel);
  }
  RunResult install(const std::string& info, const std::vector<Member>& members) {
    std::string file = dir / "p.tar.gz";
    writePackage(file, info, members);
    return runKuv({"install", "-y", file}, {.cwd = dir.path()});
  }
  // The install fails with `message` and leaves the root as it was.
  void expectRefused(const std::string& what, const std::string& info,
                     const std::vector<Member>& members, const std::string& message) {
    SCOPED_TRACE(what);
    auto before = listRoot(root());
    auto r = install(info, members);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fatalMessage(r.err), "Could not install package\nError: " + message + "\n");
    EXPECT_EQ(listRoot(root()), before);
    EXPECT_EQ(readFile(root("etc/conf")), "keep");
  }

  TempDir dir;
};

// A tree staged before the refused member, so that the refusal must undo it.
const std::vector<Member> stagedFirst = {
    {.name = "files/etc/conf", .data = "new"},
    {.name = "files/opt/", .type = '5'},
    {.name = "files/opt/tool", .data = "tool"},
};

std::vector<Member> after(std::vector<Member> members) {
  members.insert(members.begin(), stagedFirst.begin(), stagedFirst.end());
  return members;
}

TEST_F(InstallRefusalTest, MembersInKuvsOwnStateAreRefused) {
  makeEntry(root(), "other", infoText("other", "1"), "opt/other\n");
  writeFile(root("var/lib/kuv/lock"), "");
  const std::string why = "\" lies in kuv's own state directory var/lib/kuv";
  struct Case {
    std::string member;
    char type;
    std::string shown;
  } cases[] = {
      {"files/var/lib/kuv/lock", '0', "var/lib/kuv/lock"},
      {"files/var/lib/kuv/pending/1", '0', "var/lib/kuv/pending/1"},
      {"files/var/lib/kuv/installed/other/files", '0', "var/lib/kuv/installed/other/files"},
      {"files/var/lib/kuv/", '5', "var/lib/kuv/"},
      {"files/var/lib/kuv", '0', "var/lib/kuv"},
      {"files/var/lib/kuv/new/", '5', "var/lib/kuv/new/"},
      {"files/var/../var/lib/./kuv/lock", '0', "var/../var/lib/./kuv/lock"},
  };
  for (const auto& c : cases) {
    expectRefused(c.member, infoText("evil", "1"),
                  after({{.name = c.member, .type = c.type, .data = ""}}),
                  "invalid file name in package: \"" + c.shown + why);
  }
  EXPECT_EQ(readFile(root("var/lib/kuv/installed/other/files")), "opt/other\n");
  // Its neighbours are no state of kuv's.
  auto r = install(infoText("fine", "1"), {{.name = "files/var/", .type = '5'},
                                           {.name = "files/var/lib/", .type = '5'},
                                           {.name = "files/var/lib/kuvx", .data = "x"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("var/lib/kuvx")), "x");
}

// A relocated /var (a link anywhere on the way to var/lib/kuv) gives kuv's
// state another spelling: a member that spells it so is refused all the
// same, found by where it lands, not by its text.
TEST_F(InstallRefusalTest, StateReachedByAnotherSpellingIsRefused) {
  const std::string why = "\" lies in kuv's own state directory var/lib/kuv";
  struct Case {
    std::string link, target, real;  // the link and what it points to; the state's real place
    std::string member;
    char type;
  } cases[] = {
      {"var", "data/var", "data/var/lib/kuv", "files/data/var/lib/kuv/pending/99999", '0'},
      {"var", "data/var", "data/var/lib/kuv", "files/data/var/lib/kuv/installed/evil/", '5'},
      {"var", "data/var", "data/var/lib/kuv", "files/data/./var/lib/kuv/lock", '0'},
      {"var/lib", "../srv/lib", "srv/lib/kuv", "files/srv/lib/kuv/installed/other/files", '0'},
      {"var/lib/kuv", "../../state", "state", "files/state/pending/1", '0'},
      {"var/lib/kuv", "../../state", "state", "files/state/pending/x/", '5'},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root());
    makeDirs(root(c.real + "/installed"));
    makeDirs(root(c.real + "/pending"));
    writeFile(root(c.real + "/lock"), "");
    auto slash = c.link.find_last_of('/');
    if (slash != std::string::npos) makeDirs(root(c.link.substr(0, slash)));
    ASSERT_EQ(::symlink(c.target.c_str(), root(c.link).c_str()), 0);
    makeEntry(root(), "other", infoText("other", "1"), "opt/other\n");
    makeDirs(root("etc"));
    writeFile(root("etc/conf"), "keep");
    std::string shown = c.member.substr(6);
    expectRefused(c.member, infoText("evil", "1"),
                  after({{.name = c.member, .type = c.type, .data = ""}}),
                  "invalid file name in package: \"" + shown + why);
    EXPECT_EQ(readFile(root("var/lib/kuv/installed/other/files")), "opt/other\n");
  }
}

// Each part of kuv's state may live elsewhere, reached by a link (a
// database moved to another disk): a member that spells the real place is
// refused all the same, the part itself as much as what lies in it.
TEST_F(InstallRefusalTest, EachPartOfTheStateRelocatedByALinkIsRefused) {
  const std::string why = "\" lies in kuv's own state directory var/lib/kuv";
  struct Case {
    std::string part, real;  // the part, a link to `real`
    std::string member;
    char type;
  } cases[] = {
      {"pending", "data/kuv-pending", "files/data/kuv-pending/4242", '0'},
      {"pending", "data/kuv-pending", "files/data/kuv-pending/4242.entry/", '5'},
      {"pending", "data/kuv-pending", "files/data/kuv-pending/", '5'},
      {"pending", "data/kuv-pending", "files/data/kuv-pending", '0'},
      {"installed", "data/db", "files/data/db/other/files", '0'},
      {"installed", "data/db", "files/data//db/evil/", '5'},
      {"installed", "data/db", "files/data/db", '0'},
      {"installed", "data/db", "files/data/db/", '5'},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root());
    makeDirs(root("var/lib/kuv"));
    makeDirs(root(c.real));
    ASSERT_EQ(::symlink(("../../../" + c.real).c_str(), root("var/lib/kuv/" + c.part).c_str()), 0);
    makeEntry(root(), "other", infoText("other", "1"), "opt/other\n");
    makeDirs(root("etc"));
    writeFile(root("etc/conf"), "keep");
    expectRefused(c.member, infoText("evil", "1"),
                  after({{.name = c.member, .type = c.type, .data = ""}}),
                  "invalid file name in package: \"" + c.member.substr(6) + why);
    EXPECT_EQ(readFile(root("var/lib/kuv/installed/other/files")), "opt/other\n");
  }
}

// The first member in archive order that fails names the failure, as an
// install member by member would meet it: one below a directory where a
// file stands, or a file where a directory stands, though what fails is
// found out only once the whole package is read; unless the installed
// version's removal makes way for it, and the later member's is first.
TEST_F(InstallRefusalTest, FirstFailureInArchiveOrderIsReported) {
  makeDirs(root("opt/d"));
  writeFile(root("opt/d/mine"), "mine");
  writeFile(root("opt/x"), "x");
  const Member link = {.name = "files/opt/link", .type = '2', .linkName = "x"};
  const std::string unknown = "ExtractTarGz: uknown type: 50 in kuv-root/opt/link";
  expectRefused(
      "below a file", infoText("p", "1"),
      after({{.name = "files/opt/x/", .type = '5'}, {.name = "files/opt/x/f", .data = "f"}, link}),
      "open kuv-root/opt/x/f: Not a directory");
  expectRefused("a file over a directory", infoText("p", "1"),
                after({{.name = "files/opt/d", .data = "d"}, link}),
                "open kuv-root/opt/d: Is a directory");
  makeEntry(root(), "p", infoText("p", "1"), "opt/x\n");
  expectRefused(
      "made way for", infoText("p", "2"),
      after({{.name = "files/opt/x/", .type = '5'}, {.name = "files/opt/x/f", .data = "f"}, link}),
      unknown);
}

// A regular file named as a directory: staged as a file, the members
// inside it would fail later, each with its own error; GNU tar and bsdtar
// take it for a directory. Refused where it is met, named.
TEST_F(InstallRefusalTest, RegularFileNamedAsADirectoryIsRefused) {
  for (const std::string name : {"files/opt/", "files/srv/", "files/a//"}) {
    const std::string rel = name.substr(6);
    expectRefused(name, infoText("slash", "1"),
                  after({{.name = name, .type = '0'}, {.name = name + "x", .data = "x"}}),
                  "invalid file name in package: \"" + rel +
                      "\" ends with \"/\", but the member is a regular file");
  }
}

TEST_F(InstallRefusalTest, RecordNameBeginningWithADashIsRefused) {
  for (const std::string name : {"-y", "-", "--all"}) {
    expectRefused(
        name, infoText(name, "1"), stagedFirst,
        "invalid package name \"" + name + "\" in pkg.info: it must not begin with \"-\"");
  }
  // Asked about like any record, then refused before anything changes.
  std::string file = dir / "dash.tar.gz";
  writePackage(file, infoText("-y", "1"), stagedFirst);
  auto r = runKuv({"install", file}, {.in = Stdin::fromPipe("y\n"), .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Do you wish to install this package? [y\\N] "), std::string::npos);
  EXPECT_EQ(readFile(root("etc/conf")), "keep");
  EXPECT_EQ(install(infoText("a-b", "1"), {}).status, 0);  // a dash further in is fine
}

TEST_F(InstallRefusalTest, FileNeverReplacesALinkToADirectory) {
  makeDirs(root("usr/lib"));
  writeFile(root("usr/lib/libc"), "libc");
  ASSERT_EQ(::symlink("usr/lib", root("lib").c_str()), 0);
  expectRefused("link to a directory", infoText("evil", "1"),
                after({{.name = "files/lib", .data = "flat"}}),
                "open kuv-root/lib: Is a directory");
  EXPECT_EQ(std::filesystem::read_symlink(root("lib")), "usr/lib");
  EXPECT_EQ(readFile(root("lib/libc")), "libc");
  // Through the link a file inside the directory is installed as usual.
  auto r = install(infoText("ok", "1"), {{.name = "files/lib/libm", .data = "libm"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("usr/lib/libm")), "libm");
}

// A hard link elsewhere to a replaced set-ID program must not keep a
// privileged copy of the old version.
TEST_F(InstallRefusalTest, ReplacedFileLosesItsSetIdBits) {
  makeDirs(root("usr/bin"));
  makeDirs(root("home"));
  struct Case {
    const char* name;
    mode_t mode;
    mode_t left;
  } cases[] = {
      {"suid", 04755, 0755},
      {"sgid", 02755, 0755},
      {"both", 06750, 0750},
      {"plain", 0700, 0700},
  };
  std::vector<Member> members;
  for (const auto& c : cases) {
    std::string path = root(std::string("usr/bin/") + c.name);
    writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::link(path.c_str(), root(std::string("home/") + c.name).c_str()), 0);
    members.push_back(
        {.name = std::string("files/usr/bin/") + c.name, .mode = 0755, .data = "new"});
  }
  auto r = install(infoText("tools", "2"), members);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFile(root(std::string("usr/bin/") + c.name)), "new");
    EXPECT_EQ(readFile(root(std::string("home/") + c.name)), "old");
    EXPECT_EQ(modeOf(root(std::string("home/") + c.name)), c.left);
  }
}

}  // namespace
}  // namespace kuvtest
