// Installing package files end to end: what lands on disk, the database
// entry, the questions and messages, and that a failed install changes no
// target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

using Member = TarBuilder::Member;

// The archives are written below dir but outside the root, and kuv works on kuv-root, so a listing
// of the root shows what kuv did and not what the test prepared. The tests compare output, exit
// status and disk, since a message alone would not prove that a target changed or stayed.
class InstallTest : public KuvRootTest {
 protected:
  // Writes a package file (pkg.info first) and returns its path.
  std::string pkgFile(const std::string& file, const std::string& info,
                      const std::vector<Member>& members) {
    std::string path = dir / file;
    writePackage(path, info, members);
    return path;
  }
  // The archive's name carries the version, so two versions of a package can lie side by side:
  // hello-1.0.tar.gz and hello-2.0.tar.gz in the upgrade tests. A name holding a slash would
  // change the path, so such a case calls pkgFile() with a plain file name.
  std::string pkg(const std::string& name, const std::string& version,
                  const std::vector<Member>& members) {
    return pkgFile(name + "-" + version + ".tar.gz", infoText(name, version), members);
  }
  // The state directory is made by the first change and stays; a root that
  // has it shows what an install itself changes.
  void SetUp() override { makeDirs(root("var/lib/kuv")); }
};

// Directories come before what they hold, because a file whose parent neither exists nor was
// staged earlier fails (see "missing parent" below). The tests that compare file lists and
// "Removing:" lines depend on these exact six names.
const std::vector<Member> helloTree = {
    {.name = "files/usr/", .type = '5'},
    {.name = "files/usr/bin/", .type = '5'},
    {.name = "files/usr/bin/hello", .mode = 0755, .data = "#!/bin/sh\necho hello\n"},
    {.name = "files/usr/share/", .type = '5'},
    {.name = "files/usr/share/hello/", .type = '5'},
    {.name = "files/usr/share/hello/README", .data = "Says hello.\n"},
};

TEST_F(InstallTest, InstallsTreeAndWritesEntry) {
  auto file = pkg("hello", "1.0", helloTree);
  auto r = kuv({"install", "-y", file});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // With -y the record is followed directly by the result; a question printed in between would
  // fail this comparison.
  EXPECT_EQ(r.out, out::shown("hello", "1.0") + out::installed("hello"));
  EXPECT_EQ(readFile(root("usr/bin/hello")), "#!/bin/sh\necho hello\n");
  EXPECT_EQ(modeOf(root("usr/bin/hello")), 0755u);
  EXPECT_EQ(modeOf(root("usr/share/hello/README")), 0644u);
  // Descending byte order puts a directory after its contents: "usr/share/hello/" is a prefix of
  // "usr/share/hello/README", so the longer name comes first. Removal works down this list, so a
  // directory is reached after the files listed inside it.
  EXPECT_EQ(
      readFile(entry("hello") + "/files"),
      "usr/share/hello/README\nusr/share/hello/\nusr/share/\nusr/bin/hello\nusr/bin/\nusr/\n");
  EXPECT_EQ(readFile(entry("hello") + "/info"), infoText("hello", "1.0"));
  // An entry is exactly these two files: info holds the package's record byte for byte, files the
  // list that a later removal goes by.
  EXPECT_EQ(listTree(root("var/lib/kuv/installed")),
            (std::vector<std::string>{"hello/", "hello/files", "hello/info"}));
  // Nothing of the staging is left behind.
  EXPECT_EQ(listTree(root("var/lib/kuv/pending")), std::vector<std::string>{});
  // The whole of usr is listed, so a temporary file left beside a target would show up here.
  EXPECT_EQ(listTree(root("usr")),
            (std::vector<std::string>{"bin/", "bin/hello", "share/", "share/hello/",
                                      "share/hello/README"}));
}

