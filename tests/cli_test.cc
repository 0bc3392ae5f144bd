// The command line end to end: command words, flags, help and version.
#include <gtest/gtest.h>

#include "testutil.h"

namespace kuvtest {
namespace {

// Compared whole with standard output, so any change of wording must be made here too. Adjacent
// literals join: "confirmation " and "prompt\n" are one printed line.
const std::string help =
    "------Help------\n"
    "kuv version | shows information on the installed version of kuv\n"
    "kuv info | shows information on an installed package\n"
    "kuv list [-e] | lists all installed packages. -e lists only explicitly installed packages\n"
    "kuv install [-y] <files...> | installs the following files. -y skips the confirmation prompt\n"
    "kuv remove [-y] <packages...> | removes the following packages. -y skips the confirmation "
    "prompt\n"
    "kuv cleanup | removes all unneeded dependencies\n"
    "----------------\n";
const std::string version = "Tolvin Package Manager (KUV)\nVersion: 0.0.3\n";

class CliTest : public KuvRootTest {};

TEST_F(CliTest, HelpForAnythingThatIsNoCommand) {
  // An unknown command word is settled before its flags: "frobnicate -z" gets the help and status
  // 0, not the report of an invalid flag. Words match exactly, so a capital, a trailing blank or
  // an added "s" is enough to miss.
  const std::vector<std::vector<std::string>> cases = {
      {},          {"cleanup"}, {"cleanup", "-z"}, {"frobnicate", "-z"},
      {"Version"}, {"Info"},    {"list "},         {"versions"},
      {""},        {"-y"},
  };
  for (const auto& args : cases) {
    auto r = kuv(args);
    EXPECT_EQ(r.out, help) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(CliTest, VersionIgnoresOperands) {
  // Flags end at the first operand. In the last case "-z" follows "extra" and is ignored, while
  // "version -v" is fatal.
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"version", "extra", "words"}, {"version", "extra", "-z"}};
  for (const auto& args : cases) {
    auto r = kuv(args);
    EXPECT_EQ(r.out, version);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(CliTest, InvalidFlagIsFatalBeforeAnyOutput) {
  // `shown` is the argument the report must name. Each command takes its own flags, so "-y" fails
  // for list; "-ye" is not split into letters; after a valid "-y" the report names "-x"; and "-%d"
  // must come out unformatted.
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"version", "-v"}, "-v"},
      {{"info", "-e", "pkg"}, "-e"},
      {{"list", "-y"}, "-y"},
      {{"list", "-x"}, "-x"},
      {{"install", "-e", "f"}, "-e"},
      {{"install", "--y", "f"}, "--y"},
      {{"install", "-ye", "f"}, "-ye"},
      {{"install", "-", "f"}, "-"},
      {{"install", "--", "f"}, "--"},
      {{"install", "-y", "-x", "f"}, "-x"},
      {{"install", "-%d"}, "-%d"},
      {{"remove", "-Y", "p"}, "-Y"},
      {{"remove", "-y", "-\xff\n"}, "-\xff\n"},
  };
  for (const auto& c : cases) {
    auto r = kuv(c.args);
    EXPECT_EQ(r.out, "") << c.shown;
    // The report ends in exactly one newline: "-v" gets one added, while "-\xff\n" already brings
    // its own.
    EXPECT_EQ(fatalMessage(r.err),
              "Invalid flag " + c.shown + (c.shown.ends_with('\n') ? "" : "\n"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(CliTest, FatalReportCarriesLocalDateAndTime) {
  auto r = kuv({"version", "-v"});
  // Stops the test here on a short report, since the indexing below reaches 19 and substr(20)
  // throws on fewer than 20 characters.
  ASSERT_GE(r.err.size(), 20u);
  // YYYY/MM/DD HH:MM:SS followed by one blank
  for (size_t i : {4u, 7u}) EXPECT_EQ(r.err[i], '/');
  // The date fills 0 to 9 and the time starts at 11, which puts its colons at 13 and 16.
  for (size_t i : {13u, 16u}) EXPECT_EQ(r.err[i], ':');
  EXPECT_EQ(r.err[10], ' ');
  EXPECT_EQ(r.err[19], ' ');
  EXPECT_EQ(r.err.substr(20), "Invalid flag -v\n");
}

// For the commands whose output is their whole job, output that cannot be
// written is a failure; an install or a removal goes on, and its change
// stands.
TEST_F(CliTest, OutputThatCannotBeWritten) {
  makeEntry(root(), "p", infoText("p", "1"), "");
  writePackage(dir / "q.tar.gz", infoText("q", "1"), {{.name = "files/q", .data = "q"}});
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The order matters: the removal needs the q installed just before it, and leaves the root ready
  // for the second redirection.
  const Case cases[] = {
      {{"list"}, 1},
      {{"info", "p"}, 1},
      {{"info", "missing"}, 1},
      {{"version"}, 1},
      {{}, 1},  // the help text
      {{"install", "-y", dir / "q.tar.gz"}, 0},
      {{"remove", "-y", "q"}, 0},
  };
  // A full device, and standard output closed: a closed descriptor is a
  // failed write too, never a quiet success.
  const std::pair<std::string, std::string> outputs[] = {
      {">/dev/full", "No space left on device"},
      {">&-", "Bad file descriptor"},
  };
  for (const auto& [redirect, reason] : outputs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(redirect + " " + testing::PrintToString(c.args));
      // With sh -c, the first argument after the script becomes $0 and the rest "$@", so kuv's own
      // argument list runs unchanged and only the redirection is shell text.
      std::vector<std::string> args = {"sh", "-c", "exec \"$0\" \"$@\" " + redirect};
      const auto kuvArgv = kuvArgs(c.args);
      args.insert(args.end(), kuvArgv.begin(), kuvArgv.end());
      auto r = runProgram(args, {.cwd = dir.path()});
      EXPECT_EQ(r.status, c.status);
      if (c.status == 1)
        EXPECT_EQ(fatalMessage(r.err), "write standard output: " + reason + "\n");
      else
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(entry("q")));
    EXPECT_FALSE(exists(root("q")));
  }
}

}  // namespace
}  // namespace kuvtest
