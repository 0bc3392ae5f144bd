/*
 * Feeds hand-built tar archives to TarReader and compares the members, data and error text that
 * come back. Most tests are tables: a case's bytes go through list(), and the Listing it returns
 * is checked for both its members and its error, since members returned before a fault still
 * count. Error offsets are exact, so the expected numbers depend on the 512-byte layout of the
 * blocks before the header to blame. The last tests drive next() and readData() by hand, to check
 * partial reads, errors of the source beneath, and a gzip stream as the source.
 */
#include "core/format/tar_reader.h"
#include "core/format/gzip_reader.h"
#include "core/format/tar_reader_test.h"
#include "core/sys/sys_file.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace kuv {
namespace {

using namespace std::string_literals;
using namespace tartest;
using Member = TarBuilder::Member;

// The same archive is read with several piece sizes, because a source may return fewer bytes than
// asked for. With 511-byte pieces readBlock() needs a second call for the last byte of a header,
// and with 1-byte pieces it loops 512 times; neither may change what is listed.
TEST(TarReaderTest, ReadsMembersOfEachKind) {
  // 70000 is not a multiple of 512: it leaves 368 bytes in the last block, so the reader must pass
  // over 144 bytes of padding to find the next header.
  std::string big(70000, 'b');
  std::string archive = TarBuilder()
                            .dir("d/")
                            .file("d/a", "hello")
                            .file("d/suid", big, 04755)
                            .file("d/empty", "", 0600)
                            .symlink("d/link", "a")
                            .add({.name = "d/hard", .type = '1', .linkName = "d/a"})
                            .tar();
  for (size_t piece : {SIZE_MAX, size_t(1), size_t(511)}) {
    Listing got = list(archive, piece);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), 6u);
    const char* names[] = {"d/", "d/a", "d/suid", "d/empty", "d/link", "d/hard"};
    const char types[] = {'5', '0', '0', '0', '2', '1'};
    // The modes are compared whole, so the set-user-ID bit of 04755 has to survive; the reader
    // does not mask the field.
    const uint32_t modes[] = {0755, 0644, 04755, 0600, 0777, 0644};
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(got.members[i].name, names[i]);
      EXPECT_EQ(got.members[i].type, types[i]) << names[i];
      EXPECT_EQ(got.members[i].mode, modes[i]) << names[i];
    }
    EXPECT_EQ(got.members[1].data, "hello");
    EXPECT_TRUE(got.members[2].data == big);
    EXPECT_EQ(got.members[2].size, big.size());
  }
}

