// Shell completion at its edges: names holding a line feed, prefixes typed
// with quotes, the user's glob options, and names no command could take.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include "testutil.h"

namespace kuvtest {
namespace {

const std::string completions = std::string(KUV_SOURCE_DIR) + "/completions";

// The NUL-terminated fields of `text`, sorted.
std::vector<std::string> sortedFields(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs bash's completion for `words` (the cursor on the last one) after
// `setup`, the user's own shell settings. Candidates come back NUL-separated
// and sorted so that one holding a line feed stays one; a failure of the
// completion function (an error message, a non-zero status) comes back as a
// single text beginning with "<".
std::vector<std::string> bashCandidates(const std::string& setup,
                                        const std::vector<std::string>& words,
                                        const std::string& db, const std::string& cwd) {
  const std::string script = R"(
source "$1/kuv.bash" || exit 3
export KUV_COMPLETION_DBDIR=$2
eval "$3"
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
fn=_kuv
[[ $1 == kuv-mkpkg ]] && fn=_kuv_mkpkg
"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 5
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\0' "${COMPREPLY[@]}"
)";
  std::vector<std::string> args = {"bash",      "--norc", "--noprofile", "-c", script, "bash",
                                   completions, db,       setup};
  args.insert(args.end(), words.begin(), words.end());
  auto r = runProgram(args, {.cwd = cwd});
  if (r.status != 0 || !r.err.empty())
    return {"<status " + std::to_string(r.status) + "> " + r.err};
  return sortedFields(r.out);
}

class CompletionEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"hello", "two words", "two\nlines", "it's", ".hidden", "-y", "-x1"})
      makeDirs(db + "/" + name);
    makeDirs(empty);
    makeDirs(dir / "pkgs");
    for (const char* name : {"new\nline.tar.gz", "plain.tgz", ".dot.tar.gz"})
      writeFile(dir / ("pkgs/" + std::string(name)), "");
  }
  TempDir dir;
  std::string db = dir / "db";
  std::string empty = dir / "empty";
};

struct EdgeCase {
  std::string setup;               // shell settings of the user
  std::vector<std::string> words;  // as typed; the last is at the cursor
  std::vector<std::string> expected;
};