TEST_F(InstallTest, FilesListIsRawNamesInDescendingByteOrder) {
  auto file = pkg("odd", "1",
                  {
                      {.name = "files/b", .data = "1"},
                      {.name = "files/a/", .type = '5'},
                      {.name = "files/a/x", .data = "2"},
                      {.name = "files/b", .data = "3"},         // twice: listed twice, last wins
                      {.name = "files/a/x", .data = "5"},       // the same in a new directory
                      {.name = "files/./c//", .type = '5'},     // not cleaned in the list
                      {.name = "files/", .type = '5'},          // skipped, not listed
                      {.name = "./files/d", .data = "no"},      // skipped
                      {.name = "files/\xc3\xa9", .data = "4"},  // bytes above 0x7f sort last
                      {.name = "other/e", .data = "no"},
                  });
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  // The bytes compare as unsigned: 0xc3, then "b" (0x62), "a" (0x61) and "." (0x2e). With signed
  // bytes the first name would move to the end. "a/x" precedes "a/" because the longer of two
  // names with the same beginning is the greater.
  EXPECT_EQ(readFile(entry("odd") + "/files"), "\xc3\xa9\nb\nb\na/x\na/x\na/\n./c//\n");
  EXPECT_EQ(readFile(root("b")), "3");
  EXPECT_EQ(readFile(root("a/x")), "5");
  // The list keeps the raw "./c//", while the directory lands at the cleaned path c.
  EXPECT_TRUE(exists(root("c")));
  EXPECT_FALSE(exists(root("d")));
  EXPECT_FALSE(exists(root("other")));
}

TEST_F(InstallTest, DotDotStaysBelowTheRoot) {
  // Without its "files/" the name is "../../x". A ".." at the top of the root has nothing to climb
  // to, so the file lands at kuv-root/x, while the entry keeps the name as the archive spelled it.
  auto file = pkg("esc", "1", {{.name = "files/../../x", .data = "x"}});
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("x")), "x");
  EXPECT_FALSE(exists(dir / "x"));
  EXPECT_EQ(readFile(entry("esc") + "/files"), "../../x\n");
}

TEST_F(InstallTest, ModesOfFilesAndDirectories) {
  // The directory gets mode 0700, unlike the member's 0755, so that the check below can tell "left
  // alone" from "set again".
  makeDirs(root("usr"));
  ::chmod(root("usr").c_str(), 0700);
  auto file = pkg("modes", "1",
                  {
                      {.name = "files/usr/", .type = '5', .mode = 0755},  // exists: left alone
                      {.name = "files/new/", .type = '5', .mode = 0777},  // 0755 less the mask
                      {.name = "files/new/suid", .mode = 04755, .data = "s"},
                      {.name = "files/new/sticky", .mode = 01600, .data = "t"},
                  });
  // The mask 027 makes the difference between the two rules visible: a new directory gets 0755 &
  // ~027 = 0750, while a file with 04755 would drop to 04750 if the mask reached it.
  auto r = kuv({"install", "-y", file}, {.umask = 027});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(root("usr")), 0700u);
  EXPECT_EQ(modeOf(root("new")), 0750u);
  EXPECT_EQ(modeOf(root("new/suid")), 04755u);  // the mask does not apply
  EXPECT_EQ(modeOf(root("new/sticky")), 01600u);
  // A directory that existed before, such as usr/, is listed like one that the install made.
  // "new/suid" precedes "new/sticky" because "u" is greater than "t".
  EXPECT_EQ(readFile(entry("modes") + "/files"), "usr/\nnew/suid\nnew/sticky\nnew/\n");
}

// Type '\0' is how tar archives older than the ustar format mark a plain entry. They have no type
// for directories, so the slash at the end of the name decides. With type '0' such a name is
// refused instead.
TEST_F(InstallTest, OldStyleEntriesInstallAsFilesAndDirectories) {
  auto file =
      pkg("old", "1",
          {{.name = "files/d/", .type = '\0'}, {.name = "files/d/f", .type = '\0', .data = "old"}});
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("d/f")), "old");
  EXPECT_EQ(readFile(entry("old") + "/files"), "d/f\nd/\n");
}