TEST(TarReaderTest, NamesOfEachForm) {
  // Offset 257 is where magic and version start, eight bytes in all. Patching all eight matters
  // for v7: formatOf() accepts it only when the version bytes are NUL as well as the magic.
  std::string ustar = header("name", '0', 0);
  std::string gnu = patched(ustar, 257, "ustar  \0"s);
  std::string v7 = patched(ustar, 257, std::string(8, '\0'));
  // The 5000-byte name with its NUL fills ten blocks, so readRecord() has to gather it and then
  // pass over its padding. It ends with "/" on a member of type '0', which is accepted only
  // because that member's size is 0.
  std::string long300(300, 'n'), long5000 = std::string(4999, 'm') + "/";
  // These fill their fields to the last byte and leave no room for a NUL. The reader must stop at
  // the field's width, or the name would run on into the mode.
  std::string full100(100, 'f'), full155(155, 'p');
  // Offset 345 is the prefix field, which counts only under the ustar magic; the GNU and v7 cases
  // put text there to show that it stays out of the name. Where several sources give a name, a pax
  // path wins over a GNU long name, and either wins over the header. An empty pax path withdraws
  // the earlier one, so the header's name returns.
  struct Case {
    const char* what;
    std::string members;
    std::string want;
  } cases[] = {
      {"ustar prefix", patched(ustar, 345, "some/prefix"), "some/prefix/name"},
      {"ustar prefix of 155 bytes", patched(ustar, 345, full155), full155 + "/name"},
      {"name of 100 bytes", header(full100, '0', 0), full100},
      {"GNU: no prefix", patched(gnu, 345, "atime-ctime"), "name"},
      {"v7: no prefix", patched(v7, 345, "junk"), "name"},
      {"GNU long name", extension('L', long300 + '\0') + ustar, long300},
      {"GNU long name without NUL", extension('L', long300) + ustar, long300},
      {"GNU long name, long", extension('L', long5000 + '\0') + ustar, long5000},
      {"GNU long link name dropped", extension('K', long300 + '\0') + ustar, "name"},
      {"pax path", extension('x', paxRecord("path", long300)) + ustar, long300},
      {"pax path among other records",
       extension('x', paxRecord("mtime", "1.5") + paxRecord("path", "p/q") +
                          paxRecord("linkpath", "t") + paxRecord("uid", "0")) +
           ustar,
       "p/q"},
      {"pax path, then empty again",
       extension('x', paxRecord("path", "p") + paxRecord("path", "")) + ustar, "name"},
      {"pax path over GNU long name",
       extension('L', "gnu\0"s) + extension('x', paxRecord("path", "pax")) + ustar, "pax"},
      {"later GNU long name wins", extension('L', "one\0"s) + extension('L', "two\0"s) + ustar,
       "two"},
      {"global pax header ignored",
       extension('g', paxRecord("mtime", "1") + paxRecord("comment", "global")) + ustar, "name"},
      {"older 'X' spelling of a pax header", extension('X', paxRecord("path", "real.txt")) + ustar,
       "real.txt"},
  };
  for (const auto& c : cases) {
    // The extra member after each case also proves that the stream is still at a block boundary
    // once the extension records have been read.
    Listing got = list(c.members + header("next", '0', 0) + zeroBlock + zeroBlock);
    EXPECT_EQ(got.error, "") << c.what;
    ASSERT_EQ(got.members.size(), 2u) << c.what;
    EXPECT_EQ(got.members[0].name, c.want) << c.what;
    // Extensions describe one member only.
    EXPECT_EQ(got.members[1].name, "next") << c.what;
  }
}

// Only a NUL flag is rewritten, to '5' when the name ends with "/" and to '0' otherwise. "file/"
// with an explicit '0' therefore stays '0'. The label has no data here because a 'V' member with a
// size is refused.
TEST(TarReaderTest, TypeFlags) {
  struct Case {
    std::string name;
    char raw;
    char want;
    bool data;  // whether data follows the header
  } cases[] = {
      {"old", '\0', '0', true},       {"olddir/", '\0', '5', false}, {"file/", '0', '0', false},
      {"contiguous", '7', '7', true}, {"hard", '1', '1', false},     {"sym", '2', '2', false},
      {"char", '3', '3', false},      {"block", '4', '4', false},    {"dir/", '5', '5', false},
      {"fifo", '6', '6', false},      {"dumpdir", 'D', 'D', true},   {"sparse", 'S', 'S', true},
      {"multivol", 'M', 'M', true},   {"names", 'N', 'N', true},     {"label", 'V', 'V', false},
      {"vendor", 'A', 'A', true},     {"odd", '\xe9', '\xe9', true},
  };
  // The flag '\xe9' is negative where char is signed and above '6' where it is not. carriesData()
  // tests for both sides of the range '1' to '6', so the type carries data on either kind of
  // platform.
  for (const auto& c : cases) {
    // Unknown types carry data by their size, as every reader passes it over.
    std::string archive = header(c.name, c.raw, c.data ? 700 : 0) +
                          (c.data ? padded(std::string(700, 'd')) : "") + header("next", '0', 0) +
                          zeroBlock + zeroBlock;
    Listing got = list(archive);
    EXPECT_EQ(got.error, "") << c.name;
    // 700 bytes of data need 324 of padding. If the type were wrongly taken to carry no data, the
    // block of 'd' bytes would be read as a header and fail its checksum.
    ASSERT_EQ(got.members.size(), 2u) << c.name;
    EXPECT_EQ(got.members[0].type, c.want) << c.name;
    EXPECT_EQ(got.members[0].data, c.data ? std::string(700, 'd') : "") << c.name;
  }
  // The merged name decides: an old-style entry named by a long-name record.
  Listing got = list(extension('L', "long/dir/\0"s) + header("long/dir", '\0', 0) + zeroBlock);
  // The header's own name has no slash, so '5' can only come from testing the name after the
  // long-name record was merged in. The single zero block followed by the end of input is a
  // regular end.
  ASSERT_EQ(got.members.size(), 1u);
  EXPECT_EQ(got.members[0].type, '5');
}

