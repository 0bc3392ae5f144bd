/*
 * Feeds gzip bytes, built by hand, by zlib or by the command-line tools, to GzipReader and checks
 * the data, the exact error text and the point where the error appears. A test composes a stream,
 * the fixture writes it to a numbered file, and a read loop collects an Outcome, ending at an
 * empty piece or at the first error, which it asks for twice. Further tests take the input from
 * memory or in small pieces, or read through readInto and the prefetching source, and expect the
 * same results. The expected error text names the file written last, so it must be built after the
 * read it judges.
 */
#include "core/format/gzip_reader.h"
#include "core/format/prefetch.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "gzip_bytes.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

namespace kuv {
namespace {

using namespace std::string_literals;

using kuvtest::crcOf;
using kuvtest::deflateRaw;
using kuvtest::le;

// Describes one member for member() below. The defaults give a sound member with only the fixed
// header, so a test names just the fields it wants to differ.
struct MemberOptions {
  // An absent field and an empty one are different cases: an empty name still sets its flag and
  // puts a lone zero byte into the header.
  std::optional<std::string> extra, name, comment;
  bool headerCrc = false;
  uint8_t method = 8;
  // A flag given here brings no field with it, so only bits that promise no header bytes, or that
  // the reader must refuse, make sense.
  uint8_t flags = 0;  // added to those the options above imply
  int level = 6;
  // Both are added in 32-bit unsigned arithmetic, which wraps, so any nonzero delta makes the
  // stored value wrong.
  uint32_t crcDelta = 0, sizeDelta = 0;  // damage the trailer
};

// One gzip member, built by hand so that every header field can be set.
std::string member(const std::string& data, const MemberOptions& o = {}) {
  // Each optional field is announced by its own bit. With a name and a header CRC, for example,
  // the flags are 0x08 | 0x02 = 0x0a.
  uint8_t flags = o.flags;
  if (o.headerCrc) flags |= 0x02;
  if (o.extra) flags |= 0x04;
  if (o.name) flags |= 0x08;
  if (o.comment) flags |= 0x10;
  std::string h = {'\x1f', '\x8b', static_cast<char>(o.method), static_cast<char>(flags)};
  // These are the modification time, the extra flags and the system byte, which bring the fixed
  // header to 10 bytes. The s suffix matters: as a plain C string, the literal would end at its
  // leading zero byte.
  h += le(1700000000, 4) + "\x00\x03"s;
  // Extra, name, comment and header CRC must come in this order, as the format has no tags to tell
  // them apart. The extra field carries a two-byte length, so it holds at most 65535 bytes; name
  // and comment run to a zero byte.
  if (o.extra) h += le(static_cast<uint32_t>(o.extra->size()), 2) + *o.extra;
  if (o.name) h += *o.name + '\0';
  if (o.comment) h += *o.comment + '\0';
  // The header CRC is the low 16 bits of the CRC-32 over all header bytes before it, so it has to
  // be added last.
  if (o.headerCrc) h += le(crcOf(h) & 0xffff, 2);
  // The trailer describes the uncompressed data, not the deflate stream. The deltas spoil only the
  // trailer, so the data itself still inflates correctly.
  return h + deflateRaw(data, o.level) + le(crcOf(data) + o.crcDelta, 4) +
         le(static_cast<uint32_t>(data.size()) + o.sizeDelta, 4);
}

// Text with matches at every distance up to the window's, so that the
// inflater's history has to survive from one output buffer to the next.
std::string mixedData(size_t n, uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
  // run and a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s;
  // One round adds at most 252 bytes to fewer than n, so the string stays within this reservation
  // while it grows.
  s.reserve(n + 300);
  while (s.size() < n) {
    uint32_t r = rng();
    // Copies start only once there is some history; before that, a draw with r % 3 == 0 falls
    // through to the words below.
    if (s.size() > 1000 && r % 3 == 0) {
      // The distance runs from 1 to 32768, the size of deflate's window, and never beyond what has
      // been written.
      size_t back = 1 + rng() % std::min<size_t>(s.size(), 32768);
      size_t len = 3 + rng() % 250;
      // The source position moves along because the string grows with each byte. A length above
      // the distance therefore repeats the bytes just written: distance 1 gives a run of one byte.
      for (size_t i = 0; i < len; i++) s += s[s.size() - back];
    } else if (r % 3 == 1) {
      // Random bytes hardly compress, which keeps the compressed stream large as well.
      for (int i = 0; i < 40; i++) s += static_cast<char>(rng());
    } else {
      s += "word" + std::to_string(rng() % 1000) + ' ';
    }
  }
  // Cuts off what the last round wrote beyond n.
  s.resize(n);
  return s;
}

// What a whole read gave. Data and error can both be set, as a damaged stream still delivers the
// bytes before the damage.
struct Outcome {
  std::string data;
  std::string error;  // empty when the stream ended regularly
};

// Reads a stream to its end or first error in pieces of at most `piece`
// bytes; a failing start is an error with no data.
Outcome readAll(std::unique_ptr<InputReader> input, const std::string& path,
                size_t piece = SIZE_MAX) {
  // The path serves only for messages here; the bytes come from `input`, which the reader now
  // owns.
  auto reader = GzipReader::start(std::move(input), path);
  if (!reader) return {"", reader.error().message()};
  Outcome out;
  for (;;) {
    auto got = (*reader)->next(piece);
    if (!got) {
      out.error = got.error().message();
      // Damage is reported for good.
      auto again = (*reader)->next(piece);
      EXPECT_TRUE(!again && again.error().message() == out.error) << out.error;
      return out;
    }
    // An empty piece is the regular end, so the reader must not return one between members.
    if (got->empty()) return out;
    EXPECT_LE(got->size(), piece);
    // The piece points into the reader's own output buffer, so it is copied before the next call
    // can overwrite it.
    out.data.append(reinterpret_cast<const char*>(got->data()), got->size());
  }
}

Outcome readAll(const sys::Fd& fd, const std::string& path, size_t piece = SIZE_MAX) {
  // The path goes to both objects: the input names it in read errors, the GzipReader in format
  // errors. The descriptor is only borrowed and must stay open during the call.
  return readAll(std::make_unique<FileReader>(fd, path), path, piece);
}

// The same as readAll, through readInto, either directly or behind the
// prefetching thread.
Outcome readAllInto(const sys::Fd& fd, const std::string& path, bool prefetch) {
  auto reader = GzipReader::start(fd, path);
  if (!reader) return {"", reader.error().message()};
  // Declared after the reader, so it is destroyed first, while the reader it draws from still
  // exists.
  std::optional<PrefetchSource> ahead;
  if (prefetch) ahead.emplace(**reader);
  // Both arms are brought to the base class, so the loop below runs the same code with and without
  // the thread.
  ByteSource& source = prefetch ? static_cast<ByteSource&>(*ahead) : **reader;
  Outcome out;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto got = source.readInto(buf.data(), buf.size());
    if (!got) {
      out.error = got.error().message();
      auto again = source.readInto(buf.data(), buf.size());
      EXPECT_TRUE(!again && again.error().message() == out.error) << out.error;
      return out;
    }
    // A count of zero is the end here, as the empty piece is for next().
    if (*got == 0) return out;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
}

class GzipReaderTest : public ::testing::Test {
 protected:
  // The counter gives every call a file of its own, so earlier files in the same test stay as they
  // were.
  std::string write(const std::string& bytes) {
    std::string path = dir_ / ("f" + std::to_string(files_++) + ".gz");
    kuvtest::writeFile(path, bytes);
    return path;
  }
  Outcome read(const std::string& bytes, size_t piece = SIZE_MAX) {
    std::string path = write(bytes);
    auto fd = sys::openRead(path);
    EXPECT_TRUE(fd.ok());
    return readAll(*fd, path, piece);
  }
  // The index is files_ - 1 because write() has already counted the file up: after the first
  // write, files_ is 1 and the file is f0.gz.
  std::string gzError(const std::string& reason) {
    return "gzip " + dir_.path() + "/f" + std::to_string(files_ - 1) + ".gz: " + reason;
  }

