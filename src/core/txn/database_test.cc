/*
 * Checks the reading half of the package database against real files: how a stored file list is
 * split into lines, which names are listed, what counts as an installed entry, and how odd names
 * and broken directories are answered. A test lays out entries below a relative root in its own
 * temporary directory, then queries through a Database built for that one call, so nothing carries
 * over between queries except what is on disk. The lenient queries answer with false, an empty
 * list or no value, while listing the names and the strict list readers return a Result that can
 * carry an error.
 */
#include "core/txn/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "testutil.h"

namespace kuv {
namespace {

using kuvtest::makeDirs;
using kuvtest::makeEntry;
using kuvtest::writeFile;
using Lines = std::vector<std::string>;

// Each test works in its own directory and puts the root, the relative
// "kuv-root", below it.
class DatabaseTest : public ::testing::Test {
 protected:
  // The old directory is saved before the move, since TearDown needs it to get back.
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the directory of
  // `dir` by then.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd), 0); }

  // Opened anew for each query, as the working directory moves.
  static InstallRoot root() { return InstallRoot("kuv-root"); }
  // `root` stands before `db` because members are initialised in declaration order and `db` is
  // built from it. A temporary Db lasts to the end of the full expression, which covers a call
  // such as db()->getPackageInfo(name).
  struct Db {
    InstallRoot root{"kuv-root"};
    Database db{root};
    const Database* operator->() const { return &db; }
  };
  static Db db() { return Db{}; }

  const std::string data = "kuv-root/var/lib/kuv/installed";
  kuvtest::TempDir dir;
  char oldCwd[PATH_MAX];
};

// A line may hold 65,535 bytes before its feed, and a CR counts towards that even though it is
// dropped: 65,534 bytes and a CR pass, 65,535 and a CR do not. A longer line ends the list there:
// the lines before it are kept, and it and those after it are left out.
TEST_F(DatabaseTest, FilesListLineRules) {
  const std::string max(65535, 'x');
  const std::string over(65536, 'x');
  struct Case {
    const char* what;
    std::string text;
    Lines want;
  } cases[] = {
      {"empty list", "", {}},
      {"no empty line after the last feed", "a\nb\n", {"a", "b"}},
      {"CRLF", "usr/bin/\r\nusr/\r\n", {"usr/bin/", "usr/"}},
      {"only one CR goes", "a\r\r\n", {"a\r"}},
      {"CR inside stays", "a\rb\n", {"a\rb"}},
      {"last line without feed", "a\nb", {"a", "b"}},
      {"last line without feed, CR dropped", "a\nb\r", {"a", "b"}},
      {"empty line inside", "a\n\nb\n", {"a", "", "b"}},
      {"a lone feed is one empty path", "\n", {""}},
      {"65,535 bytes read whole", max + "\nb\n", {max, "b"}},
      {"65,535 bytes with its CR",
       std::string(65534, 'x') + "\r\nb\n",
       {std::string(65534, 'x'), "b"}},
      {"65,536 bytes stop the reading", "a\n" + over + "\nb\n", {"a"}},
      {"a CR that would be dropped counts", "a\n" + max + "\r\nb\n", {"a"}},
      {"last line of 65,535 without feed", "a\n" + max, {"a", max}},
      {"last line of 65,536 without feed", "a\n" + over, {"a"}},
      {"blanks are not trimmed", " a \n", {" a "}},
      {"a line across the reader's 64 KiB",
       std::string(65530, 'y') + "\nabcdefghij\r\nz",
       {std::string(65530, 'y'), "abcdefghij", "z"}},
      {"a feed at the reader's 64 KiB", max + "\n\nb", {max, "", "b"}},
  };
  for (const auto& c : cases) {
    makeEntry("kuv-root", "pkg", std::nullopt, c.text);
    EXPECT_EQ(db()->getPackageFiles("pkg"), c.want) << c.what;
    // The removal's readers, whole and a line at a time (twice).
    auto whole = db()->readFilesListStrict(Database::pkgDirRel("pkg"));
    // An overlong line is no error for the strict readers either: they succeed with the shortened
    // list.
    ASSERT_TRUE(whole.ok()) << c.what;
    EXPECT_EQ(*whole, c.want) << c.what;
    // The Db of this call is gone after the statement, while the stream is still read below, so
    // reading must not depend on it.
    auto stream = db()->openFilesListStrict(Database::pkgDirRel("pkg"));
    ASSERT_TRUE(stream.ok()) << c.what;
    for (int pass = 0; pass < 2; ++pass) {
      Lines got;
      std::string_view line;
      for (;;) {
        // The Result tells a failure from the end, and the bool tells the end from an empty line,
        // which arrives as true with an empty view.
        auto more = stream->next(line);
        ASSERT_TRUE(more.ok()) << c.what;
        if (!*more) break;
        got.emplace_back(line);
      }
      EXPECT_EQ(got, c.want) << c.what << ", pass " << pass;
      stream->rewind();
    }
  }
}

// The contents come before their directory here, so a reader that sorted the paths ascending would
// turn the list round and fail.
TEST_F(DatabaseTest, FilesListComesBackInStoredOrder) {
  const Lines list = {"usr/share/hello/README", "usr/share/hello/", "usr/share/",
                      "usr/bin/hello",          "usr/bin/",         "usr/"};
  std::string text;
  for (const auto& line : list) text += line + "\n";
  makeEntry("kuv-root", "hello", std::nullopt, text);
  EXPECT_EQ(db()->getPackageFiles("hello"), list);
}

// SetUp creates no root, so a missing data directory has to read as an empty database and not as
// an error.
TEST_F(DatabaseTest, NoDataDirectory) {
  EXPECT_FALSE(db()->isPackageInstalled("hello"));
  auto names = db()->getInstalledPackages();
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, Lines{});
  EXPECT_EQ(db()->getPackageFiles("hello"), Lines{});
  EXPECT_EQ(db()->getPackageInfo("hello"), std::nullopt);
}

TEST_F(DatabaseTest, NamesOfEveryEntryInByteOrder) {
  makeDirs(data);
  auto names = db()->getInstalledPackages();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, Lines{});

