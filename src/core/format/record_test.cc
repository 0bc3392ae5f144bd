/*
 * Checks the record parser and renderer against exact records, messages and bytes. One table holds
 * texts the parser accepts, another texts it refuses, and the last test renders a record and
 * parses the result back.
 */
#include "core/format/record.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

// Both lists stay empty, so comparing whole records also shows that the parser put nothing in
// them.
packageInfo record(std::string name, std::string description, std::string version,
                   std::string type) {
  return {std::move(name), std::move(description), std::move(version), std::move(type), {}, {}};
}

TEST(RecordTest, ParsesByTheLineRules) {
  // A tab makes a whole line blank but is not trimmed beside a key, so "\tname" is an unknown key.
  // The length 10 in the last row carries the text past its NUL, where a bare literal would end.
  struct Case {
    const char* what;
    std::string text;
    packageInfo want;
  } cases[] = {
      {"empty text", "", record("", "", "", "")},
      {"blank lines only", "\n  \t\n\r\n\xE3\x80\x80\n", record("", "", "", "")},
      {"all four keys", "name: hello\ndescription: Says hello\nversion: 1.0\ntype: bin\n",
       record("hello", "Says hello", "1.0", "bin")},
      {"no blanks or many", "name:hello\n   version   :    2.0   \n",
       record("hello", "", "2.0", "")},
      {"colons in the value", "description: a: b: c\n", record("", "a: b: c", "", "")},
      {"CRLF keeps the CR", "name: x\r\n\r\nversion: 1\r\n", record("x\r", "", "1\r", "")},
      {"tab after colon stays", "name:\thello\n", record("\thello", "", "", "")},
      {"tab before key: ignored", "\tname: hello\n", record("", "", "", "")},
      {"capitals and lists ignored", "Name: A\ndepends: b\nprovides: c\n", record("", "", "", "")},
      {"last value wins", "version: 1\nversion: 2", record("", "", "2", "")},
      {"only a colon", ":\n", record("", "", "", "")},
      {"byte-order mark", "\xEF\xBB\xBFname: x\nversion: 1\n", record("", "", "1", "")},
      {"no-break space line is blank", "\xC2\xA0\nname: n\n", record("n", "", "", "")},
      {"NUL bytes are data", std::string("name: a\0b\n", 10),
       record(std::string("a\0b", 3), "", "", "")},
  };
  for (const auto& c : cases) {
    auto got = readPackageInfo(c.text);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_TRUE(got->depends.empty() && got->provides.empty());
  }
}

TEST(RecordTest, LineWithoutColonIsRefusedWithItsNumber) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"hello", "invalid pkg.info format at line 0"},
      {"name: a\n\nbroken\nversion: 1", "invalid pkg.info format at line 2"},
      {"name: a\n\n\n\n\n\n\n\n\n\n\nbad\n", "invalid pkg.info format at line 11"},
      {"\xEF\xBB\xBF\n", "invalid pkg.info format at line 0"},  // the mark is no space
      {"name: a\r\n\x0b\x0c\xC2\x85\nx\x01\n", "invalid pkg.info format at line 2"},
  };
  for (const auto& c : cases) {
    auto got = readPackageInfo(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(RecordTest, RendersFourLinesAndParsesBack) {
  // The colon in the description must survive the split at the first one, and the empty type
  // leaves "type: " with a trailing space that trimming turns back into an empty value.
  auto info = record("hello", "Says: hello", "1.0", "");
  EXPECT_EQ(createInfoFile(info), "name: hello\ndescription: Says: hello\nversion: 1.0\ntype: \n");
  auto back = readPackageInfo(createInfoFile(info));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);
  EXPECT_EQ(createInfoFile(packageInfo{}), "name: \ndescription: \nversion: \ntype: \n");
}

}  // namespace
}  // namespace kuv
