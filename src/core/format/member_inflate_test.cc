#include "core/format/member_inflate.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "gzip_bytes.h"
#include "sample_data.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

namespace kuv {
namespace {

using namespace std::string_literals;

using kuvtest::crcOf;
using kuvtest::deflateRaw;
using kuvtest::le;

struct Member {
  std::string data;
  bool subfield = true;
  int64_t sizeDelta = 0;   // a lying size in the subfield
  std::string otherExtra;  // another subfield before ours
  bool headerCrc = false;
  bool nameField = false;
  uint32_t crcDelta = 0, lengthDelta = 0;  // a damaged trailer
  std::string junk;                        // after the trailer, counted in the size
};

// One member as kuv-gzip lays it out, or damaged in one chosen way.
std::string member(const Member& m) {
  std::string body = deflateRaw(m.data) + le(crcOf(m.data) + m.crcDelta, 4) +
                     le(static_cast<uint32_t>(m.data.size()) + m.lengthDelta, 4) + m.junk;
  std::string extra = m.otherExtra;
  if (m.subfield) extra += "KP"s + le(4, 2) + le(0, 4);
  uint8_t flags = (extra.empty() ? 0 : 0x04) | (m.headerCrc ? 0x02 : 0) | (m.nameField ? 0x08 : 0);
  std::string h = "\x1f\x8b\x08"s + static_cast<char>(flags) + le(0, 4) + "\x00\x03"s;
  if (!extra.empty()) h += le(static_cast<uint32_t>(extra.size()), 2) + extra;
  if (m.nameField) h += "name"s + '\0';
  size_t total = h.size() + (m.headerCrc ? 2 : 0) + body.size();
  if (m.subfield) {
    size_t at = 12 + m.otherExtra.size() + 4;
    h.replace(at, 4, le(static_cast<uint32_t>(int64_t(total) + m.sizeDelta), 4));
  }
  if (m.headerCrc) h += le(crcOf(h) & 0xffff, 2);
  return h + body;
}

std::string data(size_t n, uint32_t seed) { return kuvtest::mixedPayload(n, seed); }

std::string stream(const std::vector<Member>& ms) {
  std::string s;
  for (const auto& m : ms) s += member(m);
  return s;
}

struct Outcome {
  std::string data;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome drain(ByteSource& source, size_t piece) {
  Outcome out;
  for (;;) {
    auto got = source.next(piece);
    if (!got) {
      out.error = got.error().message();
      auto again = source.next(piece);
      EXPECT_TRUE(!again && again.error().message() == out.error) << out.error;
      return out;
    }
    if (got->empty()) return out;
    EXPECT_LE(got->size(), piece);
    out.data.append(reinterpret_cast<const char*>(got->data()), got->size());
  }
}

class MemberInflaterTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    std::string path = dir_ / ("f" + std::to_string(files_++) + ".gz");
    kuvtest::writeFile(path, bytes);
    return path;
  }
  // What the sequential reader makes of the file.
  Outcome sequential(const std::string& path) {
    auto fd = sys::openRead(path);
    EXPECT_TRUE(fd.ok());
    auto reader = GzipReader::start(*fd, path);
    if (!reader) return {"", reader.error().message()};
    return drain(**reader, SIZE_MAX);
  }

