// The confirmation prompt end to end, with the remove command as its
// vehicle: how answers are judged, and that each question reads exactly the
// next line of standard input, whatever standard input is.
#include <gtest/gtest.h>

#include "testutil.h"

namespace kuvtest {
namespace {

const std::string& question = out::removeQuestion;
using out::shown;

class PromptTest : public KuvRootTest {
 protected:
  // Entries without files, so that an accepted removal prints only the
  // entry's line.
  void install(const std::vector<std::string>& names) {
    for (const auto& n : names) makeEntry(root(), n, infoText(n, "1.0"), "");
  }
  // What accepting the removal of an entry without files prints.
  static std::string removed(const std::string& name) {
    return out::entryGone(name) + out::removed(name);
  }
  // What `kuv remove NAMES` prints when `accepted` says which are removed.
  static std::string expected(const std::vector<std::string>& names,
                              const std::vector<bool>& accepted) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
      text +=
          shown(names[i]) + question + (accepted[i] ? removed(names[i]) : out::skipping(names[i]));
    return text;
  }
  RunResult remove(const std::vector<std::string>& names, Stdin in) {
    std::vector<std::string> args{"remove"};
    args.insert(args.end(), names.begin(), names.end());
    return kuv(args, {.in = std::move(in)});
  }
};

TEST_F(PromptTest, Answers) {
  struct Case {
    std::string in;
    bool accepted;
  } cases[] = {
      {"y\n", true},
      {"Y\n", true},
      {"yes\n", true},
      {"YES\n", true},
      {"Yes\n", true},
      {"yEs\n", true},
      {"  y \t\n", true},
      {"\tyes\t\n", true},
      {"y\r\n", true},
      {" YES \r\n", true},
      {"\v\fy\n", true},
      {"\xC2\xA0yes\xE3\x80\x80\n", true},
      {"y", true},
      {"yes", true},
      {"ye\n", false},
      {"yess\n", false},
      {"yes please\n", false},
      {"n\n", false},
      {"no\n", false},
      {"1\n", false},
      {"\n", false},
      {"", false},
      {"y e s\n", false},
      {"\xEF\xBC\xB9\n", false},
      {std::string("y\0\n", 3), false},
      {"\ny\n", false},
      {"\r\ny\n", false},
  };
  for (const auto& c : cases) {
    install({"a"});
    auto r = remove({"a"}, Stdin::fromPipe(c.in));
    EXPECT_EQ(r.out, expected({"a"}, {c.accepted})) << testing::PrintToString(c.in);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Each question reads the next line, also when the lines arrive together
// from a pipe or a file; nothing after the answer's line feed is lost.
TEST_F(PromptTest, EachQuestionReadsTheNextLine) {
  for (Stdin in : {Stdin::fromPipe("y\nn\ny\n"), Stdin::fromFile("y\nn\ny\n")}) {
    install({"a", "b", "c"});
    auto r = remove({"a", "b", "c"}, in);
    EXPECT_EQ(r.out, expected({"a", "b", "c"}, {true, false, true})) << in.kind;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listTree(root("var/lib/kuv/installed")),
              (std::vector<std::string>{"b/", "b/files", "b/info"}));
    (void)remove({"b"}, Stdin::fromPipe("y\n"));
  }
  install({"a", "b"});
  auto r = remove({"a", "b"}, Stdin::fromFile("y\ny\n"));
  EXPECT_EQ(r.out, expected({"a", "b"}, {true, true}));
}

TEST_F(PromptTest, EndOfInputRefusesEveryLaterQuestion) {
  for (Stdin in : {Stdin::fromPipe("y"), Stdin::fromFile("y"), Stdin::none(), Stdin{}}) {
    install({"a", "b"});
    auto r = remove({"a", "b"}, in);
    bool first = !in.data.empty();
    EXPECT_EQ(r.out, expected({"a", "b"}, {first, false})) << in.kind;
    EXPECT_EQ(r.err, "") << in.kind;
    EXPECT_EQ(r.status, 0) << in.kind;
    (void)kuv({"remove", "-y", "a", "b"});
  }
}

TEST_F(PromptTest, LongAnswerLineIsOneAnswer) {
  install({"a", "b", "c"});
  auto r = remove({"a", "b", "c"}, Stdin::fromPipe(std::string(10000, 'y') + "\n" +
                                                   std::string(9997, ' ') + "yes\n" + "y\n"));
  EXPECT_EQ(r.out, expected({"a", "b", "c"}, {false, true, true}));
}

// With -y nothing is asked and standard input is left as it was: the shell's
// cat after kuv still finds all of it.
TEST_F(PromptTest, FlagYNeverReadsStandardInput) {
  install({"a", "b"});
  std::string script = "'" + std::string(KUV_TEST_BINARY) + "' remove -y -y a b && cat";
  auto r = runProgram({"sh", "-c", script}, {.in = Stdin::fromPipe("n\nn\n"), .cwd = dir.path()});
  EXPECT_EQ(r.out, shown("a") + removed("a") + shown("b") + removed("b") + "n\nn\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kuvtest