// Hard links and directories store no data, whatever their size field
// says: every other reader takes the next block for a header. Were the
// "data" passed over, a member hidden in it would be seen by this reader
// alone.
TEST(TarReaderTest, MembersWithoutDataSkipNothing) {
  // One header and one padded block make 1024 bytes, and these become the data of README. A reader
  // at the right place returns them as file contents and does not list the inner name as a member.
  std::string evil = header("files/usr/bin/evil", '0', 5) + padded("EVIL\n");
  std::string readme = header("files/README", '0', evil.size()) + evil;
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"hard link", header("files/h", '1', readme.size())},
      {"directory", header("files/d/", '5', readme.size())},
      {"GNU directory", patched(header("files/d/", '5', readme.size()), 257, "ustar  \0"s)},
  };
  for (const auto& c : cases) {
    Listing got = list(c.header + readme + zeroBlock + zeroBlock);
    EXPECT_EQ(got.error, "") << c.what;
    // readme is 1536 bytes long, which is also the size claimed by the first header. Passing over
    // that many bytes would land on the zero blocks, and only one member would be listed.
    ASSERT_EQ(got.members.size(), 2u) << c.what;
    // The reader reports 0 and not the number in the header, so callers can rely on size being the
    // count of bytes that readData() will give.
    EXPECT_EQ(got.members[0].size, 0u) << c.what;
    EXPECT_EQ(got.members[0].data, "") << c.what;
    EXPECT_EQ(got.members[1].name, "files/README") << c.what;
    EXPECT_TRUE(got.members[1].data == evil) << c.what;
  }
}

