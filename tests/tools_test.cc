// The tools around kuv, end to end: `make install`'s layout, the manual
// page and the bash and zsh completions (the package builder kuv-mkpkg is
// in mkpkg_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools_common.h"

namespace kuvtest {
namespace {

// The test binary lives at the top of the build directory.
std::string buildDir() {
  std::string bin = KUV_TEST_BINARY;
  // Drops the last path element: "/b/kuv" gives "/b".
  return bin.substr(0, bin.rfind('/'));
}

// Takes the order out of the comparison, so expected lists have to be written in byte order.
std::vector<std::string> sortedLines(const std::string& text) {
  auto out = lines(text);
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// make install

TEST(InstallLayoutTest, PutsEveryFileBelowThePrefix) {
  // A missing tool fails the test instead of skipping it, so a machine without cmake cannot pass
  // unnoticed.
  ASSERT_TRUE(toolInstalled("cmake"));
  TempDir prefix;
  // The component keeps the build's install_manifest.txt, which `make
  // uninstall` reads, as it was.
  const std::string manifest = buildDir() + "/install_manifest.txt";
  // The build directory may or may not have been installed from before, so both cases are
  // remembered and the state afterwards is held against this one.
  const bool hadManifest = exists(manifest);
  const std::string manifestBefore = hadManifest ? readFile(manifest) : "";
  // With a component named, cmake writes its list of files under a name of the component's own,
  // which is what keeps the plain manifest untouched.
  auto r = runProgram(
      {"cmake", "--install", buildDir(), "--prefix", prefix.path(), "--component", "kuv"}, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(exists(manifest), hadManifest);
  if (hadManifest) {
    EXPECT_EQ(readFile(manifest), manifestBefore);
  }

  // The flag says whether the file must be executable; a page or completion with an execute bit
  // fails just as a program without one does.
  const std::vector<std::pair<std::string, bool>> installed = {
      {"bin/kuv", true},
      {"bin/kuv-mkpkg", true},
      {"share/man/man1/kuv.1", false},
      {"share/bash-completion/completions/kuv", false},
      {"share/bash-completion/completions/kuv-mkpkg", false},
      {"share/zsh/site-functions/_kuv", false},
  };
  for (const auto& [rel, executable] : installed) {
    ASSERT_TRUE(exists(prefix / rel)) << rel;
    // Masking with 0111 asks whether user, group or others may execute, so 0755 counts as
    // executable and 0644 does not.
    EXPECT_EQ((modeOf(prefix / rel) & 0111) != 0, executable) << rel;
  }
  EXPECT_EQ(readFile(prefix / "share/man/man1/kuv.1"), readFile(sourceDir + "/docs/kuv.1"));
  EXPECT_EQ(readFile(prefix / "share/zsh/site-functions/_kuv"),
            readFile(sourceDir + "/completions/_kuv"));

  // The installed programs run from there (version only prints).
  auto v = runProgram({prefix / "bin/kuv", "version"}, {});
  // The version is spelled out here and has to change with kuv's own; the manual page test below
  // reads it from the program instead.
  EXPECT_EQ(v.out, "Tolvin Package Manager (KUV)\nVersion: 0.0.3\n");
  auto h = runProgram({prefix / "bin/kuv-mkpkg", "-h"}, {});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Usage: kuv-mkpkg"), std::string::npos) << h.out;
}

// ---------------------------------------------------------------------------
// The manual page

const std::string manPage = sourceDir + "/docs/kuv.1";

TEST(ManPageTest, GroffFindsNothingToWarnAbout) {
  ASSERT_TRUE(toolInstalled("groff"));
  // -ww turns on every warning and -z drops the formatted page. Warnings alone do not make groff
  // fail, so the empty standard error is the check that counts.
  auto r = runProgram({"groff", "-man", "-Tutf8", "-ww", "-z", manPage}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ManPageTest, MandocLintIsClean) {
  ASSERT_TRUE(toolInstalled("mandoc"));
  auto r = runProgram({"mandoc", "-Tlint", "-Wwarning", manPage}, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both streams are joined, so a message is caught whichever of them mandoc writes it to.
  EXPECT_EQ(r.out + r.err, "");
}

TEST(ManPageTest, TitleCarriesTheVersionKuvPrints) {
  TempDir dir;
  auto v = runKuv({"version"}, {.cwd = dir.path()});
  const std::string prefix = "Version: ";
  auto at = v.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << v.out;
  // Cuts out what stands between the prefix and the end of the line: "Version: 0.0.3\n" gives
  // "0.0.3".
  std::string version = v.out.substr(at + prefix.size());
  version = version.substr(0, version.find('\n'));

  // Stays empty when the page has no .TH line, and the search below then fails.
  std::string title;
  for (const auto& line : lines(readFile(manPage)))
    if (line.rfind(".TH ", 0) == 0) title = line;
  // The quotes belong to the pattern: without the closing one, version 0.0.3 would also be found
  // in a title that says 0.0.31.
  EXPECT_NE(title.find("\"kuv " + version + "\""), std::string::npos) << title;
}

// Every command word of the help text has its entry in COMMANDS.
TEST(ManPageTest, DescribesEveryCommandOfTheHelpText) {
  TempDir dir;
  auto help = runKuv({}, {.cwd = dir.path()});
  const std::string page = readFile(manPage);
  int commands = 0;
  for (const auto& line : lines(help.out)) {
    if (line.rfind("kuv ", 0) != 0) continue;
    // The word runs from offset 4 to the next blank or bar: in a line starting "kuv list " the
    // blank is at 8, so 8 - 4 = 4 characters are taken. With neither present the count becomes
    // huge and substr stops at the end of the line.
    std::string word = line.substr(4, line.find_first_of(" |", 4) - 4);
    ++commands;
    // The entry may be the word alone, or the word with arguments under .B or .BI. The line feed
    // or blank after it keeps a command from passing because a longer one begins with the same
    // letters.
    EXPECT_TRUE(page.find("\n.B " + word + "\n") != std::string::npos ||
                page.find("\n.B " + word + " ") != std::string::npos ||
                page.find("\n.BI " + word + " ") != std::string::npos)
        << word;
  }
  // Guards the loop itself: if the help text changed its layout and no line began with "kuv ",
  // nothing would have been checked. A new command needs this number raised.
  EXPECT_EQ(commands, 6) << help.out;
}

// ---------------------------------------------------------------------------
// Shell completion

// A database directory and a directory of package files to complete from.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "hello" and "hex" share a prefix, "two words" needs quoting in bash, and ".hidden" is
    // expected only once the word begins with a dot.
    for (const char* name : {"hello", "hex", "two words", ".hidden"}) makeDirs(db + "/" + name);
    writeFile(db + "/stray", "");  // anything in the directory counts as installed
    makeDirs(dir / "pkgs/sub");
    // c.txt and d.tar are there to be left out, and sub is a directory a user may descend into on
    // the way to x.tar.gz.
    for (const char* name : {"a.tar.gz", "b.tgz", "c.txt", "d.tar", "sub/x.tar.gz"})
      writeFile(dir / ("pkgs/" + std::string(name)), "");
  }
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::string db = dir / "db";
};

// One command line and what it should offer. Both runners sort what they return, so expected must
// be sorted too; an empty list means that nothing is offered and nothing goes wrong.
struct CompletionCase {
  std::vector<std::string> words;  // the last one is the word at the cursor
  std::vector<std::string> expected;
};

// Completions that both shells offer alike (bash quotes "two words").
const std::vector<CompletionCase> commonCases = {
    {{"kuv", "re"}, {"remove"}},
    {{"kuv", "remove", "he"}, {"hello", "hex"}},
    {{"kuv", "remove", "-"}, {"-y"}},
    {{"kuv", "remove", "-y", "-"}, {}},     // -y given already
    {{"kuv", "remove", "hello", "-"}, {}},  // a flag only before operands
    {{"kuv", "remove", "-y", "he"}, {"hello", "hex"}},
    {{"kuv", "info", "-"}, {}},  // info takes no flag
    {{"kuv", "info", "hello", "he"}, {"hello", "hex"}},
    {{"kuv", "install", "-"}, {"-y"}},
    {{"kuv", "install", "pkgs/a.tar.gz", "-"}, {}},
    {{"kuv", "list", "-"}, {"-e"}},
    {{"kuv", "list", "-e", "-"}, {}},
    {{"kuv", "version", ""}, {}},
    {{"kuv", "cleanup", ""}, {}},
};

// Runs the bash completion function registered for words[0] with the
// cursor on the last word; its sorted COMPREPLY, or the failure.
std::vector<std::string> bashComplete(const std::vector<std::string>& words, const std::string& db,
                                      const std::string& cwd) {
  // Looks the function up in the registration rather than by a fixed name: from "complete -F _kuv
  // kuv" the two expansions leave "_kuv". COMP_CWORD counts from 0, so "kuv remove he" gives 3 - 1
  // = 2. The function gets command, current and previous word, as bash itself would pass them.
  // Exit 3 means the file did not load, 4 that the command has no completion. The last line skips
  // printf for an empty reply, which would otherwise print one blank line.
  const std::string script = R"(
source "$1" || exit 3
export KUV_COMPLETION_DBDIR=$2
shift 2
spec=$(complete -p "$1") || exit 4
fn=${spec#*-F }
fn=${fn%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
)";
  // The "bash" after the script becomes $0, so the completion file is $1, the database $2 and the
  // words follow from $3.
  std::vector<std::string> args = {
      "bash", "--norc", "--noprofile", "-c", script, "bash", sourceDir + "/completions/kuv.bash",
      db};
  args.insert(args.end(), words.begin(), words.end());
  // Words such as "pkgs/" are relative, so the shell has to run in the directory that holds them.
  auto r = runProgram(args, {.cwd = cwd});
  // A failure comes back as one odd entry that no case expects, so the caller's comparison fails
  // and shows the status and error text. Mere noise on standard error counts as well.
  if (r.status != 0 || !r.err.empty())
    return {"<status " + std::to_string(r.status) + "> " + r.err};
  return sortedLines(r.out);
}

TEST_F(CompletionTest, BashRegistersBothCommands) {
  auto r = runProgram(
      {"bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p kuv kuv-mkpkg", "bash",
       sourceDir + "/completions/kuv.bash"},
      {});
  EXPECT_EQ(r.err, "");
  // "-o default" lets bash fall back to file names when the function offers nothing; kuv is
  // registered without it. bashComplete calls the function directly, so that fallback does not
  // show in its results.
  EXPECT_EQ(r.out, "complete -F _kuv kuv\ncomplete -o default -F _kuv_mkpkg kuv-mkpkg\n");
}

TEST_F(CompletionTest, BashCompletes) {
  std::vector<CompletionCase> cases = commonCases;
  // Cases that depend on bash: names arrive with the blank escaped, and files are listed by the
  // function itself, so real entries below pkgs appear, directories without a closing slash.
  const std::vector<CompletionCase> bashOnly = {
      {{"kuv", ""}, {"cleanup", "info", "install", "list", "remove", "version"}},
      {{"kuv", "in"}, {"info", "install"}},
      {{"kuv", "remove", ""}, {"hello", "hex", "stray", "two\\ words"}},
      {{"kuv", "remove", "t"}, {"two\\ words"}},
      {{"kuv", "remove", "."}, {".hidden"}},
      {{"kuv", "info", ""}, {"hello", "hex", "stray", "two\\ words"}},
      // Package files and directories to descend into; nothing else.
      {{"kuv", "install", "pkgs/"}, {"pkgs/a.tar.gz", "pkgs/b.tgz", "pkgs/sub"}},
      {{"kuv", "install", "-y", "pkgs/s"}, {"pkgs/sub"}},
      {{"kuv", "install", "pkgs/sub/"}, {"pkgs/sub/x.tar.gz"}},
      {{"kuv", "install", "pkgs/a.tar.gz", "pkgs/b"}, {"pkgs/b.tgz"}},
      {{"kuv-mkpkg", "-"}, {"-d", "-h", "-i", "-n", "-t", "-v"}},
      {{"kuv-mkpkg", "-n", ""}, {}},
  };
  cases.insert(cases.end(), bashOnly.begin(), bashOnly.end());
  for (const auto& c : cases)
    EXPECT_EQ(bashComplete(c.words, db, dir.path()), c.expected) << testing::PrintToString(c.words);
}

TEST_F(CompletionTest, BashWithoutDatabaseOffersNoNames) {
  // The result must be an empty list and not a failure entry, so the function also has to keep
  // quiet on standard error when the directory is missing.
  EXPECT_EQ(bashComplete({"kuv", "remove", ""}, dir / "missing", dir.path()),
            std::vector<std::string>{});
}

TEST(ZshCompletionTest, Parses) {
  ASSERT_TRUE(toolInstalled("zsh"));
  // -n makes zsh read the file without running it, so this finds syntax errors only; behaviour is
  // left to ZshCompletes.
  auto r = runProgram({"zsh", "-n", sourceDir + "/completions/_kuv"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Runs the zsh completion function outside a completion widget: compadd,
// _describe, _wanted and _files are stand-ins that print, one a line, the
// candidates they are given that begin with the word at the cursor, as
// zsh's own matching would keep them.
std::vector<std::string> zshComplete(const std::vector<std::string>& words, const std::string& db) {
  const std::string script = R"(
fpath=("$1" $fpath)
export KUV_COMPLETION_DBDIR=$2
shift 2
autoload -Uz _kuv
compadd() {
  local -a out
  local arr=
  while (( $# )); do
    case $1 in
      -a) arr=$2; shift 2 ;;
      --) shift; out+=("$@"); break ;;
      -*) shift ;;
      *) out+=("$1"); shift ;;
    esac
  done
  [[ -n $arr ]] && out+=("${(@P)arr}")
  out=( ${(M)out:#${(b)PREFIX}*} )
  (( $#out )) || return 1
  print -rl -- $out
}
_describe() { local -a a; a=("${(@P)4}"); compadd -- ${a%%:*} }
_wanted() { shift 3; "$@" }
_files() { print -r -- "<files $*>" }
_arguments() { print -r -- "<arguments>" }
service=$1
words=("$@")
CURRENT=$#
PREFIX=$words[CURRENT]
_kuv
)";
  // -f keeps the user's start-up files from changing the result. The second "zsh" is $0, which
  // makes the completions directory $1.
  std::vector<std::string> args = {"zsh", "-f", "-c", script, "zsh", sourceDir + "/completions",
                                   db};
  args.insert(args.end(), words.begin(), words.end());
  auto r = runProgram(args, {});
  // A completion function returns 1 when it added nothing.
  const bool ok = r.err.empty() && (r.out.empty() ? r.status == 1 : r.status == 0);
  // Output and status have to agree: candidates with a non-zero status, or none with status 0, are
  // reported as a failure together with whatever was printed.
  if (!ok) return {"<status " + std::to_string(r.status) + "> " + r.out + r.err};
  return sortedLines(r.out);
}

TEST_F(CompletionTest, ZshCompletes) {
  ASSERT_TRUE(toolInstalled("zsh"));
  std::vector<CompletionCase> cases = commonCases;
  const std::vector<CompletionCase> zshOnly = {
      {{"kuv", ""}, {"cleanup", "info", "install", "list", "remove", "version"}},
      {{"kuv", "remove", ""}, {"hello", "hex", "stray", "two words"}},
      {{"kuv", "remove", "."}, {".hidden"}},
      {{"kuv", "info", "x", "t"}, {"two words"}},
      {{"kuv", "install", ""}, {"<files -g *.(tar.gz|tgz)(-.)>"}},
      {{"kuv", "install", "-y", "a.tgz", ""}, {"<files -g *.(tar.gz|tgz)(-.)>"}},
      {{"kuv-mkpkg", ""}, {"<arguments>"}},
  };
  cases.insert(cases.end(), zshOnly.begin(), zshOnly.end());
  for (const auto& c : cases)
    EXPECT_EQ(zshComplete(c.words, db), c.expected) << testing::PrintToString(c.words);
}

}  // namespace
}  // namespace kuvtest
