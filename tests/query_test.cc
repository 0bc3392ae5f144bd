// The info and list commands end to end: the run form of the record display,
// the not-found line, and list's fatal report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"

namespace kuvtest {
namespace {

using out::listed;
using out::notFound;
using out::sep;

class QueryTest : public KuvRootTest {
 protected:
  // Packages a and b, and c whose entry has no info.
  void installSome() {
    makeEntry(root(), "b", infoText("b", "2.0"), "");
    makeEntry(root(), "a", infoText("a", "1.0"), "");
    makeEntry(root(), "c", std::nullopt, "");
  }
  std::string data() const { return root("var/lib/kuv/installed"); }
};

TEST_F(QueryTest, InfoRunForm) {
  installSome();
  makeEntry(root(), "odd", "no colon\n", "");
  makeEntry(root(), "renamed", infoText("other", "3"), "");
  struct Case {
    std::vector<std::string> operands;
    std::string out;
  } cases[] = {
      {{}, "No packages were given\n"},
      {{"a"}, listed("a", "1.0") + sep},
      {{"a", "b"}, listed("a", "1.0") + listed("b", "2.0") + sep},
      {{"a", "x"}, listed("a", "1.0") + notFound("x")},
      {{"x", "a"}, notFound("x") + listed("a", "1.0") + sep},
      {{"x"}, notFound("x")},
      {{"a", "a"}, listed("a", "1.0") + listed("a", "1.0") + sep},
      {{"a", "x", "b"}, listed("a", "1.0") + notFound("x") + listed("b", "2.0") + sep},
      {{"a", "c"}, listed("a", "1.0") + notFound("c")},
      {{"odd", "a"}, notFound("odd") + listed("a", "1.0") + sep},
      {{"renamed"}, listed("other", "3") + sep},
      {{"a", "-e"}, listed("a", "1.0") + notFound("-e")},
      {{"%s", "..", "a/b", ""}, notFound("%s") + notFound("..") + notFound("a/b") + notFound("")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"info"};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    auto r = kuv(args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.operands);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(QueryTest, ListInByteOrderWithRunForm) {
  const std::string none = "No packages have been installed\n";
  auto r = kuv({"list"});
  EXPECT_EQ(r.out, none) << "no data directory";
  makeDirs(data());
  EXPECT_EQ(kuv({"list"}).out, none) << "empty data directory";

  installSome();
  const std::string all = listed("a", "1.0") + listed("b", "2.0") + notFound("c");
  // Every form of the command line that list accepts: the flag, the flag
  // twice, and operands, where a flag is an operand too.
  for (std::vector<std::string> args : {std::vector<std::string>{"list"},
                                        {"list", "-e"},
                                        {"list", "-e", "-e"},
                                        {"list", "anything", "-x"}}) {
    r = kuv(args);
    EXPECT_EQ(r.out, all) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }

  // With the entry without a record first in byte order, the run ends with
  // the closing separator line again.
  makeEntry(root(), "B", std::nullopt, "");
  ASSERT_EQ(::rename((data() + "/c").c_str(), (data() + "/0").c_str()), 0);
  EXPECT_EQ(kuv({"list"}).out,
            notFound("0") + notFound("B") + listed("a", "1.0") + listed("b", "2.0") + sep);
}

// Nothing is printed before the report; a missing data directory (above)
// is the only failure that is no error.
TEST_F(QueryTest, ListFailsWhenTheNamesCannotBeRead) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& data);
    std::string reason;
  } cases[] = {
      {"unreadable", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0), 0); },
       "Permission denied"},
      {"a plain file",
       [](const std::string& d) {
         ASSERT_EQ(::rmdir((d + "/a").c_str()), 0);
         ASSERT_EQ(::rmdir(d.c_str()), 0);
         writeFile(d, "");
       },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    std::string freshData = fresh / "kuv-root/var/lib/kuv/installed";
    makeEntry(fresh / "kuv-root", "a", std::nullopt, std::nullopt);
    c.spoil(freshData);
    auto r = runKuv({"list"}, {.cwd = fresh.path(), .unprivileged = true});
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(fatalMessage(r.err),
              "Could not get installed packages\n"
              "Error: open kuv-root/var/lib/kuv/installed: " +
                  c.reason + "\n")
        << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
  }
}

TEST_F(QueryTest, UnreadableInfoIsNotFound) {
  makeEntry(root(), "a", infoText("a", "1.0"), "");
  ASSERT_EQ(::chmod((data() + "/a/info").c_str(), 0), 0);
  auto r = kuv({"info", "a"}, {.unprivileged = true});
  EXPECT_EQ(r.out, notFound("a"));
  EXPECT_EQ(r.status, 0);
  r = kuv({"list"}, {.unprivileged = true});
  EXPECT_EQ(r.out, notFound("a"));
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kuvtest
