// The tar reader and the records that extend a header: pax extended and
// global headers, their sizes and their bounds, and sparse members of each
// kind.
#include "core/format/tar_reader.h"
#include "core/format/tar_reader_test.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

using namespace std::string_literals;
using namespace tartest;

// An old GNU sparse member ('S') keeps four pieces of its map in the
// header; more go into extension blocks between the header and the data.
TEST(TarReaderTest, OldGnuSparseMapExtensions) {
  // A sparse header flagged "extended" (byte 482), its real size after it.
  auto sparseHeader = [](const std::string& name, uint64_t stored, bool extended) {
    std::string h = patched(header(name, 'S', stored), 257, "ustar  \0"s);
    h = patched(h, 386,
                "00000000000\0"
                "00000000001\0"s);
    return patched(h, 482, std::string(extended ? "\1" : "\0", 1) + "00000100000\0"s);
  };
  // An extension block: map entries, then whether another block follows.
  auto mapBlock = [](bool more) {
    std::string b(512, '\0');
    for (int i = 0; i < 21; i++)
      b.replace(i * 24, 24,
                "00000000100\0"
                "00000000001\0"s);
    b[504] = more ? 1 : 0;
    return b;
  };
  std::string next = header("next", '0', 2) + padded("ok");
  const ArchiveCase cases[] = {
      {"no extension", sparseHeader("files/s", 3, false) + padded("abc") + next, 2, ""},
      {"one extension block",
       sparseHeader("files/s", 3, true) + mapBlock(false) + padded("abc") + next, 2, ""},
      {"three extension blocks",
       sparseHeader("files/s", 3, true) + mapBlock(true) + mapBlock(true) + mapBlock(false) +
           padded("abc") + next,
       2, ""},
      {"cut inside the extension blocks",
       sparseHeader("files/s", 3, true) + mapBlock(true) + mapBlock(true).substr(0, 100), 0,
       "tar t.tar: unexpected end of archive"},
      {"cut after an extension block that asks for another",
       sparseHeader("files/s", 3, true) + mapBlock(true), 0,
       "tar t.tar: unexpected end of archive"},
  };
  for (const auto& c : cases) {
    std::string archive = c.archive + (c.error.empty() ? zeroBlock + zeroBlock : "");
    Listing got = list(archive);
    EXPECT_EQ(got.error, c.error) << c.what;
    ASSERT_EQ(got.members.size(), c.members) << c.what;
    if (c.members == 2) {
      EXPECT_EQ(got.members[0].type, 'S') << c.what;
      EXPECT_EQ(got.members[0].data, "abc") << c.what;
      EXPECT_EQ(got.members[1].data, "ok") << c.what;
    }
  }
  // Extension blocks belong to 'S' members only.
  std::string plain = patched(header("files/p", '0', 3), 482, "\1"s);
  Listing got = list(plain + padded("abc") + next + zeroBlock + zeroBlock);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.members.size(), 2u);
  EXPECT_EQ(got.members[0].data, "abc");
}

// pax sparse files, in each version of the keywords: their data is the
// stored pieces (with the map first, in 1.0), not the file, so they are
// marked for the installer, under the name every reader shows.
TEST(TarReaderTest, PaxSparseMembersAreMarked) {
  std::string v00 =
      paxRecord("GNU.sparse.size", "3145731") + paxRecord("GNU.sparse.numblocks", "1") +
      paxRecord("GNU.sparse.offset", "3145728") + paxRecord("GNU.sparse.numbytes", "3");
  std::string v01 =
      paxRecord("GNU.sparse.size", "3145731") + paxRecord("GNU.sparse.numblocks", "1") +
      paxRecord("GNU.sparse.map", "3145728,3") + paxRecord("GNU.sparse.name", "files/big");
  std::string v10 = paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                    paxRecord("GNU.sparse.name", "files/big") +
                    paxRecord("GNU.sparse.realsize", "3145731");
  struct Case {
    const char* what;
    std::string records;
    std::string headerName;
    std::string data;
    std::string wantName;
  } cases[] = {
      {"version 0.0", v00, "files/big", "abc", "files/big"},
      {"version 0.1", v01, "files/GNUSparseFile.7/big", "abc", "files/big"},
      {"version 1.0", v10, "files/GNUSparseFile.7/big", padded("1\n3145728\n3\n") + "abc",
       "files/big"},
      {"version 1.0 with a pax path", paxRecord("path", "files/p") + v10,
       "files/GNUSparseFile.7/big", padded("1\n3145728\n3\n") + "abc", "files/big"},
  };
  for (const auto& c : cases) {
    Listing got = list(extension('x', c.records) + header(c.headerName, '0', c.data.size()) +
                       padded(c.data) + header("next", '0', 0) + zeroBlock + zeroBlock);
    EXPECT_EQ(got.error, "") << c.what;
    ASSERT_EQ(got.members.size(), 2u) << c.what;
    EXPECT_TRUE(got.members[0].sparse) << c.what;
    EXPECT_EQ(got.members[0].name, c.wantName) << c.what;
    EXPECT_TRUE(got.members[0].data == c.data) << c.what;
    EXPECT_FALSE(got.members[1].sparse) << c.what;
  }
  // Defaults of a global header describe no member in particular.
  Listing got = list(extension('g', v10) + header("f", '0', 0) + zeroBlock + zeroBlock);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.members.size(), 1u);
  EXPECT_FALSE(got.members[0].sparse);
  EXPECT_EQ(got.members[0].name, "f");
}