  kuvtest::TempDir dir_;
  int files_ = 0;
};

TEST_F(GzipReaderTest, RoundTrips) {
  struct Case {
    const char* what;
    std::string data;
    int level;
  } cases[] = {
      {"empty", "", 6},
      {"one byte", "x", 6},
      {"short text", "hello, world\n", 9},
      {"stored blocks", mixedData(700 * 1024, 1), 0},
      {"fast level, several output buffers", mixedData(3 << 20, 2), 1},
      {"best level", mixedData(1 << 20, 3), 9},
      {"long runs", std::string(2 << 20, 'a') + std::string(300000, '\0'), 6},
  };
  for (const auto& c : cases) {
    // 4093 is odd, so the ends of the pieces drift against any power-of-two boundary instead of
    // falling on it each time.
    for (size_t piece : {SIZE_MAX, size_t(4093)}) {
      Outcome got = read(member(c.data, {.level = c.level}), piece);
      EXPECT_EQ(got.error, "") << c.what;
      // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of binary data on a
      // failure.
      EXPECT_TRUE(got.data == c.data) << c.what << ": " << got.data.size() << " bytes";
    }
  }
  Outcome z = read(kuvtest::gzip("made by zlib's own wrapper"));
  EXPECT_EQ(z.data, "made by zlib's own wrapper");
  EXPECT_EQ(z.error, "");
}

TEST_F(GzipReaderTest, ReadsGzipToolOutput) {
  for (const char* tool : {"gzip", "pigz"}) {
    std::string plain = dir_ / (std::string(tool) + ".txt");
    std::string data = mixedData(600 * 1024, 4);
    kuvtest::writeFile(plain, data);
    // With -k the tool keeps the plain file and writes its result beside it with .gz added, which
    // is the name opened below.
    auto r = kuvtest::runProgram({tool, "-9", "-k", plain}, {});
    // A tool that is not installed is no failure of the reader; the loop goes on to the other one.
    if (r.status != 0) {
      std::cout << tool << " not runnable, case skipped: " << r.err << "\n";
      continue;
    }
    auto fd = sys::openRead(plain + ".gz");
    ASSERT_TRUE(fd.ok());
    Outcome got = readAll(*fd, plain + ".gz");
    EXPECT_EQ(got.error, "") << tool;
    EXPECT_TRUE(got.data == data) << tool;
  }
}

TEST_F(GzipReaderTest, MembersFollowingEachOtherAreOneStream) {
  std::string big = mixedData(400 * 1024, 5);
  // The empty member yields no bytes, yet the reader has to pass on to the next one rather than
  // report the end.
  Outcome got = read(member("first,") + member("") + member(big, {.name = "b"}) +
                     member(",last", {.headerCrc = true}));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.data == "first," + big + ",last");
}

TEST_F(GzipReaderTest, OptionalHeaderFieldsArePassedOver) {
  struct Case {
    const char* what;
    MemberOptions options;
  } cases[] = {
      {"name", {.name = "hello.tar"}},
      {"empty name", {.name = ""}},
      {"comment", {.comment = "a comment"}},
      {"extra", {.extra = "AB\x04\x00wxyz"s}},
      {"empty extra", {.extra = ""}},
      {"long extra", {.extra = std::string(65535, 'e')}},
      {"header crc", {.headerCrc = true}},
      {"all of them", {.extra = "x", .name = "n", .comment = "c", .headerCrc = true}},
      {"text flag", {.flags = 0x01}},
  };
  // The payload has to come out exactly: a field skipped one byte too short or too long would
  // leave the inflater starting at the wrong place.
  for (const auto& c : cases) {
    Outcome got = read(member("payload", c.options));
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.data, "payload") << c.what;
  }
}