  kuvtest::TempDir dir_;
  int files_ = 0;
};

TEST_F(MemberInflaterTest, ReadsWhatItWasMadeFor) {
  // Empty members, one member, members of the full size and one of the
  // largest size trusted; read whole, in odd pieces and with one worker or
  // several, against a window smaller than the member count.
  const std::vector<std::vector<size_t>> layouts = {
      {0},
      {100},
      {members::memberData, members::memberData, 5},
      {members::maxMemberData, 1, 0, 7777},
      {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000},
      // Batches of several members, by their data and by their number.
      {300000, 300000, 300000, 300000, 300000, 0, 300000},
      std::vector<size_t>(2500, 7),
  };
  for (size_t l = 0; l < layouts.size(); l++) {
    std::vector<Member> ms;
    std::string want;
    for (size_t i = 0; i < layouts[l].size(); i++) {
      ms.push_back({.data = data(layouts[l][i], uint32_t(l * 100 + i))});
      want += ms.back().data;
    }
    std::string path = write(stream(ms));
    for (unsigned workers : {1u, 3u}) {
      for (size_t piece : {size_t{1} << 30, size_t{4093}}) {
        auto fd = sys::openRead(path);
        ASSERT_TRUE(fd.ok());
        auto reader = MemberInflater::open(*fd, path, workers);
        ASSERT_TRUE(reader) << "layout " << l;
        Outcome got = drain(*reader, piece);
        EXPECT_EQ(got.error, "") << "layout " << l;
        EXPECT_TRUE(got.data == want) << "layout " << l << ", " << workers << " workers";
        EXPECT_EQ(reader->compressedBytesRead(), kuvtest::readFile(path).size());
      }
    }
  }
}

TEST_F(MemberInflaterTest, LeavesFilesItCannotTrustToTheSequentialReader) {
  const std::string a = data(5000, 1), b = data(7000, 2);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a plain gzip file", kuvtest::gzip(a)},
      {"one member without the subfield", stream({{.data = a}, {.data = b, .subfield = false}})},
      {"a size past the end", stream({{.data = a}, {.data = b, .sizeDelta = 1}})},
      {"a size short of the end", stream({{.data = a}, {.data = b, .sizeDelta = -1}})},
      {"a size into the next member", stream({{.data = a, .sizeDelta = 3}, {.data = b}})},
      {"a size of zero", stream({{.data = a, .sizeDelta = -int64_t(member({.data = a}).size())}})},
      {"zero padding after the last member", stream({{.data = a}}) + std::string(10, '\0')},
      {"garbage after the last member", stream({{.data = a}}) + "xyz"},
      {"a bad header checksum",
       [&] {
         std::string s = member({.data = a, .headerCrc = true});
         s[20] ^= 1;  // the header CRC itself
         return s;
       }()},
      {"a member larger than trusted",
       stream({{.data = std::string(members::maxMemberData + 1, 'x')}})},
      {"an empty file", ""},
      {"more members than are kept track of",
       [] {
         const std::string one = member({.data = "x"});
         std::string s;
         for (size_t i = 0; i <= members::maxMembers; i++) s += one;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string path = write(c.bytes);
    auto fd = sys::openRead(path);
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(MemberInflater::open(*fd, path, 2)) << c.what;
  }
  // Nor a pipe, which cannot be read at an offset.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  sys::Fd readEnd(p[0]), writeEnd(p[1]);
  EXPECT_FALSE(MemberInflater::open(readEnd, "pipe", 2));
}

TEST_F(MemberInflaterTest, TakesHeadersWithOtherFields) {
  const std::string a = data(3000, 3);
  std::string path = write(stream({{.data = a, .otherExtra = "AB"s + le(3, 2) + "xyz"},
                                   {.data = a, .headerCrc = true, .nameField = true}}));
  auto fd = sys::openRead(path);
  ASSERT_TRUE(fd.ok());
  auto reader = MemberInflater::open(*fd, path, 2);
  ASSERT_TRUE(reader);
  EXPECT_EQ(drain(*reader, SIZE_MAX), (Outcome{a + a, ""}));
}

// Damage behind sound headers and sizes: the data before it and the error
// are what the sequential reader gives for the same file. (Where the deflate
// data itself is damaged, what the failing inflate call put out is not
// defined; only its length and what came before are compared.)
TEST_F(MemberInflaterTest, DamageGivesWhatTheSequentialReaderGives) {
  const std::string a = data(200000, 4), b = data(300000, 5), c = data(100000, 6);
  auto flipIn = [](std::string s, size_t at) {
    s[at] ^= 0x55;
    return s;
  };
  const std::string good = stream({{.data = a}, {.data = b}, {.data = c}});
  const size_t second = member({.data = a}).size();
  const size_t third = second + member({.data = b}).size();
  struct Case {
    const char* what;
    std::string bytes;
    size_t defined = SIZE_MAX;  // leading bytes of data that must be equal
  };
  const std::vector<Case> cases = {
      {"a wrong CRC", stream({{.data = a}, {.data = b, .crcDelta = 1}, {.data = c}})},
      {"a wrong length", stream({{.data = a}, {.data = b, .lengthDelta = 1}, {.data = c}})},
      {"deflate data flipped", flipIn(good, second + 5000), a.size()},
      {"the last member flipped", flipIn(good, third + 100), a.size() + b.size()},
      // Sizes that add up, over a stream that ends before its member does;
      // what ends the member looks like a trailer, so the walk takes it.
      {"a trailer twice", stream({{.data = a},
                                  {.data = b, .junk = le(crcOf(b), 4) + le(uint32_t(b.size()), 4)},
                                  {.data = c}})},
      {"zero bytes after a trailer",
       stream({{.data = a, .junk = std::string(8, '\0')}, {.data = b}})},
      // Amid a batch of tiny members, past the first batch.
      {"a wrong CRC among tiny members",
       [] {
         std::vector<Member> tiny(2500, Member{.data = "tiny"});
         tiny[1500].crcDelta = 1;
         return stream(tiny);
       }()},
  };
  for (const auto& cs : cases) {
    std::string path = write(cs.bytes);
    Outcome want = sequential(path);
    ASSERT_NE(want.error, "") << cs.what;
    for (unsigned workers : {1u, 4u}) {
      auto fd = sys::openRead(path);
      ASSERT_TRUE(fd.ok());
      auto reader = MemberInflater::open(*fd, path, workers);
      ASSERT_TRUE(reader) << cs.what;
      Outcome got = drain(*reader, 65536);
      EXPECT_EQ(got.error, want.error) << cs.what;
      EXPECT_EQ(got.data.size(), want.data.size()) << cs.what;
      size_t n = std::min(cs.defined, want.data.size());
      EXPECT_TRUE(got.data.compare(0, n, want.data, 0, n) == 0) << cs.what;
    }
  }
}

TEST_F(MemberInflaterTest, AFileCutShortAfterOpeningFailsAsTheSequentialReaderDoes) {
  // Three members, each a batch of its own: the window that open() starts
  // with takes two, so the third is read only after the cut.
  const std::string a = data(600000, 7), b = data(600000, 8);
  const std::string bytes = stream({{.data = a}, {.data = b}, {.data = a}});
  std::string path = write(bytes);
  auto fd = sys::openRead(path);
  ASSERT_TRUE(fd.ok());
  auto reader = MemberInflater::open(*fd, path, 1);
  ASSERT_TRUE(reader);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() - 20)), 0);
  Outcome want = sequential(path);
  EXPECT_EQ(want.error, "gzip " + path + ": unexpected end of file");
  // The first member may already be inflated; what comes out is the same.
  EXPECT_EQ(drain(*reader, SIZE_MAX), want);
}

TEST_F(MemberInflaterTest, StoppingEarlyIsClean) {
  std::vector<Member> ms;
  for (uint32_t i = 0; i < 20; i++) ms.push_back({.data = data(300000, 10 + i)});
  std::string path = write(stream(ms));
  for (size_t taken : {size_t{0}, size_t{1}, size_t{100000}, size_t{2000000}}) {
    auto fd = sys::openRead(path);
    ASSERT_TRUE(fd.ok());
    auto reader = MemberInflater::open(*fd, path, 4);
    ASSERT_TRUE(reader);
    size_t have = 0;
    while (have < taken) {
      auto got = reader->next(taken - have);
      ASSERT_TRUE(got.ok());
      ASSERT_FALSE(got->empty());
      have += got->size();
    }
  }
}

}  // namespace
}  // namespace kuv