// Readers part ways on a size given to such a member by pax, on the header's
// size of a symbolic link, a device, a FIFO or a file named as a directory,
// and on the size of a volume label: some take the data that follows, the
// others none. An archive that means two things is refused.
TEST(TarReaderTest, SizesReadersDisagreeOn) {
  std::string readme = header("files/README", '0', 5) + padded("hello");
  // An extension is a header block and one block of records, 1024 bytes, so the member after it is
  // blamed at offset 1024. With the extra "first" member in between, the offset becomes 1536. The
  // error names the member's header, not the extension's.
  std::string paxSize = extension('x', paxRecord("size", std::to_string(readme.size())));
  // The keyword has no bearing on sizes. Its only purpose is to set paxSeen_, after which a hard
  // link with a size is refused; the flag holds for the rest of the archive, so another member in
  // between makes no difference.
  std::string mtime = extension('x', paxRecord("mtime", "1"));
  // A global header may set mtime, but one that sets path, linkpath or size would be refused
  // itself, before the hard link was reached.
  std::string global = extension('g', paxRecord("mtime", "1"));
  std::string linkWithSize = header("files/h", '1', readme.size());
  // With the magic cleared this is a true v7 header, where a directory is known only by its
  // trailing slash.
  std::string old = patched(header("files/old/", '\0', readme.size()), 257, std::string(8, '\0'));
  struct Case {
    const char* what;
    std::string before;  // the members before the one to blame
    std::string member;
    std::string error;  // empty: read as two members
  } cases[] = {
      {"pax size of a directory", paxSize, header("files/d/", '5', 0),
       "tar t.tar: data for a member that carries none: files/d/ at offset 1024"},
      {"pax size of a symbolic link", paxSize, header("files/s", '2', 0),
       "tar t.tar: data for a member that carries none: files/s at offset 1024"},
      {"pax size of a FIFO", paxSize, header("files/f", '6', 0),
       "tar t.tar: data for a member that carries none: files/f at offset 1024"},
      {"hard link with a size after a pax header", mtime, linkWithSize,
       "tar t.tar: data for a member that carries none: files/h at offset 1024"},
      {"hard link with a size, pax header members before", mtime + header("first", '0', 0),
       linkWithSize, "tar t.tar: data for a member that carries none: files/h at offset 1536"},
      {"hard link with a size after a global header", global, linkWithSize,
       "tar t.tar: data for a member that carries none: files/h at offset 1024"},
      {"pax size 0 of a directory", extension('x', paxRecord("size", "0")),
       header("files/d/", '5', readme.size()), ""},
      {"symbolic link with a size after a pax header", mtime, header("files/s", '2', readme.size()),
       "tar t.tar: data for a member that carries none: files/s at offset 1024"},
      {"hard link with a size in an archive without pax", "", linkWithSize, ""},
      {"volume label with a size", "", header("LABEL", 'V', readme.size()),
       "tar t.tar: volume label with data at offset 0"},
      // GNU tar passes over what these sizes say, the others read none.
      {"symbolic link with a size", "", header("files/s", '2', readme.size()),
       "tar t.tar: data for a member that carries none: files/s at offset 0"},
      {"character device with a size", "", header("files/c", '3', readme.size()),
       "tar t.tar: data for a member that carries none: files/c at offset 0"},
      {"block device with a size", "", header("files/b", '4', readme.size()),
       "tar t.tar: data for a member that carries none: files/b at offset 0"},
      {"FIFO with a size", "", header("files/f", '6', readme.size()),
       "tar t.tar: data for a member that carries none: files/f at offset 0"},
      {"old-style directory with a size", "", old,
       "tar t.tar: data for a member that carries none: files/old/ at offset 0"},
      {"old-style directory with a size, ustar magic", "", header("files/d/", '\0', readme.size()),
       "tar t.tar: data for a member that carries none: files/d/ at offset 0"},
      {"regular file named as a directory, with a size", "", header("files/d/", '0', readme.size()),
       "tar t.tar: data for a member that carries none: files/d/ at offset 0"},
      {"contiguous file named as a directory, with a size", "",
       header("files/d/", '7', readme.size()),
       "tar t.tar: data for a member that carries none: files/d/ at offset 0"},
      {"symbolic link with a pax size 0", extension('x', paxRecord("size", "0")),
       header("files/s", '2', readme.size()), ""},
  };
  for (const auto& c : cases) {
    // When a case is accepted, the next header read must be README's. Its 1024 bytes equal the
    // size in the member's header, so honouring that size would pass over README entirely.
    Listing got = list(c.before + c.member + readme + zeroBlock + zeroBlock);
    EXPECT_EQ(got.error, c.error) << c.what;
    if (c.error.empty()) {
      // Extension members are merged into the one they describe and are not returned by next(), so
      // the 1024 bytes of an extension in `before` add nothing to the count.
      ASSERT_EQ(got.members.size(), c.before.size() > 1024 ? 3u : 2u) << c.what;
      EXPECT_EQ(got.members.back().name, "files/README") << c.what;
    }
  }
}

// GNU tar's volume label leaves its numbers all NUL; every reader takes 0.
TEST(TarReaderTest, AllNulNumbersAreZero) {
  // The mode field is 8 bytes wide at offset 100 and the size field 12 bytes wide at offset 124.
  // parseNumber() has to test for all NULs before it tries octal, because parseOctal() refuses a
  // field without a digit.
  std::string nul8(8, '\0'), nul12(12, '\0');
  std::string label = patched(patched(header("LABEL", 'V', 0), 100, nul8), 124, nul12);
  std::string file = patched(patched(header("f", '0', 0), 100, nul8), 124, nul12);
  // The last member has real data, so a wrong size taken from either NUL field would show up as a
  // bad header or wrong contents.
  Listing got = list(patched(label, 257, "ustar  \0"s) + file + header("next", '0', 5) +
                     padded("hello") + zeroBlock + zeroBlock);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.members.size(), 3u);
  EXPECT_EQ(got.members[0].type, 'V');
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(got.members[i].mode, 0u) << i;
    EXPECT_EQ(got.members[i].size, 0u) << i;
  }
  EXPECT_EQ(got.members[2].data, "hello");
}