  for (const char* name : {"b", "a-b", "B", "ab", "a"})
    makeEntry("kuv-root", name, kuvtest::infoText(name, "1"), "");
  writeFile(data + "/.hidden", "");
  writeFile(data + "/\xc3\xa9", "");  // bytes above 0x7f sort last
  ASSERT_EQ(symlink("nowhere", (data + "/dangling").c_str()), 0);
  names = db()->getInstalledPackages();
  ASSERT_TRUE(names.ok());
  // Listing goes by name alone: the plain file and the dangling link appear too. In byte order '-'
  // (0x2d) comes before 'b' (0x62), which puts "a-b" ahead of "ab".
  EXPECT_EQ(*names, (Lines{".hidden", "B", "a", "a-b", "ab", "b", "dangling", "\xc3\xa9"}));
}

// An entry counts as installed when its name resolves to something that exists, even a plain file,
// and whether its info can be read is a separate question.
TEST_F(DatabaseTest, WhatCountsAsAnEntry) {
  const std::string hello = kuvtest::infoText("hello", "1.0", "Says hello");
  makeEntry("kuv-root", "full", hello, "usr/\n");
  makeEntry("kuv-root", "noinfo", std::nullopt, "usr/\n");
  makeEntry("kuv-root", "garbage", "no colon here\n", "usr/\n");
  // The record's name comes from the info text, not from the directory, hence "other" for this
  // entry.
  makeEntry("kuv-root", "renamed", kuvtest::infoText("other", "2"), "");
  makeEntry("kuv-root", "infodir", std::nullopt, std::nullopt);
  makeDirs(data + "/infodir/info");
  writeFile(data + "/plain", hello);
  // The link's target is resolved from the data directory, where "full" lies.
  ASSERT_EQ(symlink("full", (data + "/linked").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (data + "/dangling").c_str()), 0);

  struct Case {
    const char* name;
    bool installed;
    Lines files;
    std::optional<std::string> recordName;
  } cases[] = {
      {"full", true, {"usr/"}, "hello"},         {"noinfo", true, {"usr/"}, std::nullopt},
      {"garbage", true, {"usr/"}, std::nullopt}, {"renamed", true, {}, "other"},
      {"infodir", true, {}, std::nullopt},       {"plain", true, {}, std::nullopt},
      {"linked", true, {"usr/"}, "hello"},       {"dangling", false, {}, std::nullopt},
      {"missing", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db()->isPackageInstalled(c.name), c.installed) << c.name;
    EXPECT_EQ(db()->getPackageFiles(c.name), c.files) << c.name;
    auto info = db()->getPackageInfo(c.name);
    EXPECT_EQ(info.has_value(), c.recordName.has_value()) << c.name;
    if (info && c.recordName) {
      EXPECT_EQ(info->name, *c.recordName) << c.name;
    }
  }
  auto full = db()->getPackageInfo("full");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (packageInfo{"hello", "Says hello", "1.0", "bin", {}, {}}));
}