TEST_F(InstallTest, ExistingTargetsAreReplaced) {
  // The old content is longer than "new" and the mode differs from 0640, so overwriting without
  // truncating, or keeping the old mode, would fail the checks below.
  writeFile(root("f"), "old content that is longer", 0600);
  // A link to a file is replaced itself (a link to a directory is refused).
  writeFile(root("linked"), "link target");
  ::symlink("linked", root("l").c_str());
  auto file = pkg("over", "1",
                  {{.name = "files/f", .mode = 0640, .data = "new"},
                   {.name = "files/l", .data = "not through the link"}});
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root("f")), "new");
  EXPECT_EQ(modeOf(root("f")), 0640u);
  // These two checks belong together: had the write gone through the link, l would read the same,
  // but "linked" would have changed too.
  EXPECT_EQ(readFile(root("l")), "not through the link");
  EXPECT_EQ(readFile(root("linked")), "link target");
}

TEST_F(InstallTest, ReplacesAnExistingEntryWhole) {
  // The old list names a directory that is not on disk; that must not stop the replacement.
  makeEntry(root(), "hello", infoText("hello", "0.1"), "gone/\n");
  // This file is in no list, so it disappears only if the old entry's directory is replaced as a
  // whole rather than having its two files overwritten.
  writeFile(entry("hello") + "/stray", "x");
  auto file = pkg("hello", "1.0", helloTree);
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listTree(entry("hello")), (std::vector<std::string>{"files", "info"}));
  EXPECT_EQ(readFile(entry("hello") + "/info"), infoText("hello", "1.0"));
}