// Each case replaces one field of a valid header, so a refusal can only come from that field.
// Base-256 is worked out byte by byte: \x01\xed is 256 + 237 = 493, which is 0755. The two large
// sizes fail at different checks: 2^72 overflows inside parseNumber(), while 2^63 fits in 64 bits
// and is then refused for being above 2^63 - 1.
TEST(TarReaderTest, NumericFields) {
  std::string base = header("f", '0', 5);
  constexpr std::nullopt_t refused = std::nullopt;
  struct Case {
    const char* what;
    size_t at;  // of the mode or the size field
    std::string field;
    // Empty means that the header must be refused; otherwise it is the mode expected, 0644 where
    // only the size field was changed.
    std::optional<uint32_t> mode;
  } cases[] = {
      {"mode NUL-ended", 100, "0000755\0"s, 0755},
      {"mode space-ended", 100, "000755 \0"s, 0755},
      {"mode with leading spaces", 100, "   4755 "s, 04755},
      {"mode with all 8 digits", 100, "00001777"s, 01777},
      {"mode base-256", 100, "\x80\0\0\0\0\0\x01\xed"s, 0755},
      {"size space-ended", 124, "00000000005 "s, 0644},
      {"size with leading spaces", 124, "          5\0"s, 0644},
      {"size with all 12 digits", 124, "000000000005"s, 0644},
      {"size base-256", 124, "\x80\0\0\0\0\0\0\0\0\0\0\x05"s, 0644},
      {"size with a letter", 124, "0000000012x\0"s, refused},
      {"size blank", 124, std::string(12, ' '), refused},
      {"size negative in octal", 124, "-0000000005\0"s, refused},
      {"size digits after a space", 124, "0000000 0005"s, refused},
      {"size with 8 or 9", 124, "00000000009\0"s, refused},
      {"size base-256 negative", 124, std::string(12, '\xff'), refused},
      {"size base-256 beyond 64 bits", 124, "\x80\0\x01\0\0\0\0\0\0\0\0\0"s, refused},
      {"size base-256 beyond 63 bits", 124, "\x80\0\0\0\x80\0\0\0\0\0\0\0"s, refused},
      {"mode with a letter", 100, "000064a\0"s, refused},
      {"mode base-256 beyond 32 bits", 100, "\x80\0\x01\0\0\0\0\0"s, refused},
  };
  for (const auto& c : cases) {
    // The reader checks the checksum before any number, so the patched header needs a sum that
    // matches its new bytes. Otherwise each refused case would report the checksum and not the
    // field.
    Listing got = list(patched(base, c.at, c.field) + padded("hello") + zeroBlock + zeroBlock);
    if (!c.mode) {
      // A bad number is found before the member is handed out, so nothing is listed, not even the
      // name.
      EXPECT_TRUE(got.members.empty()) << c.what;
      EXPECT_EQ(got.error, std::string("tar t.tar: invalid ") + (c.at == 100 ? "mode" : "size") +
                               " field at offset 0")
          << c.what;
      continue;
    }
    EXPECT_EQ(got.error, "") << c.what;
    ASSERT_EQ(got.members.size(), 1u) << c.what;
    EXPECT_EQ(got.members[0].mode, *c.mode) << c.what;
    EXPECT_EQ(got.members[0].size, 5u) << c.what;
    EXPECT_EQ(got.members[0].data, "hello") << c.what;
  }
}