// Each invalid name would lead to a readable entry if it were joined onto
// the data directory; none may be taken for one.
TEST_F(DatabaseTest, InvalidNamesNameNoEntry) {
  const std::string info = kuvtest::infoText("hello", "1.0");
  makeEntry("kuv-root", "hello", info, "usr/\n");
  makeEntry("kuv-root", "a/b", info, "usr/\n");
  writeFile(data + "/info", info);
  writeFile(data + "/files", "usr/\n");
  // Reached by "..", as the files directly in the data directory are by "" and ".", and the hello
  // directory made next by "../hello".
  writeFile("kuv-root/var/lib/kuv/info", info);
  writeFile("kuv-root/var/lib/kuv/files", "usr/\n");
  makeDirs("kuv-root/var/lib/kuv/hello");
  writeFile("kuv-root/var/lib/kuv/hello/info", info);
  writeFile("kuv-root/var/lib/kuv/hello/files", "usr/\n");

  for (const char* name : {"", ".", "..", "a/b", "../hello", "hello/", "/hello", "./hello"}) {
    EXPECT_FALSE(isValidPackageName(name)) << name;
    EXPECT_FALSE(db()->isPackageInstalled(name)) << name;
    EXPECT_EQ(db()->getPackageFiles(name), Lines{}) << name;
    EXPECT_EQ(db()->getPackageInfo(name), std::nullopt) << name;
  }
  // Dots, blanks and backslashes are allowed; only the exact names "." and ".." are special.
  for (const char* name : {"hello", "...", ".hello", "a b", "a\\b"})
    EXPECT_TRUE(isValidPackageName(name)) << name;
  // Shows that the entry itself is readable, so the refusals above come from the names.
  EXPECT_TRUE(db()->isPackageInstalled("hello"));
}

TEST_F(DatabaseTest, DataDirectoryThatIsNoDirectory) {
  struct Case {
    const char* what;
    std::string plainFile;
  } cases[] = {
      {"the data directory itself", data},
      {"a directory above it", "kuv-root/var/lib"},
  };
  for (const auto& c : cases) {
    // Each case needs its own tree, because var/lib is a directory in the first and a plain file
    // in the second.
    kuvtest::TempDir fresh;
    ASSERT_EQ(chdir(fresh.path().c_str()), 0);
    makeDirs(c.plainFile.substr(0, c.plainFile.rfind('/')));
    writeFile(c.plainFile, "");
    auto names = db()->getInstalledPackages();
    ASSERT_FALSE(names.ok()) << c.what;
    // The message names the whole data directory in both cases, even when the plain file is
    // further up.
    EXPECT_EQ(names.error().message(), "open kuv-root/var/lib/kuv/installed: Not a directory")
        << c.what;
    EXPECT_FALSE(db()->isPackageInstalled("hello")) << c.what;
    EXPECT_EQ(db()->getPackageInfo("hello"), std::nullopt) << c.what;
    // Leaves `fresh` before it is destroyed at the end of the iteration.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
}

}  // namespace
}  // namespace kuv