TEST_F(CompletionEdgeTest, BashInstalledNames) {
  const std::vector<EdgeCase> cases = {
      // No name beginning with "-": kuv would take it for a flag.
      {"", {"kuv", "remove", ""}, {"$'two\\nlines'", "hello", "it\\'s", "two\\ words"}},
      {"", {"kuv", "info", "x", ""}, {"$'two\\nlines'", "hello", "it\\'s", "two\\ words"}},
      // A prefix typed with quotes or backslashes is the text it stands for.
      {"", {"kuv", "remove", "\"two w"}, {"two\\ words"}},
      {"", {"kuv", "remove", "'two w"}, {"two\\ words"}},
      {"", {"kuv", "remove", "two\\ w"}, {"two\\ words"}},
      {"", {"kuv", "remove", "it\\'"}, {"it\\'s"}},
      {"", {"kuv", "remove", "\"it'"}, {"it\\'s"}},
      {"", {"kuv", "remove", "t\"w\"o"}, {"$'two\\nlines'", "two\\ words"}},
      // Characters special to a glob are matched as themselves.
      {"", {"kuv", "remove", "*"}, {}},
      {"", {"kuv", "remove", "h?llo"}, {}},
      // Hidden names once, whatever dotglob says; "." and ".." never.
      {"", {"kuv", "remove", "."}, {".hidden"}},
      {"shopt -s dotglob", {"kuv", "remove", "."}, {".hidden"}},
      {"shopt -s dotglob",
       {"kuv", "remove", ""},
       {"$'two\\nlines'", "hello", "it\\'s", "two\\ words"}},
      {"shopt -s failglob", {"kuv", "remove", "zz"}, {}},
      {"shopt -s nullglob", {"kuv", "remove", "he"}, {"hello"}},
      {"shopt -s nocaseglob", {"kuv", "remove", "HE"}, {}},
      {"GLOBIGNORE='*hello'", {"kuv", "remove", "he"}, {"hello"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bashCandidates(c.setup, c.words, db, dir.path()), c.expected)
        << c.setup << " " << testing::PrintToString(c.words);
}

TEST_F(CompletionEdgeTest, BashEmptyOrMissingDatabase) {
  for (const std::string setup : {"", "shopt -s failglob", "shopt -s nullglob dotglob"})
    for (const std::string& where : {empty, dir / "missing"})
      for (const std::string word : {"", ".", "x"})
        EXPECT_EQ(bashCandidates(setup, {"kuv", "remove", word}, where, dir.path()),
                  std::vector<std::string>{})
            << setup << " " << where << " " << word;
}

// The options the user had are the options the user keeps.
TEST_F(CompletionEdgeTest, BashLeavesTheShellOptionsAsTheyWere) {
  const std::string show = "shopt -p nullglob failglob dotglob nocaseglob";
  for (const std::string setup : {"shopt -u nullglob failglob dotglob nocaseglob",
                                  "shopt -s nullglob failglob dotglob nocaseglob"}) {
    const std::string script = R"(
source "$1/kuv.bash" || exit 3
export KUV_COMPLETION_DBDIR=$2
)" + setup + "\nbefore=$(" + show +
                               R"()
COMP_WORDS=(kuv remove he); COMP_CWORD=2; _kuv kuv he remove
COMP_WORDS=(kuv install p); COMP_CWORD=2; _kuv kuv p install
after=$()" + show + R"()
[[ $before == "$after" ]] || { printf '%s\n--\n%s\n' "$before" "$after"; exit 1; }
)";
    auto r = runProgram({"bash", "--norc", "--noprofile", "-c", script, "bash", completions, db},
                        {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << setup << "\n" << r.out << r.err;
  }
}

TEST_F(CompletionEdgeTest, BashPackageFiles) {
  const std::vector<EdgeCase> cases = {
      // One candidate, line feed and all: bash quotes file names itself.
      {"", {"kuv", "install", "pkgs/n"}, {"pkgs/new\nline.tar.gz"}},
      {"",
       {"kuv", "install", "pkgs/"},
       {"pkgs/.dot.tar.gz", "pkgs/new\nline.tar.gz", "pkgs/plain.tgz"}},
      {"", {"kuv", "install", "\"pkgs/pl"}, {"pkgs/plain.tgz"}},
      {"", {"kuv", "install", "pkgs/."}, {"pkgs/.dot.tar.gz"}},
      {"shopt -s dotglob", {"kuv", "install", "pkgs/."}, {"pkgs/.dot.tar.gz"}},
      {"shopt -s failglob", {"kuv", "install", "pkgs/zz"}, {}},
      {"shopt -s failglob", {"kuv", "install", "-y", "nothing/"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bashCandidates(c.setup, c.words, db, dir.path()), c.expected)
        << c.setup << " " << testing::PrintToString(c.words);
}

bool haveZsh() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/zsh").c_str(), X_OK) == 0) return true;
  return false;
}

// zsh matches the typed prefix, quoted or not, against what the function
// adds; what matters here is what it adds. compadd and _wanted are stand-ins
// that print the names given to them.
TEST_F(CompletionEdgeTest, ZshOffersNoNameBeginningWithADash) {
  if (!haveZsh()) GTEST_SKIP() << "zsh is not installed";
  for (const std::string setup : {"", "setopt globdots", "setopt nullglob"}) {
    const std::string script = R"(
fpath=("$1" $fpath)
export KUV_COMPLETION_DBDIR=$2
autoload -Uz _kuv
compadd() { while [[ $1 == -* && $1 != -a ]]; do shift; done; print -rN -- "${(@P)2}" }
_wanted() { shift 3; "$@" }
)" + setup + R"(
service=kuv
words=(kuv remove "$3")
CURRENT=3
PREFIX=$3
_kuv
)";
    const std::vector<std::string> visible = {"hello", "it's", "two\nlines", "two words"};
    std::vector<std::string> withHidden = visible;
    withHidden.insert(withHidden.begin(), ".hidden");
    for (const auto& [prefix, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"", visible},
                                                                       {".", withHidden}}) {
      auto r = runProgram({"zsh", "-f", "-c", script, "zsh", completions, db, prefix}, {});
      EXPECT_EQ(r.err, "") << setup;
      EXPECT_EQ(sortedFields(r.out), expected) << setup << " prefix \"" << prefix << "\"";
    }
  }
}

}  // namespace
}  // namespace kuvtest