TEST(TarReaderTest, HeaderChecksums) {
  // A name with high bytes makes the signed and the unsigned sums differ.
  std::string h = header("caf\xc3\xa9", '0', 0);
  // The sum is defined with the checksum field, 8 bytes at offset 148, taken as spaces, so the
  // field is blanked before adding up.
  std::string bare = h;
  std::memset(bare.data() + 148, ' ', 8);
  int signedSum = 0;
  // The cast is needed because plain char is unsigned on some platforms. Each of the two high
  // bytes counts 256 less when signed, so the two sums differ by 512.
  for (char c : bare) signedSum += static_cast<signed char>(c);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", signedSum);
  std::string signedHeader = bare;
  // Seven bytes are copied, six digits and the NUL; the eighth stays a space from the blanking
  // above. parseOctal() accepts such a mix of NULs and spaces after the digits.
  std::memcpy(signedHeader.data() + 148, chk, 7);
  std::string seventh = h, garbage = h, wrong = h;
  seventh.replace(148, 8, "0" + h.substr(148, 6) + "\0"s);  // seven digits, NUL
  garbage.replace(148, 8, "abcdef\0 "s);
  // The name changes while the stored sum stays, so neither the signed nor the unsigned sum can
  // match.
  wrong[0] = 'D';
  struct Case {
    const char* what;
    std::string header;
    bool ok;
  } cases[] = {
      {"unsigned sum", h, true},       {"signed sum", signedHeader, true},
      {"seven digits", seventh, true}, {"not a number", garbage, false},
      {"wrong sum", wrong, false},
  };
  for (const auto& c : cases) {
    // The damaged header is the third, at offset 1536.
    Listing got = list(TarBuilder().file("a", "1").dir("b/").tar(false) + c.header + zeroBlock);
    EXPECT_EQ(got.error, c.ok ? "" : "tar t.tar: invalid header checksum at offset 1536") << c.what;
    EXPECT_EQ(got.members.size(), c.ok ? 3u : 2u) << c.what;
  }
}

