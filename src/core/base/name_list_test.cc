#include "core/base/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv {
namespace {

// Names given back whole wherever they fall: filling a block to its last
// byte, empty ones there and at a block's start, and the longest names,
// which take a block each.
TEST(NameListTest, NamesComeBackWholeAcrossBlocks) {
  const size_t block = size_t{1} << 16;
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {"a block filled exactly, then an empty name", {block - 10, 10, 0, 5}},
      {"empty names around a name that does not fit", {0, block - 1, 0, 2, 0}},
      {"the longest names, one to a block", {65535, 65535, 1, 65535, 0}},
      {"a last byte left over", {block - 1, 1, 1}},
      {"many short names", std::vector<size_t>(70000, 3)},
  };
  for (const Case& c : cases) {
    NameList list;
    std::vector<std::string> want;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      want.push_back(std::string(c.lengths[i], static_cast<char>('a' + i % 26)));
      list.add(want.back());
    }
    ASSERT_EQ(list.size(), want.size()) << c.what;
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(list[i], want[i]) << c.what << ", name " << i;
  }
}

// Every hash inserted is found, 0 and the values that fold to it
// included, through the table's growth; a set finds nothing before the
// first insert.
TEST(NameListTest, HashSetFindsEveryHashInserted) {
  HashSet set;
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.contains(42));
  std::vector<uint64_t> hashes = {0, 1, 0x100000001ull, 0xffffffff00000000ull, UINT64_MAX};
  for (uint64_t i = 0; i < 100000; ++i) hashes.push_back(i * 0x9e3779b97f4a7c15ull);
  for (uint64_t h : hashes) set.insert(h);
  for (uint64_t h : hashes) set.insert(h);  // a second insert changes nothing
  for (uint64_t h : hashes) ASSERT_TRUE(set.contains(h)) << h;
  size_t strays = 0;
  for (uint64_t i = 1; i <= 100000; ++i) strays += set.contains(i * 0xc2b2ae3d27d4eb4full);
  // Only the low 32 bits count: a few hashes never inserted may be found.
  EXPECT_LT(strays, 20u);
}

}  // namespace
}  // namespace kuv
