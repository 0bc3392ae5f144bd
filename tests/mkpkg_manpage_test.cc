// kuv-mkpkg's own manual page: clean for the formatters, every option of the
// help text described, installed with the compressor it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "testutil.h"

namespace kuvtest {
namespace {

const std::string sourceDir = KUV_SOURCE_DIR;
const std::string page = sourceDir + "/docs/kuv-mkpkg.1";

std::string buildDir() {
  std::string bin = KUV_TEST_BINARY;
  // Cuts the last path component: "/b/tests" becomes "/b".
  return bin.substr(0, bin.rfind('/'));
}

TEST(MkpkgManPageTest, FormattersFindNothingToWarnAbout) {
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"groff", "-man", "-Tutf8", "-ww", "-z", page},
                                             {"mandoc", "-Tlint", "-Wwarning", page}}) {
    // The last "sh" fills $0, so $1 is the formatter's name and "$@" its whole command line. exec
    // makes the formatter's own exit status the result, and 77 is kept for a formatter that is not
    // in PATH.
    std::vector<std::string> all = {"sh", "-c",
                                    "command -v \"$1\" >/dev/null || exit 77; exec \"$@\"", "sh"};
    all.insert(all.end(), argv.begin(), argv.end());
    auto r = runProgram(all, {});
    // Moves on instead of skipping the test, so that the other formatter still gets its turn.
    if (r.status == 77) continue;  // not installed
    EXPECT_EQ(r.status, 0) << argv[0];
    EXPECT_EQ(r.out + r.err, "") << argv[0];
  }
}

TEST(MkpkgManPageTest, DescribesEveryOptionOfTheHelpText) {
  auto help = runProgram({"sh", sourceDir + "/scripts/kuv-mkpkg", "-h"}, {});
  ASSERT_EQ(help.status, 0);
  const std::string text = readFile(page);
  std::set<std::string> options;
  // Exactly two spaces, then a dash, one small letter and a space: "  -n NAME" yields "-n", while
  // lines indented further do not match.
  std::regex option(R"(^  (-[a-z]) )");
  std::smatch m;
  std::istringstream in(help.out);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, option)) options.insert(m[1]);
  // Without this floor, a change in the help's layout could leave the set empty and the loop below
  // would pass with nothing checked.
  EXPECT_GE(options.size(), 6u) << help.out;
  // An option's entry: ".BI \-n " or ".B \-h" at the start of a line.
  for (const auto& o : options) {
    bool described = text.find("\n.BI \\" + o + " ") != std::string::npos ||
                     text.find("\n.B \\" + o + "\n") != std::string::npos;
    EXPECT_TRUE(described) << o;
  }
}

TEST(MkpkgManPageTest, InstalledBesideTheCompressor) {
  if (runProgram({"sh", "-c", "command -v cmake"}, {}).status != 0)
    GTEST_SKIP() << "cmake is not in PATH";
  TempDir prefix;
  auto r = runProgram(
      {"cmake", "--install", buildDir(), "--prefix", prefix.path(), "--component", "kuv"}, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(prefix / "share/man/man1/kuv-mkpkg.1"), readFile(page));
  // All three execute bits must be set, whatever the other mode bits are.
  EXPECT_EQ(modeOf(prefix / "bin/kuv-gzip") & 0111, 0111u);
  // The installed builder finds the installed compressor.
  makeDirs(prefix / "st/opt");
  writeFile(prefix / "st/opt/f", "f");
  auto made = runProgram(
      {prefix / "bin/kuv-mkpkg", "-n", "p", "-v", "1", prefix / "st", prefix / "p.tar.gz"}, {});
  ASSERT_EQ(made.status, 0) << made.err;
  // A gzip header takes 10 bytes and the length of its extra field 2 more, so the first subfield's
  // identifier stands at offset 12. Plain gzip writes no such field, so "KP" there shows that the
  // builder used kuv-gzip.
  EXPECT_EQ(readFile(prefix / "p.tar.gz").substr(12, 2), "KP");
}

}  // namespace
}  // namespace kuvtest