TEST(TarReaderTest, EndsOfArchive) {
  // "a" takes 1024 bytes and "b" 512 + 1024, as 600 bytes fill two blocks, so what is appended
  // starts at offset 2560. A long-name extension adds 1024 more, which gives 3584 for the zero
  // block after it. tar(false) must leave off the closing zero blocks, or the reader would stop
  // before the appended bytes.
  std::string two = TarBuilder().file("a", "12345").file("b", std::string(600, 'x')).tar(false);
  const ArchiveCase cases[] = {
      {"two zero blocks", two + zeroBlock + zeroBlock, 2, ""},
      {"anything after the end is not read", two + zeroBlock + zeroBlock + "garbage", 2, ""},
      {"end of input at a header boundary", two, 2, ""},
      {"end of input after one zero block", two + zeroBlock, 2, ""},
      {"empty input", "", 0, ""},
      {"only zero blocks", zeroBlock + zeroBlock, 0, ""},
      {"cut inside a header", two + header("c", '0', 0).substr(0, 100), 2,
       "tar t.tar: unexpected end of archive"},
      {"cut inside data", two.substr(0, 512 + 3), 1, "tar t.tar: unexpected end of archive"},
      {"cut inside padding", two.substr(0, 512 + 100), 1, "tar t.tar: unexpected end of archive"},
      {"cut inside the second zero block", two + zeroBlock + std::string(100, '\0'), 2,
       "tar t.tar: unexpected end of archive"},
      {"one zero block, then a member", two + zeroBlock + header("c", '0', 0) + zeroBlock, 2,
       "tar t.tar: zero block followed by more data at offset 2560"},
      {"long name, then the end of input", two + extension('L', "x\0"s), 2,
       "tar t.tar: unexpected end of archive"},
      {"pax header, then the end of input", two + extension('x', paxRecord("path", "x")), 2,
       "tar t.tar: unexpected end of archive"},
      {"long name, then zero blocks", two + extension('L', "x\0"s) + zeroBlock + zeroBlock, 2,
       "tar t.tar: missing member after extended header at offset 3584"},
      {"unknown magic", two + patched(header("c", '0', 0), 257, "star\0\0"s), 2,
       "tar t.tar: unknown header format at offset 2560"},
      {"text instead of a header", two + padded("just some text"), 2,
       "tar t.tar: invalid header checksum at offset 2560"},
  };
  for (const auto& c : cases) {
    Listing got = list(c.archive);
    // Members are counted up to the error. A file cut inside its data or padding still counts,
    // because next() returns its header before those bytes are read; a cut inside a header adds no
    // member.
    EXPECT_EQ(got.members.size(), c.members) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
}

TEST(TarReaderTest, LyingSizes) {
  // Claims more data than the archive holds: the data runs out.
  Listing got = list(TarBuilder().add({.name = "a", .data = "abc", .sizeField = 10000}).tar());
  ASSERT_EQ(got.members.size(), 1u);
  // The claimed 10000 bytes swallow the real data block and both closing zero blocks, 512 + 1024,
  // before the input runs out. What was read until then is still delivered.
  EXPECT_EQ(got.members[0].data.size(), 512u + 1024u);
  EXPECT_EQ(got.error, "tar t.tar: unexpected end of archive");
  // Claims less: the rest of the data is taken for a header.
  got =
      list(TarBuilder().add({.name = "a", .data = std::string(1000, 'z'), .sizeField = 10}).tar());
  EXPECT_EQ(got.members.size(), 1u);
  // A size of 10 needs 502 bytes of padding, so the next header is looked for at 512 + 512 = 1024.
  // That block is still full of 'z', which is no octal checksum.
  EXPECT_EQ(got.error, "tar t.tar: invalid header checksum at offset 1024");
}

TEST(TarReaderTest, PassesOverUnreadData) {
  // The sizes give different paddings: 24 bytes after "b" and 511 after "c", while "a" has neither
  // data nor padding.
  std::string b(1000, 'b'), c(513, 'c'), d(70000, 'd');
  std::string archive = TarBuilder().file("a", "").file("b", b).file("c", c).file("d", d).tar();
  MemorySource source(bytesOf(archive));
  TarReader tar(source, "t.tar");
  auto before = tar.readData();  // no member yet: no data
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());
  std::vector<std::string> names;
  std::string bStart, dData;
  for (;;) {
    auto m = tar.next();
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (!*m) break;
    names.push_back((*m)->name);
    if ((*m)->name == "b") {
      // Only 3 of the 1000 bytes are taken. The following next() has to pass over the other 997
      // and the 24 of padding, or it would read data as a header. "c" is not read at all, so its
      // whole 1024 bytes are passed over.
      auto piece = tar.readData(3);
      ASSERT_TRUE(piece.ok());
      bStart.assign(reinterpret_cast<const char*>(piece->data()), piece->size());
      // Data comes straight from the source, not through a copy.
      EXPECT_GE(piece->data(), reinterpret_cast<const uint8_t*>(archive.data()));
      EXPECT_LT(piece->data(), reinterpret_cast<const uint8_t*>(archive.data() + archive.size()));
    }
    if ((*m)->name == "d") {
      for (;;) {
        auto piece = tar.readData(4096);
        ASSERT_TRUE(piece.ok());
        if (piece->empty()) break;
        // The piece is copied at once, because it is valid only until the next call on the reader.
        dData.append(reinterpret_cast<const char*>(piece->data()), piece->size());
      }
      // Reading again at the end of the data gives another empty piece, neither an error nor bytes
      // of the padding, which stays for next() to pass over.
      auto after = tar.readData();
      ASSERT_TRUE(after.ok());
      EXPECT_TRUE(after->empty());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(bStart, "bbb");
  EXPECT_TRUE(dData == d);
}

// A source that gives `good` bytes of `bytes`, then fails.
class FailingSource : public ByteSource {
 public:
  // `bytes` must outlive this object, as MemorySource hands out pointers into the caller's buffer
  // and keeps no copy for itself.
  FailingSource(const std::string& bytes, size_t good) : inner_(bytesOf(bytes)), left_(good) {}
  Result<std::span<const uint8_t>> next(size_t max) override {
    if (left_ == 0) return Error("read t.tar: Input/output error");
    // Capping the request at left_ makes the failure fall exactly after `good` bytes, however much
    // the reader asks for. An uncapped request could run past that point in one call.
    auto piece = inner_.next(std::min(max, left_));
    if (piece) left_ -= piece->size();
    return piece;
  }

 private:
  MemorySource inner_;
  size_t left_;
};

TEST(TarReaderTest, SourceErrorsPassUnchanged) {
  std::string archive = TarBuilder().file("a", std::string(2000, 'a')).file("b", "b").tar();
  // The failure falls at the very start, inside the first header, right after it, inside the data,
  // and at 2560, where the header of "b" begins (512 + 2048 for "a"). At 0 and 2560 an end of
  // input would be a regular end, so a source error there must not be mistaken for one.
  for (size_t good : {size_t(0), size_t(100), size_t(512), size_t(1000), size_t(2560)}) {
    FailingSource source(archive, good);
    TarReader tar(source, "t.tar");
    std::string error;
    // The data is never read here, so errors within it surface when next() passes it over. The
    // limit of ten calls keeps the test finite if no error comes, since next() may be called again
    // after the end.
    for (int i = 0; i < 10 && error.empty(); i++) {
      auto m = tar.next();
      if (!m) error = m.error().message();
    }
    EXPECT_EQ(error, "read t.tar: Input/output error") << good;
    // The first error is kept in failed_, and next() returns it without reading on from a broken
    // position.
    auto again = tar.next();
    EXPECT_TRUE(!again && again.error().message() == error);
  }
}

TEST(TarReaderTest, OverAGzipStream) {
  kuvtest::TempDir dir;
  std::string archive = TarBuilder().file("pkg.info", "name: x\n").file("files/a", "A").tar();
  // A damaged trailer after the archive's end is the gzip reader's to find.
  std::string gz = kuvtest::gzip(archive);
  // A gzip file ends with four bytes of CRC-32 and four of length, so the fifth byte from the end
  // belongs to the CRC. The compressed data itself stays intact and both members can be read.
  gz[gz.size() - 5] ^= 1;
  std::string path = dir / "p.tar.gz";
  kuvtest::writeFile(path, gz);
  auto fd = sys::openRead(path);
  ASSERT_TRUE(fd.ok());
  auto gzip = GzipReader::start(*fd, path);
  ASSERT_TRUE(gzip.ok());
  TarReader tar(**gzip, path);
  int members = 0;
  for (;;) {
    auto m = tar.next();
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (!*m) break;
    members++;
  }
  EXPECT_EQ(members, 2);
  // The tar reader stops at the two zero blocks and does not drain its source. A caller that wants
  // the gzip checksum verified has to read the stream to its end, as here.
  auto done = readToEnd(**gzip);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "gzip " + path + ": checksum mismatch");

  // Cut inside a member's data: its reading fails with the gzip error.
  std::string noise(300000, '\0');
  uint32_t x = 1;
  // Noise hardly compresses, so half of the gzip file still holds the tar header and roughly half
  // of the data. Repetitive contents would shrink to so little that the place of the cut would be
  // hard to foresee. The unsigned arithmetic wraps by definition, which makes the bytes the same
  // on each run.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string cut = kuvtest::gzip(TarBuilder().file("big", noise).tar());
  kuvtest::writeFile(path, cut.substr(0, cut.size() / 2));
  fd = sys::openRead(path);
  gzip = GzipReader::start(*fd, path);
  ASSERT_TRUE(gzip.ok());
  // A new reader is needed, as a TarReader keeps a reference to its source and the first one was
  // bound to the earlier gzip stream.
  TarReader cutTar(**gzip, path);
  auto m = cutTar.next();
  ASSERT_TRUE(m.ok() && *m);
  std::string error;
  while (error.empty()) {
    auto piece = cutTar.readData();
    if (!piece) error = piece.error().message();
    // An empty piece would mean that the member's data ended normally. Without this check such a
    // result would also keep the loop running for ever, as no error would follow.
    ASSERT_TRUE(!piece || !piece->empty());
  }
  // The message is the gzip reader's own and not "unexpected end of archive", which the tar reader
  // reports only when its source ends without an error.
  EXPECT_EQ(error, "gzip " + path + ": unexpected end of file");
}

}  // namespace
}  // namespace kuv
