// NUL bytes in names and lists, end to end. The C library ends a path at
// its first NUL byte, so a name that holds one would otherwise act on the
// shorter path before it: a package called NUL would replace the whole
// data directory, one called "foo" NUL "x" would land on "foo".
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace kuvtest {
namespace {

using namespace std::string_literals;

class NulTest : public ::testing::Test {
 protected:
  std::string root(const std::string& rel = "") const {
    return rel.empty() ? dir / "kuv-root" : dir / ("kuv-root/" + rel);
  }
  // An installed package "foo" with one file, made without the installer.
  void installFoo() {
    makeDirs(root("usr/bin"));
    writeFile(root("usr/bin/foo"), "foo's");
    makeEntry(root(), "foo", infoText("foo", "1"), "usr/bin/foo\nusr/bin/\nusr/\n");
  }

  TempDir dir;
};

TEST_F(NulTest, NameHoldingNulIsRefusedAndChangesNothing) {
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"\0"s, "cut to nothing, the entry would be the data directory itself"},
      {"foo\0x"s, "cut to \"foo\", the entry would replace foo's"},
      {"\0foo"s, "cut to nothing, with more after the NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(root());
    installFoo();
    auto before = listRoot(root());
    std::string pkg = dir / "nul.tar.gz";
    TarBuilder t;
    t.file("pkg.info", infoText(c.name, "2")).dir("files/etc/").file("files/etc/conf", "new");
    writeFile(pkg, gzip(t.tar()));

    auto r = runKuv({"install", "-y", pkg}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fatalMessage(r.err).starts_with("Could not install package\nError: "))
        << fatalMessage(r.err);
    // The name is shown with its NUL spelt out, never as the raw byte.
    EXPECT_EQ(r.err.find('\0'), std::string::npos);
    std::string shown = c.name;
    for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
      shown.replace(at, 1, "\\0");
    EXPECT_NE(r.err.find("\"" + shown + "\""), std::string::npos) << r.err;
    EXPECT_EQ(listRoot(root()), before);
    EXPECT_EQ(readFile(root("var/lib/kuv/installed/foo/info")), infoText("foo", "1"));

    auto list = runKuv({"list"}, {.cwd = dir.path()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("foo"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("files"), std::string::npos) << list.out;
  }
}

// A hand-edited list whose line holds a NUL names no path that exists: the
// part before the NUL must never be removed in its place.
TEST_F(NulTest, ListLineHoldingNulRemovesNothingBeforeIt) {
  makeDirs(root("empty"));
  writeFile(root("victim"), "not listed");
  makeEntry(root(), "p", infoText("p", "1"), "victim\0junk\nempty/\0\n"s);

  auto r = runKuv({"remove", "-y", "p"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(fatalMessage(r.err),
            "Could not remove package\nError: stat kuv-root/victim\\0junk: Invalid argument\n");
  EXPECT_EQ(readFile(root("victim")), "not listed");
  EXPECT_TRUE(exists(root("empty")));
  EXPECT_TRUE(exists(root("var/lib/kuv/installed/p/files")));
}

}  // namespace
}  // namespace kuvtest