TEST_F(GzipReaderTest, BadHeadersFailAtStart) {
  std::string bad = member("x", {.headerCrc = true});
  // Without other options the CRC follows the 10 fixed bytes directly, so it sits at offsets 10
  // and 11; one flipped bit is enough.
  bad[10] ^= 1;  // the header CRC
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty file", "", "unexpected end of file"},
      {"magic only", "\x1f\x8b", "unexpected end of file"},
      {"fixed header cut", member("x").substr(0, 9), "unexpected end of file"},
      {"name not ended", member("x", {.name = "abc"}).substr(0, 13), "unexpected end of file"},
      {"extra cut", member("x", {.extra = "abcdef"}).substr(0, 14), "unexpected end of file"},
      {"plain text", "hello world, this is not gzip", "not in gzip format"},
      {"one byte", "\x1f", "unexpected end of file"},
      {"second magic byte", "\x1f\x8c\x08\x00\x00\x00\x00\x00\x00\x03"s, "not in gzip format"},
      {"a tar file", std::string(512, '\0'), "not in gzip format"},
      {"method", member("x", {.method = 7}), "unknown compression method"},
      {"reserved flag", member("x", {.flags = 0x20}), "unsupported header flags"},
      {"header crc", bad, "header checksum mismatch"},
  };
  for (const auto& c : cases) {
    std::string path = write(c.bytes);
    auto fd = sys::openRead(path);
    ASSERT_TRUE(fd.ok());
    auto reader = GzipReader::start(*fd, path);
    // The error has to come from start() itself, before any data is asked for.
    ASSERT_FALSE(reader.ok()) << c.what;
    EXPECT_EQ(reader.error().message(), "gzip " + path + ": " + c.reason) << c.what;
  }
}