TEST_F(InstallTest, TwoDifferentPkgInfoRecordsAreRefused) {
  // Both records are valid by themselves, so the refusal can come only from their difference. The
  // file between them would be staged before the second record is met, and must not appear in the
  // root either.
  TarBuilder t;
  t.file("pkg.info", infoText("first", "1"))
      .file("files/a", "a")
      .file("pkg.info", infoText("second", "2"));
  writeFile(dir / "two.tar.gz", gzip(t.tar()));
  auto r = kuv({"install", "-y", dir / "two.tar.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), "Could not install package\nError: the package " +
                                     dir / "two.tar.gz" +
                                     " holds two different pkg.info records\n");
  EXPECT_FALSE(exists(entry("first")));
  EXPECT_FALSE(exists(entry("second")));
  EXPECT_FALSE(exists(root("a")));
}

TEST_F(InstallTest, PackageWithOnlyPkgInfo) {
  auto file = pkg("empty", "1", {});
  auto r = kuv({"install", "-y", file});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list is written even when there is nothing to list: readFile() gets an empty file.
  EXPECT_EQ(readFile(entry("empty") + "/files"), "");
  EXPECT_EQ(readFile(entry("empty") + "/info"), infoText("empty", "1"));
}

// Every way an install can fail, each leaving the root exactly as it was.
TEST_F(InstallTest, FailedInstallChangesNothing) {
  // Each case adds its members after a valid tree. The messages are compared whole, so their
  // wording must match kuv's byte for byte. The number after "type:" is the type character's
  // decimal value: '2' is 50, '7' is 55.
  struct Case {
    const char* what;
    std::vector<Member> members;
    // Empty stands for the ordinary record of package "bad". The case with an empty name therefore
    // gives a record that has a version line but no name line.
    std::string info;
    std::string message;
  } cases[] = {
      {"symbolic link",
       {{.name = "files/usr/bin/l", .type = '2', .linkName = "x"}},
       "",
       "ExtractTarGz: uknown type: 50 in kuv-root/usr/bin/l"},
      {"hard link",
       {{.name = "files/usr/h", .type = '1', .linkName = "files/usr/bin/hello"}},
       "",
       "ExtractTarGz: uknown type: 49 in kuv-root/usr/h"},
      {"character device",
       {{.name = "files/dev/c", .type = '3'}},
       "",
       "ExtractTarGz: uknown type: 51 in kuv-root/dev/c"},
      {"block device",
       {{.name = "files/dev/b", .type = '4'}},
       "",
       "ExtractTarGz: uknown type: 52 in kuv-root/dev/b"},
      {"fifo",
       {{.name = "files/p", .type = '6'}},
       "",
       "ExtractTarGz: uknown type: 54 in kuv-root/p"},
      {"contiguous file",
       {{.name = "files/c", .type = '7'}},
       "",
       "ExtractTarGz: uknown type: 55 in kuv-root/c"},
      {"missing parent",
       {{.name = "files/no/such/f", .data = "x"}},
       "",
       "open kuv-root/no/such/f: No such file or directory"},
      {"directory at a file's target",
       {{.name = "files/etc", .data = "x"}},
       "",
       "open kuv-root/etc: Is a directory"},
      {"parent is a file",
       {{.name = "files/etc/conf/x", .data = "x"}},
       "",
       "open kuv-root/etc/conf/x: Not a directory"},
      {"line feed in a name",
       {{.name = "files/a\nb", .data = "x"}},
       "",
       "invalid file name in package: \"a\nb\" holds a line feed or ends with a carriage return"},
      {"carriage return at the end",
       {{.name = "files/ab\r", .data = "x"}},
       "",
       "invalid file name in package: \"ab\r\" holds a line feed or ends with a carriage return"},
      {"invalid name",
       {},
       infoText("../evil", "1"),
       "invalid package name \"../evil\" in pkg.info: it must be one path element"},
      {"empty name",
       {},
       "version: 1\n",
       "invalid package name \"\" in pkg.info: it must be one path element"},
      {"dot name",
       {},
       infoText(".", "1"),
       "invalid package name \".\" in pkg.info: it must be one path element"},
      {"refused last pkg.info",
       {{.name = "pkg.info", .data = "no colon"}},
       "",
       "invalid pkg.info format at line 0"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh root, so leftovers of one failure cannot hide or cause
    // another.
    std::filesystem::remove_all(root());
    // Called by hand because the loop runs many cases within one test. The state directory must
    // exist before the listing is taken, or its creation by kuv would count as a change.
    SetUp();
    makeDirs(root("etc"));
    writeFile(root("etc/conf"), "keep");
    makeDirs(root("usr/share/hello"));
    // helloTree brings its own README, so the old text surviving shows that staged files had not
    // yet replaced their targets when the bad member was met.
    writeFile(root("usr/share/hello/README"), "old readme");
    auto before = listRoot(root());
    std::vector<Member> members = helloTree;  // the tree comes first and is staged
    // The bad member comes last, when the valid ones have been dealt with. usr/bin is not in the
    // prepared root, so the listing also shows that directories made on the way are gone again.
    members.insert(members.end(), c.members.begin(), c.members.end());
    auto file = pkgFile("bad.tar.gz", c.info.empty() ? infoText("bad", "1") : c.info, members);
    auto r = kuv({"install", "-y", file});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(fatalMessage(r.err), "Could not install package\nError: " + c.message + "\n")
        << c.what;
    EXPECT_EQ(listRoot(root()), before) << c.what;
    EXPECT_EQ(readFile(root("usr/share/hello/README")), "old readme") << c.what;
    EXPECT_EQ(readFile(root("etc/conf")), "keep") << c.what;
  }
}

// Links are refused only below "files/". The prefix is compared as text, so "./files/l" is outside
// the tree as well, and the type of such a member does not matter.
TEST_F(InstallTest, LinkOutsideTheTreeIsIgnored) {
  auto file = pkg("ok", "1",
                  {{.name = "link", .type = '2', .linkName = "/etc/passwd"},
                   {.name = "./files/l", .type = '2', .linkName = "x"}});
  auto r = kuv({"install", "-y", file});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(InstallTest, DamagedGzipTrailerFailsBeforeAnythingChanges) {
  TarBuilder t;
  t.file("pkg.info", infoText("crc", "1")).file("files/a", std::string(100000, 'a'));
  std::string gz = gzip(t.tar());
  // The gzip trailer is eight bytes, the CRC-32 and then the length, so this is the first byte of
  // the checksum. The data still inflates completely; the error appears only at the very end, so
  // kuv must have read the stream to its end before it puts files/a in place.
  gz[gz.size() - 8] ^= 0x55;  // CRC-32 of the trailer
  writeFile(dir / "crc.tar.gz", gz);
  auto r = kuv({"install", "-y", dir / "crc.tar.gz"});
  EXPECT_EQ(r.status, 1);
  // The record is read before the damage, so it is shown first.
  EXPECT_EQ(r.out, out::shown("crc", "1"));
  EXPECT_TRUE(fatalMessage(r.err).starts_with("Could not install package\nError: gzip ")) << r.err;
  EXPECT_FALSE(exists(root("a")));
  EXPECT_FALSE(exists(entry("crc")));
}

TEST_F(InstallTest, ReadErrors) {
  writeFile(dir / "notgz", "plain text, not gzip");
  writeFile(dir / "empty", "");
  TarBuilder noInfo;
  // The record must be named exactly "pkg.info"; neither a leading "./" nor a directory in front
  // is accepted.
  noInfo.file("./pkg.info", infoText("x", "1")).file("sub/pkg.info", infoText("x", "1"));
  writeFile(dir / "noinfo.tar.gz", gzip(noInfo.tar()));
  // A valid gzip stream of zero bytes, which reads as an archive without members. The file "empty"
  // above has no gzip header at all and so fails one step earlier, with a gzip error.
  writeFile(dir / "emptytar.tar.gz", gzip(""));
  struct Case {
    std::string file;
    std::string prefix;  // of the message after "Error: "
  } cases[] = {
      {"nope.tar.gz", "stat nope.tar.gz: No such file or directory"},
      {dir / "noinfo.tar.gz", "pkg.info not found in archive"},
      {dir / "emptytar.tar.gz", "pkg.info not found in archive"},
      {dir / "notgz", "gzip " + dir / "notgz" + ": "},
      {dir / "empty", "gzip " + dir / "empty" + ": "},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // These runs have neither -y nor an answer. The empty output shows that kuv gives up before it
    // shows a record or asks.
    auto r = kuv({"install", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "");
    std::string msg = fatalMessage(r.err);
    // Only the beginning is compared, because the gzip cases leave the reason after the colon
    // open.
    EXPECT_TRUE(msg.starts_with("Could not read package\nError: " + c.prefix)) << msg;
  }
}

TEST_F(InstallTest, NoOperands) {
  for (auto args : {std::vector<std::string>{"install"}, {"install", "-y"}}) {
    // Having nothing to install is not an error, with or without the flag: the message goes to
    // standard output and the status is 0.
    auto r = kuv(args);
    EXPECT_EQ(r.out, "No files were given to install\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(InstallTest, AskedAcceptedAndDeclined) {
  auto file = pkg("hello", "1.0", helloTree);
  auto no = kuv({"install", file}, {.in = Stdin::fromPipe("n\n")});
  EXPECT_EQ(no.out, out::shown("hello", "1.0") + out::installQuestion + out::skipping("hello"));
  // Declining is a normal outcome with status 0. It leaves no entry, so the second run asks the
  // question for a new install again and not the one for a reinstall.
  EXPECT_EQ(no.status, 0);
  EXPECT_FALSE(exists(entry("hello")));
  auto yes = kuv({"install", file}, {.in = Stdin::fromPipe("yes\n")});
  EXPECT_EQ(yes.out, out::shown("hello", "1.0") + out::installQuestion + out::installed("hello"));
  EXPECT_TRUE(exists(entry("hello")));
}

// Versions compare as byte strings, not as numbers. For "1.9" and "1.10" the third byte decides:
// "1" is less than "9", so 1.10 counts as older. "10.0" to "2.0" counts as newer because "2" is
// greater than "1". "1.0" is a prefix of "1.0.1" and so less, 0xc3 is greater than "a", and two
// empty versions are equal.
TEST_F(InstallTest, VersionComparisonPicksLineAndQuestion) {
  struct Case {
    std::string installed, file, line, question;
  } cases[] = {
      {"1.0", "1.0.1", "This file contains a newer version of this package (1.0 -> 1.0.1)",
       "Do you wish to update this package? [y\\N] "},
      {"1.9", "1.10", "This file contains an older version of this package (1.9 -> 1.10)",
       "Do you wish to downgrade this package? (Not recommended) [y\\N] "},
      {"10.0", "2.0", "This file contains a newer version of this package (10.0 -> 2.0)",
       "Do you wish to update this package? [y\\N] "},
      {"1.0", "1.0", "This package is already installed on the system and is up to date",
       "Do you wish to reinstall this package? [y\\N] "},
      {"", "", "This package is already installed on the system and is up to date",
       "Do you wish to reinstall this package? [y\\N] "},
      {"a", "\xc3\xa9", "This file contains a newer version of this package (a -> \xc3\xa9)",
       "Do you wish to update this package? [y\\N] "},
  };
  for (const auto& c : cases) {
    makeEntry(root(), "p", infoText("p", c.installed), "");
    auto file = pkgFile("p.tar.gz", infoText("p", c.file), {});
    auto r = kuv({"install", file}, {.in = Stdin::fromPipe("n\n")});
    EXPECT_EQ(r.out, out::shown("p", c.file) + c.line + "\n" + c.question + out::skipping("p"));
    // Declining keeps the installed version's record, whichever question was asked.
    EXPECT_EQ(readFile(entry("p") + "/info"), infoText("p", c.installed));
  }
}

TEST_F(InstallTest, UpgradeRemovesTheOldVersionFirst) {
  ASSERT_EQ(kuv({"install", "-y", pkg("hello", "1.0", helloTree)}).status, 0);
  auto newer = pkg("hello", "2.0",
                   {{.name = "files/usr/", .type = '5'},
                    {.name = "files/usr/bin/", .type = '5'},
                    {.name = "files/usr/bin/hello", .mode = 0755, .data = "v2"}});
  auto r = kuv({"install", newer}, {.in = Stdin::fromPipe("y\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The old version's names are removed in the order of its list, and its entry goes last. Lines
  // for usr/bin and usr are printed although the new version has them too.
  EXPECT_EQ(r.out, out::shown("hello", "2.0") +
                       "This file contains a newer version of this package (1.0 -> 2.0)\n"
                       "Do you wish to update this package? [y\\N] "
                       "Removing: kuv-root/usr/share/hello/README\n"
                       "Removing: kuv-root/usr/share/hello\n"
                       "Removing: kuv-root/usr/share\n"
                       "Removing: kuv-root/usr/bin/hello\n"
                       "Removing: kuv-root/usr/bin\n"
                       "Removing: kuv-root/usr\n"
                       "Removing: kuv-root/var/lib/kuv/installed/hello\n" +
                       out::installed("hello"));
  EXPECT_EQ(readFile(root("usr/bin/hello")), "v2");
  EXPECT_FALSE(exists(root("usr/share")));
  // The list is the new version's own; nothing is carried over from the old one.
  EXPECT_EQ(readFile(entry("hello") + "/files"), "usr/bin/hello\nusr/bin/\nusr/\n");
}

TEST_F(InstallTest, SkippedPromptReplacesWithoutQuestion) {
  makeEntry(root(), "hello", infoText("hello", "9.9"), "");
  // Going from 9.9 to 1.0 would ask the downgrade question. With -y neither the comparison line
  // nor the question appears, and the "n" on standard input has no effect. Repeating the flag is
  // accepted; the second one is not taken for a file name.
  auto r =
      kuv({"install", "-y", "-y", pkg("hello", "1.0", helloTree)}, {.in = Stdin::fromPipe("n\n")});
  EXPECT_EQ(r.out, out::shown("hello", "1.0") + out::entryGone("hello") + out::installed("hello"));
}

TEST_F(InstallTest, BrokenEntryCountsAsVersionEmpty) {
  // The entry is made without a record but with a file list. It still counts as installed, its
  // version is taken as empty, which is less than "1.0", and its list still decides what is
  // removed.
  makeEntry(root(), "hello", std::nullopt, "usr/bin/old\n");
  makeDirs(root("usr/bin"));
  writeFile(root("usr/bin/old"), "old");
  auto r = kuv({"install", pkg("hello", "1.0", helloTree)}, {.in = Stdin::fromPipe("y\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out::shown("hello", "1.0") +
                       "This file contains a newer version of this package ( -> 1.0)\n"
                       "Do you wish to update this package? [y\\N] "
                       "Removing: kuv-root/usr/bin/old\n"
                       "Removing: kuv-root/var/lib/kuv/installed/hello\n" +
                       out::installed("hello"));
  EXPECT_EQ(readFile(entry("hello") + "/info"), infoText("hello", "1.0"));
}

TEST_F(InstallTest, AnswersComeLineByLine) {
  auto a = pkg("a", "1", {}), b = pkg("b", "1", {}), c = pkg("c", "1", {});
  // One standard input serves three questions, so each must use up exactly one line. A read from
  // the pipe can return all three lines at once; if the rest were dropped after the first answer,
  // c would not be installed. The file checks the same for input that is not a pipe.
  for (Stdin in : {Stdin::fromPipe("y\nn\ny\n"), Stdin::fromFile("y\nn\ny\n")}) {
    auto r = kuv({"install", a, b, c}, {.in = in});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(entry("a")));
    EXPECT_FALSE(exists(entry("b")));
    EXPECT_TRUE(exists(entry("c")));
    EXPECT_NE(r.out.find("Skipping package (b)...\n"), std::string::npos);
    // The next round needs a and c gone again, so that it too starts from new installs. b was
    // declined and has nothing to remove.
    ASSERT_EQ(kuv({"remove", "-y", "a", "c"}).status, 0);
  }
}

TEST_F(InstallTest, FlagAfterOperandIsAFileName) {
  auto file = pkg("hello", "1.0", helloTree);
  // Flags end at the first operand. The question is therefore still asked and needs its "y", and
  // "-y" is then opened as a second package. Operands are handled one after another, so the first
  // is finished before the second fails.
  auto r = kuv({"install", file, "-y"}, {.in = Stdin::fromPipe("y\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out::shown("hello", "1.0") + out::installQuestion + out::installed("hello"));
  EXPECT_EQ(fatalMessage(r.err),
            "Could not read package\nError: stat -y: No such file or directory\n");
  EXPECT_TRUE(exists(entry("hello")));  // the earlier operand stays installed
}

TEST_F(InstallTest, InvalidNameIsAskedAboutThenRefused) {
  auto file = pkgFile("bad.tar.gz", infoText("a/b", "1"), {});
  auto r = kuv({"install", file}, {.in = Stdin::fromPipe("y\n")});
  EXPECT_EQ(r.status, 1);
  // The name is checked after the answer, when the install itself begins, so the record and the
  // question are still printed.
  EXPECT_EQ(r.out, out::shown("a/b", "1") + out::installQuestion);
  EXPECT_EQ(fatalMessage(r.err),
            "Could not install package\nError: invalid package name \"a/b\" in pkg.info: it "
            "must be one path element\n");
}

// The new version names no directory and relies on the old version's: it
// is staged before the old version goes, so the directories stand while
// the removal empties them, their lines printed all the same, and stay
// for the files that the commit puts in them.
TEST_F(InstallTest, UpgradeIntoDirectoriesOnlyTheOldVersionListed) {
  ASSERT_EQ(kuv({"install", "-y", pkg("hello", "1.0", helloTree)}).status, 0);
  // On an empty root this package would fail for want of usr/bin, as in the "missing parent" case.
  // It succeeds here only because the first install made that directory.
  auto bare = pkg("hello", "2.0", {{.name = "files/usr/bin/hello", .data = "v2"}});
  auto r = kuv({"install", "-y", bare});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out::shown("hello", "2.0") + out::removing("usr/share/hello/README") +
                       out::removing("usr/share/hello") + out::removing("usr/share") +
                       out::removing("usr/bin/hello") + out::removing("usr/bin") +
                       out::removing("usr") + out::entryGone("hello") + out::installed("hello"));
  EXPECT_EQ(readFile(root("usr/bin/hello")), "v2");
  EXPECT_FALSE(exists(root("usr/share")));
  // usr/ and usr/bin/ still exist but are no longer listed, because the new package did not name
  // them.
  EXPECT_EQ(readFile(entry("hello") + "/files"), "usr/bin/hello\n");
}

}  // namespace
}  // namespace kuvtest

namespace kuvtest {
namespace {

// Packages made by the tools people use install like ours: long names,
// modes and directories come through whatever the tool's format.
TEST(RealToolPackageTest, InstallsWhatTarBsdtarAndPythonMake) {
  // The name field of a tar header holds 100 bytes, and the ustar prefix can split a path only at
  // a slash. A single element of 120 bytes fits neither way, so each tool has to use its format's
  // extension for long names: pax records or GNU's long-name member.
  const std::string longName(120, 'n');
  struct Case {
    const char* tool;
    std::string command;  // run in the staging directory, writes ../pkg.tar.gz
  } cases[] = {
      {"tar", "tar --format=posix -czf ../pkg.tar.gz pkg.info files"},
      {"tar", "tar --format=gnu -czf ../pkg.tar.gz pkg.info files"},
      {"bsdtar", "bsdtar --format pax -czf ../pkg.tar.gz pkg.info files"},
      {"python3",
       "python3 -c 'import tarfile; t = tarfile.open(\"../pkg.tar.gz\", \"w:gz\", "
       "format=tarfile.PAX_FORMAT); t.add(\"pkg.info\"); t.add(\"files\"); t.close()'"},
  };
  for (const auto& c : cases) {
    auto tool = toolInstalled(c.tool);
    // A missing tool fails the test instead of skipping silently, but the remaining tools are
    // still tried.
    EXPECT_TRUE(tool);
    if (!tool) continue;
    TempDir dir;
    // The staging directory lies beside the root, so "../pkg.tar.gz" ends up in dir and the
    // archive does not pack itself.
    std::string stage = dir / "stage";
    makeDirs(stage + "/files/usr/bin");
    makeDirs(stage + "/files/usr/share/" + longName);
    writeFile(stage + "/pkg.info", infoText("real", "1"));
    writeFile(stage + "/files/usr/bin/tool", "#!/bin/sh\n", 04755);
    writeFile(stage + "/files/usr/share/" + longName + "/data", "data", 0640);
    auto made = runProgram({"sh", "-c", c.command}, {.cwd = stage});
    ASSERT_EQ(made.status, 0) << c.command << ": " << made.err;
    // Only the bare root is made, without the state directory that InstallTest prepares, so the
    // install has to create var/lib/kuv too.
    makeDirs(dir / "kuv-root");
    auto r = runKuv({"install", "-y", dir / "pkg.tar.gz"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_EQ(readFile(dir / "kuv-root/usr/bin/tool"), "#!/bin/sh\n") << c.command;
    EXPECT_EQ(modeOf(dir / "kuv-root/usr/bin/tool"), 04755u) << c.command;
    EXPECT_EQ(readFile(dir / ("kuv-root/usr/share/" + longName + "/data")), "data") << c.command;
    EXPECT_EQ(modeOf(dir / ("kuv-root/usr/share/" + longName + "/data")), 0640u) << c.command;
    std::string list = readFile(dir / "kuv-root/var/lib/kuv/installed/real/files");
    EXPECT_NE(list.find("usr/share/" + longName + "/data\n"), std::string::npos) << list;
    // "usr/share/" sorts above "usr/bin/" and "usr/", so it leads the list whatever order the tool
    // stored the members in.
    EXPECT_TRUE(list.starts_with("usr/share/")) << c.command << ": " << list;
  }
}

}  // namespace
}  // namespace kuvtest