TEST(TarReaderTest, PaxSize) {
  std::string hello = padded("hello");
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"size instead of a zero field",
       extension('x', paxRecord("size", "5")) + header("f", '0', 0) + hello},
      {"size over a lying field",
       extension('x', paxRecord("size", "5")) + header("f", '0', 9999) + hello},
      {"size over a damaged field",
       extension('x', paxRecord("size", "5")) + patched(header("f", '0', 0), 124, "xyz") + hello},
      {"size with leading zeros",
       extension('x', paxRecord("size", "0005")) + header("f", '0', 0) + hello},
      {"size in the older 'X' spelling",
       extension('X', paxRecord("size", "5")) + header("f", '0', 0) + hello},
      {"size cancelled by an empty value",
       extension('x', paxRecord("size", "99") + paxRecord("size", "")) + header("f", '0', 5) +
           hello},
  };
  for (const auto& c : cases) {
    Listing got = list(c.archive + header("next", '0', 0) + zeroBlock + zeroBlock);
    EXPECT_EQ(got.error, "") << c.what;
    ASSERT_EQ(got.members.size(), 2u) << c.what;
    EXPECT_EQ(got.members[0].size, 5u) << c.what;
    EXPECT_EQ(got.members[0].data, "hello") << c.what;
  }
}

// A global record that sets a name or a size for every later member is
// read one way by some tools and another by the rest (a name for each
// member, or none; no data, or the header's): refused, however it is
// spelled, whatever follows.
TEST(TarReaderTest, GlobalRecordsThatMoveNamesOrSizesAreRefused) {
  const std::string members = header("files/opt/a", '0', 5) + padded("hello") +
                              header("files/opt/b", '0', 0) + zeroBlock + zeroBlock;
  struct Case {
    std::string records;
    std::string key;
  } cases[] = {
      {paxRecord("path", "files/opt/ghost"), "path"},
      {paxRecord("linkpath", "/etc/passwd"), "linkpath"},
      {paxRecord("size", "0"), "size"},
      {paxRecord("size", ""), "size"},
      {paxRecord("mtime", "1") + paxRecord("size", "1024"), "size"},
  };
  for (const auto& c : cases) {
    Listing got = list(header("f", '0', 0) + extension('g', c.records) + members);
    EXPECT_EQ(got.error, "tar t.tar: pax global header that sets " + c.key + " at offset 512")
        << c.records;
    EXPECT_EQ(got.members.size(), 1u) << c.records;
  }
  Listing got = list(extension('g', "5 a=b\n") + members);
  EXPECT_EQ(got.error, "tar t.tar: invalid pax global header at offset 0");
}

TEST(TarReaderTest, MalformedPaxRecords) {
  const char* bad[] = {
      "5 a=b\n",                         // length too short for the record
      "7 a=b\n",                         // length beyond the data
      "x path=a\n",                      // no length
      " 9 path=a\n",                     // space before the length
      "10 path=ab",                      // no line feed
      "10 path=a\n\n",                   // junk after the records
      "4 =\n",                           // no key
      "7 =abc\n",                        // empty key
      "9 pathab\n",                      // no '='
      "12 size=12a\n",                   // size not a number
      "11 size=-1\n",                    // negative size
      "29 size=99999999999999999999\n",  // size beyond 64 bits
      "28 size=9223372036854775808\n",   // size beyond 63 bits
      "0 \n",
      "",
  };
  for (const char* rec : bad) {
    std::string data = rec;
    if (data.empty()) data = "13 path=a\0bc\n"s;  // NUL inside a name
    Listing got = list(extension('x', data) + header("f", '0', 0) + zeroBlock);
    EXPECT_EQ(got.error, "tar t.tar: invalid pax extended header at offset 0") << data;
  }
}

TEST(TarReaderTest, ExtensionRecordsAreBounded) {
  struct Case {
    char type;
    uint64_t size;
    std::string error;
  } cases[] = {
      {'L', (1 << 20) + 1, "tar t.tar: long name record too large at offset 0"},
      {'K', uint64_t(1) << 40, "tar t.tar: long name record too large at offset 0"},
      {'x', (1 << 20) + 1, "tar t.tar: pax extended header too large at offset 0"},
      {'g', (1 << 20) + 1, "tar t.tar: pax global header too large at offset 0"},
  };
  for (const auto& c : cases) {
    // Nothing follows the header: the reader must refuse before reading.
    Listing got = list(header("././@Ext", c.type, c.size));
    EXPECT_EQ(got.error, c.error) << c.type;
  }
  std::string longest((1 << 20) - 1, 'n');
  Listing got = list(extension('L', longest + '\0') + header("x", '0', 0) + zeroBlock);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.members.size(), 1u);
  EXPECT_TRUE(got.members[0].name == longest);
}

}  // namespace
}  // namespace kuv