TEST_F(GzipReaderTest, ADirectoryGivesTheReadError) {
  // A directory can be opened for reading; it is the first read that fails. The message therefore
  // has the input's form, without the "gzip" prefix.
  auto fd = sys::openRead(dir_.path());
  ASSERT_TRUE(fd.ok());
  auto reader = GzipReader::start(*fd, dir_.path());
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(), "read " + dir_.path() + ": Is a directory");
}

TEST_F(GzipReaderTest, EveryTruncationIsAnError) {
  std::string data = mixedData(3000, 6);
  // With every optional field present, the cuts fall inside each part of the header as well as in
  // the deflate data and the trailer.
  std::string whole = member(data, {.extra = "ex", .name = "n", .comment = "c", .headerCrc = true});
  // Starts with the empty file and stops one byte short of the whole, which would be sound.
  for (size_t len = 0; len < whole.size(); len++) {
    Outcome got = read(whole.substr(0, len));
    EXPECT_EQ(got.error, gzError("unexpected end of file")) << "cut at " << len;
    // Whatever was delivered before the error must be a true beginning of the data.
    EXPECT_EQ(data.compare(0, got.data.size(), got.data), 0) << "cut at " << len;
  }
}

TEST_F(GzipReaderTest, BadTrailerComesAfterAllData) {
  std::string data = mixedData(600 * 1024, 7);
  struct Case {
    MemberOptions options;
    const char* reason;
  } cases[] = {
      {{.crcDelta = 1}, "checksum mismatch"},
      {{.sizeDelta = 1}, "length mismatch"},
      {{.crcDelta = 1, .sizeDelta = 1}, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    // The second member must not appear in the result: a bad trailer ends the stream for good.
    // Where both trailer fields are wrong, the checksum is the one reported.
    Outcome got = read(member(data, c.options) + member("never seen"));
    EXPECT_TRUE(got.data == data) << c.reason << ": " << got.data.size();
    EXPECT_EQ(got.error, gzError(c.reason));
    // The same in a later member, read in small pieces.
    got = read(member("first") + member(data, c.options), 1000);
    EXPECT_TRUE(got.data == "first" + data) << c.reason;
    EXPECT_EQ(got.error, gzError(c.reason));
  }
}

TEST_F(GzipReaderTest, BytesAfterTheLastMember) {
  std::string one = member("data");
  struct Case {
    const char* what;
    std::string after;
    const char* reason;  // nullptr: a regular end
  } cases[] = {
      {"a zero byte", std::string(1, '\0'), nullptr},
      {"zeros beyond one input buffer", std::string(600 * 1024, '\0'), nullptr},
      {"text", "garbage", "trailing garbage after compressed data"},
      {"zeros, then text", std::string(300 * 1024, '\0') + "x",
       "trailing garbage after compressed data"},
      {"a lone magic byte", "\x1f", "unexpected end of file"},
      {"half a magic", "\x1f\x00"s, "trailing garbage after compressed data"},
      {"a header cut short", member("y").substr(0, 6), "unexpected end of file"},
      {"a header of another method", member("y", {.method = 9}), "unknown compression method"},
      {"a member cut short", member("more data").substr(0, 14), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    // Once a member has ended, zeros are skipped, while 0x1f may begin another header. Alone it is
    // therefore a cut file, but followed by a zero byte it is garbage.
    Outcome got = read(one + c.after);
    // A member cut short gives what it holds before the error.
    EXPECT_TRUE(got.data.starts_with("data") && "datamore data"s.starts_with(got.data))
        << c.what << ": " << got.data;
    // The null reason is tested first, as a std::string must not be made from a null pointer.
    EXPECT_EQ(got.error, c.reason ? gzError(c.reason) : "") << c.what;
  }
}

TEST_F(GzipReaderTest, DamagedDeflateData) {
  // The 10 fixed header bytes of a sound member. The first block byte below, 0x07, has the bits
  // 111: the final block, of type 3. In the second case 0x01 starts a final stored block of length
  // 5, whose complement should be 0xfffa but is 0.
  std::string header = member("").substr(0, 10);
  // Block type 3 does not exist.
  Outcome got = read(header + "\x07" + std::string(20, '\0'));
  EXPECT_EQ(got.error, gzError("invalid compressed data"));
  // A stored block whose length check fails.
  got = read(header + "\x01\x05\x00\x00\x00hello"s);
  EXPECT_EQ(got.error, gzError("invalid compressed data"));

  // Damage in the middle of a large member is never success, whatever the
  // inflater makes of the bytes.
  std::string data = mixedData(500 * 1024, 8);
  std::string whole = member(data, {.level = 9});
  // All three places lie in the deflate data: the header takes the first 10 bytes and the trailer
  // the last 8.
  for (size_t at : {size_t(100), whole.size() / 2, whole.size() - 20}) {
    std::string bad = whole;
    bad[at] ^= 0x55;
    // Only failure is asked for, as a changed byte may break the code itself or merely alter the
    // output, which then shows up in the trailer's check.
    EXPECT_NE(read(bad).error, "") << "damage at " << at;
  }
}

TEST_F(GzipReaderTest, FinishChecksWhatTheReaderDidNotRead) {
  std::string data = mixedData(800 * 1024, 9);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;  // nullptr: sound
  } cases[] = {
      {"sound", member(data) + member("tail"), nullptr},
      {"bad checksum at the end", member(data, {.crcDelta = 7}), "checksum mismatch"},
      {"bad length in the second member", member(data) + member("x", {.sizeDelta = 1}),
       "length mismatch"},
      {"garbage after the end", member(data) + "junk", "trailing garbage after compressed data"},
      {"cut short", member(data).substr(0, member(data).size() / 2), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    std::string path = write(c.bytes);
    auto fd = sys::openRead(path);
    auto reader = GzipReader::start(*fd, path);
    ASSERT_TRUE(reader.ok()) << c.what;
    // Reads a little first, so that readToEnd() has to take over in the middle of a member.
    auto first = (*reader)->next(100);
    ASSERT_TRUE(first.ok()) << c.what;
    EXPECT_EQ(first->size(), 100u);
    auto done = readToEnd(**reader);
    EXPECT_EQ(done.ok() ? std::string() : done.error().message(),
              c.reason ? "gzip " + path + ": " + c.reason : "")
        << c.what;
    if (!c.reason) {
      // At a sound end the count covers both members whole, headers and trailers included.
      EXPECT_EQ((*reader)->inputConsumed(), c.bytes.size());
    }
    // After a sound end a further call succeeds again; after damage it keeps failing.
    auto after = (*reader)->next(100);
    EXPECT_EQ(after.ok(), c.reason == nullptr) << c.what;
  }
}

TEST_F(GzipReaderTest, CountsCompressedBytes) {
  std::string bytes = member(mixedData(2 << 20, 10), {.level = 1});
  std::string path = write(bytes);
  auto fd = sys::openRead(path);
  auto reader = GzipReader::start(*fd, path);
  ASSERT_TRUE(reader.ok());
  // start() has already read the first header, so the count is above zero, but it must not have
  // taken in the whole file.
  uint64_t last = (*reader)->inputConsumed();
  EXPECT_GT(last, 0u);
  EXPECT_LT(last, bytes.size());
  for (;;) {
    auto got = (*reader)->next(SIZE_MAX);
    ASSERT_TRUE(got.ok());
    if (got->empty()) break;
    EXPECT_GE((*reader)->inputConsumed(), last);
    last = (*reader)->inputConsumed();
  }
  // The loop leaves before updating `last` for the empty piece, so the count must reach the file's
  // size with the last piece that holds data.
  EXPECT_EQ(last, bytes.size());
}

Outcome readInPieces(const std::string& bytes, size_t chunk) {
  // "pipe" is no file, just the name that appears in the expected messages.
  return readAll(std::make_unique<kuvtest::PiecesReader>(bytes, chunk), "pipe");
}

TEST_F(GzipReaderTest, InputInSmallPieces) {
  std::string data = mixedData(5000, 11);
  // Combines optional fields, several members, an empty one and zero padding, so that input
  // boundaries can fall in each of them.
  std::string sound = member("one", {.extra = "xx", .name = "nm", .headerCrc = true}) +
                      member(data) + member("") + std::string(20, '\0');
  std::string badLength = member(data) + member("two", {.comment = "c", .sizeDelta = 1});
  std::string badCrc = member(data, {.crcDelta = 1});
  // The sizes lie below, at and just above the 8 bytes of a trailer, so trailers arrive both split
  // and in one piece.
  for (size_t chunk : {1, 3, 8, 9, 1000}) {
    Outcome got = readInPieces(sound, chunk);
    EXPECT_EQ(got.error, "") << chunk;
    EXPECT_TRUE(got.data == "one" + data) << chunk;
    got = readInPieces(badLength, chunk);
    EXPECT_EQ(got.error, "gzip pipe: length mismatch") << chunk;
    EXPECT_TRUE(got.data == data + "two") << chunk;
    got = readInPieces(badCrc, chunk);
    EXPECT_EQ(got.error, "gzip pipe: checksum mismatch") << chunk;
  }
}

TEST_F(GzipReaderTest, ReadingIntoBuffersAndAheadChangesNothing) {
  std::string data = mixedData(700 * 1024, 11);
  std::string good = member(data) + member("second member");
  const std::string cases[] = {
      good,
      good.substr(0, good.size() / 2),
      member(data, {.crcDelta = 1}) + member("never seen"),
      member(data, {.sizeDelta = 1}),
      good + "garbage",
      good + std::string(100, '\0'),
      member(""),
  };
  for (const auto& bytes : cases) {
    std::string path = write(bytes);
    auto fd = sys::openRead(path);
    ASSERT_TRUE(fd.ok());
    // The plain read through next() is the yardstick; readInto must match it in both data and
    // error, with and without the thread.
    Outcome want = readAll(*fd, path, 4096);
    for (bool prefetch : {false, true}) {
      auto again = sys::openRead(path);
      ASSERT_TRUE(again.ok());
      Outcome got = readAllInto(*again, path, prefetch);
      EXPECT_TRUE(got.data == want.data) << "prefetch " << prefetch << ": " << got.data.size();
      EXPECT_EQ(got.error, want.error) << "prefetch " << prefetch;
    }
  }
}

// A file is read on the caller's thread until its first 64 KiB are known
// to be followed by more; only then does the walk move to a thread, which
// reads the rest. Bytes and errors are the same either way, and the same
// as from memory, which is never read ahead: files ending just before,
// at and after that point, and a header zlib refuses on either side of it.
TEST_F(GzipReaderTest, SmallFilesReadWithoutThreadsAsLargeOnesWithThem) {
  using kuvtest::DeflateBits;
  const size_t first = 64 * 1024;
  // Fills up with zero bytes, which count as padding after the last member. Taking the larger size
  // means that a longer string is never cut.
  auto padded = [](std::string bytes, size_t to) {
    bytes.resize(std::max(bytes.size(), to), '\0');
    return bytes;
  };
  // 40000 bytes of data stay well below 64 KiB even if they hardly compress, so the padding alone
  // sets the file's size.
  const std::string sound = member(mixedData(40000, 12), {.level = 1});
  // A literal/length code with a gap, holding no data, between stored
  // blocks: the header begins at byte `at` of the file.
  auto refusedAt = [](size_t at) {
    // Entries 0 to 255 are the literals and 256 ends the block. Code lengths 1 and 2 use 1/2 + 1/4
    // of the code space and leave a quarter unassigned, which makes the code incomplete.
    std::vector<uint8_t> literals(257, 0);
    literals['a'] = 1;
    literals[256] = 2;
    // The 15 bytes are the 10 of the gzip header and the 5 that open a stored block. For `at` =
    // 65536 this leaves 65521 bytes, still within the 65535 a stored block can hold.
    const std::string before(at - 15, 'b'), after = "after";
    DeflateBits bits;
    bits.stored(before, false).dynamic(literals, {1, 1}, "", false).stored(after, true);
    return kuvtest::gzipAround(bits.bytes(), before + after, false);
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool damaged;
  } cases[] = {
      {"padded to a byte short of the first read", padded(sound, first - 1), false},
      {"padded to the first read exactly", padded(sound, first), false},
      {"padded to a byte past it", padded(sound, first + 1), false},
      {"garbage just past it", padded(sound, first) + "x", true},
      {"a refused header before its end", refusedAt(first - 6), true},
      {"a refused header at its end", refusedAt(first), true},
      {"a refused header past it", refusedAt(first + 4), true},
      {"a bad trailer past it", member(std::string(first * 2, 'c'), {.level = 0, .crcDelta = 1}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.bytes);
    const auto bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // Memory input is the yardstick for the two file reads below.
    Outcome want = readAll(std::make_unique<MemoryReader>(std::span(bytes, c.bytes.size())), path);
    // Checks the yardstick itself, as otherwise all the reads could agree on the same wrong
    // result.
    EXPECT_EQ(!want.error.empty(), c.damaged) << want.error;
    auto fd = sys::openRead(path);
    ASSERT_TRUE(fd.ok());
    Outcome got = readAll(*fd, path);
    EXPECT_TRUE(got.data == want.data) << got.data.size() << " bytes, not " << want.data.size();
    EXPECT_EQ(got.error, want.error);
    // Uses the same descriptor a second time, which works because a reader begins at the start of
    // the file, not where the last one stopped.
    got = readAllInto(*fd, path, true);
    EXPECT_TRUE(got.data == want.data) << got.data.size() << " bytes, not " << want.data.size();
    EXPECT_EQ(got.error, want.error);
  }
}

TEST(MemorySourceTest, HandsOutTheBytesInPieces) {
  std::string bytes = "abcdefg";
  // The source refers to the string's bytes, so `bytes` must outlive it and stay unchanged.
  MemorySource src(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::string got;
  for (;;) {
    auto piece = src.next(3);
    ASSERT_TRUE(piece.ok());
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), 3u);
    // Compares addresses, not contents: the pieces must point into the original bytes, each where
    // the last one ended. `got` is extended only afterwards, so its size is still the offset of
    // this piece.
    EXPECT_EQ(reinterpret_cast<const char*>(piece->data()), bytes.data() + got.size());
    got.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  EXPECT_EQ(got, bytes);
}

}  // namespace
}  // namespace kuv
