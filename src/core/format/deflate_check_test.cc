#include "core/format/deflate_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/format/gzip_reader.h"

#include "gzip_bytes.h"
#include "sample_data.h"

namespace kuv {
namespace {

using kuvtest::DeflateBits;

// What zlib makes of raw deflate data: whether it inflates it to its end.
bool zlibTakes(const std::string& deflate) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
  z.avail_in = static_cast<uInt>(deflate.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The walk over `deflate` given in pieces of `piece` bytes, then the eight
// bytes a gzip trailer puts after it.
DeflateCheck walk(const std::string& deflate, size_t piece) {
  DeflateCheck check;
  std::string bytes = deflate + std::string(8, '\x55');
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::string p = bytes.substr(at, piece);
    check.feed(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  }
  return check;
}

// Lengths of 257 literal/length symbols: `lengths` for the symbols named,
// 0 for the others.
std::vector<uint8_t> literals(std::initializer_list<std::pair<int, uint8_t>> lengths) {
  std::vector<uint8_t> out(257, 0);
  for (auto [symbol, length] : lengths) out[symbol] = length;
  return out;
}

// Dynamic blocks whose codes zlib refuses or takes; each is checked against
// the zlib this test links too, so that the table keeps to zlib's rules.
TEST(DeflateCheckTest, RefusesTheHeadersZlibRefuses) {
  const auto complete = literals({{'a', 1}, {256, 1}});
  struct Case {
    const char* what;
    std::vector<uint8_t> literals, distances;
    std::vector<int> unusedLengths;
    bool refused;
  } cases[] = {
      {"complete codes", complete, {1, 1}, {}, false},
      {"a literal/length code with a gap", literals({{'a', 1}, {256, 2}}), {1, 1}, {}, true},
      {"a distance code with a gap", complete, {1, 2}, {}, true},
      {"a code-length code with a gap", complete, {1, 1}, {15}, true},
      {"an over-subscribed code", literals({{'a', 1}, {'b', 1}, {256, 1}}), {1, 1}, {}, true},
      {"a distance code of one one-bit code", complete, {1}, {}, false},
      {"a distance code of none", complete, {0}, {}, false},
      {"a literal/length code of the end alone, one bit", literals({{256, 1}}), {1, 1}, {}, false},
      {"a literal/length code of the end alone, two bits", literals({{256, 2}}), {1, 1}, {}, true},
      {"no end of block", literals({{'a', 1}, {'b', 1}}), {1, 1}, {}, true},
  };
  for (const auto& c : cases) {
    for (bool after : {false, true}) {
      // Alone, or behind a compressed block and a stored one.
      std::string data = c.literals['a'] != 0 && c.literals[256] != 0 ? "a" : "";
      DeflateBits bits;
      if (after) bits.put(0, 1).put(1, 2).code(0x30 + 'x', 8).code(0, 7).stored("stored", false);
      bits.dynamic(c.literals, c.distances, data, false, c.unusedLengths).stored("end", true);
      const std::string deflate = bits.bytes();
      EXPECT_EQ(zlibTakes(deflate), !c.refused) << c.what;
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
        DeflateCheck check = walk(deflate, piece);
        EXPECT_TRUE(check.ended()) << c.what;
        EXPECT_EQ(check.refusedAt().has_value(), c.refused) << c.what << ", pieces of " << piece;
        // The header's first bit: behind 18 bits of the fixed block and,
        // from the next byte, the stored one's 3 bits, lengths and data.
        if (c.refused) {
          EXPECT_EQ(check.refusedAt(), after ? 104u : 0u) << c.what;
        }
      }
    }
  }
}

// Streams that zlib writes, in each of its ways, are walked to their end
// and taken.
TEST(DeflateCheckTest, TakesWhatZlibWrites) {
  const std::string data = kuvtest::mixedPayload(400000, 9) + std::string(70000, 'z');
  struct Way {
    int level, strategy;
  } ways[] = {{0, Z_DEFAULT_STRATEGY},
              {1, Z_DEFAULT_STRATEGY},
              {6, Z_DEFAULT_STRATEGY},
              {9, Z_DEFAULT_STRATEGY},
              {6, Z_HUFFMAN_ONLY},
              {6, Z_RLE},
              {6, Z_FIXED}};
  for (const auto& w : ways) {
    const std::string out = kuvtest::deflateRaw(data, w.level, w.strategy);
    for (size_t piece : {size_t{5}, size_t{65536}, out.size() + 8}) {
      DeflateCheck check = walk(out, piece);
      EXPECT_TRUE(check.ended()) << "level " << w.level << ", strategy " << w.strategy;
      EXPECT_FALSE(check.refusedAt()) << "level " << w.level << ", strategy " << w.strategy;
    }
  }
}

// What zlib makes of raw deflate data: its output, whether the stream
// ended, and whether bytes were left after its end.
struct ZlibVerdict {
  std::string out;
  bool ended = false, early = false;
};

ZlibVerdict zlibInflates(const std::string& deflate) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  ZlibVerdict v;
  v.out.assign(16 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
  z.avail_in = static_cast<uInt>(deflate.size());
  z.next_out = reinterpret_cast<Bytef*>(v.out.data());
  z.avail_out = static_cast<uInt>(v.out.size());
  v.ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
  v.early = v.ended && z.avail_in != 0;
  v.out.resize(z.total_out);
  inflateEnd(&z);
  return v;
}

// What kuv's reader makes of raw deflate data in a gzip member whose
// trailer holds the CRC-32 and length of `trailerOf`, read in pieces of
// `piece` bytes: the data, and the error, empty at a regular end.
std::pair<std::string, std::string> kuvReads(const std::string& deflate,
                                             const std::string& trailerOf,
                                             size_t piece = SIZE_MAX) {
  const std::string gzip = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflate +
                           kuvtest::le(kuvtest::crcOf(trailerOf), 4) +
                           kuvtest::le(static_cast<uint32_t>(trailerOf.size()), 4);
  auto reader = GzipReader::start(std::make_unique<kuvtest::PiecesReader>(gzip, piece), "member");
  EXPECT_TRUE(reader);
  std::string got;
  while (reader) {
    auto next = (*reader)->next(1 << 20);
    if (!next) return {got, next.error().message()};
    if (next->empty()) break;
    got.append(reinterpret_cast<const char*>(next->data()), next->size());
  }
  return {got, ""};
}

// Streams damaged a few bits at a time, each wrapped in a gzip member
// whose trailer fits what zlib makes of it: kuv's reader (ISA-L with the
// headers checked) takes such a member exactly when zlib takes the stream,
// and then gives the same data. Where zlib refuses the stream, the trailer
// is the undamaged data's, which zlib's output never matches, so kuv must
// refuse it as damage, never by the trailer alone; where the damage ends
// the stream early, what follows is read as its trailer.
TEST(DeflateCheckTest, KuvTakesDamagedStreamsExactlyWhenZlibDoes) {
  const std::string data = kuvtest::mixedPayload(30000, 3);
  std::mt19937 rng(27);
  size_t taken = 0, refused = 0;
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    // Many small blocks, so that damage often lands in a header.
    const std::string clean = kuvtest::deflateRaw(data, 9, strategy, 1);
    // Where the blocks' headers begin: half the damage lands in their
    // first 100 bits, where the codes are.
    std::vector<uint64_t> headers;
    DeflateCheck check;
    for (size_t at = 0; at < clean.size() && !check.ended(); at++) {
      check.feed(reinterpret_cast<const uint8_t*>(clean.data()) + at, 1);
      if (headers.empty() || headers.back() != check.blockAt()) headers.push_back(check.blockAt());
    }
    ASSERT_GT(headers.size(), 10u);
    for (int round = 0; round < 400; round++) {
      std::string damaged = clean;
      for (unsigned flips = 1 + rng() % 3; flips > 0; flips--) {
        size_t bit = round % 2 ? rng() % (damaged.size() * 8)
                               : std::min<size_t>(headers[rng() % headers.size()] + rng() % 100,
                                                  damaged.size() * 8 - 1);
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << bit % 8));
      }
      const ZlibVerdict want = zlibInflates(damaged);
      const bool whole = want.ended && !want.early;
      const auto [got, error] = kuvReads(damaged, whole ? want.out : data);
      SCOPED_TRACE("strategy " + std::to_string(strategy) + ", round " + std::to_string(round));
      if (whole) {
        ++taken;
        EXPECT_EQ(error, "");
        EXPECT_TRUE(got == want.out);
      } else if (want.early) {
        EXPECT_NE(error, "");
      } else {
        ++refused;
        EXPECT_EQ(error, "gzip member: invalid compressed data");
      }
    }
  }
  // Both verdicts occur, or the table says nothing.
  EXPECT_GT(taken, 20u);
  EXPECT_GT(refused, 20u);
}

// The code lengths of a random complete code of `n` symbols: a tree grown
// by splitting a random leaf.
std::vector<uint8_t> completeLengths(unsigned n, std::mt19937& rng) {
  std::vector<uint8_t> leaves{0};
  while (leaves.size() < n) {
    const size_t at = rng() % leaves.size();
    if (leaves[at] == 6) continue;
    leaves.push_back(++leaves[at]);
  }
  if (n == 1) leaves[0] = 1;
  return leaves;
}

// Dynamic blocks of random codes over a few symbols, complete, incomplete
// (one length made longer, or left out) or over-subscribed (one made
// shorter), holding data that uses only symbols with codes: ISA-L inflates
// the incomplete ones as long as the data never needs a missing code, and
// kuv takes exactly those that zlib takes.
TEST(DeflateCheckTest, TakesRandomCodesExactlyWhenZlibDoes) {
  std::mt19937 rng(1951);
  const std::string symbols = "abcdefgh";
  size_t taken = 0, refused = 0;
  for (int round = 0; round < 2000; round++) {
    auto damage = [&](std::vector<uint8_t>& lengths) {
      if (rng() % 3 != 0) return;
      uint8_t& l = lengths[rng() % lengths.size()];
      const unsigned how = rng() % 3;
      l = static_cast<uint8_t>(how == 0 ? l + 1 : how == 1 && l > 1 ? l - 1 : 0);
    };
    std::vector<int> chosen{256};
    for (unsigned n = 1 + rng() % 5; n > 0; n--) chosen.push_back(symbols[rng() % symbols.size()]);
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<uint8_t> lengths = completeLengths(static_cast<unsigned>(chosen.size()), rng);
    damage(lengths);
    std::vector<uint8_t> literals(257 + rng() % 3, 0);
    std::string used;
    for (size_t i = 0; i < chosen.size(); i++) {
      literals[chosen[i]] = lengths[i];
      if (chosen[i] != 256 && lengths[i] != 0) used += static_cast<char>(chosen[i]);
    }
    std::vector<uint8_t> distances = rng() % 4 == 0
                                         ? std::vector<uint8_t>(1, static_cast<uint8_t>(rng() % 2))
                                         : completeLengths(2 + rng() % 4, rng);
    damage(distances);
    std::string data;
    if (literals[256] != 0 && !used.empty())
      for (unsigned n = rng() % 12; n > 0; n--) data += used[rng() % used.size()];
    DeflateBits bits;
    bits.dynamic(literals, distances, data, false).stored("end", true);
    const std::string deflate = bits.bytes();
    const ZlibVerdict want = zlibInflates(deflate);
    const bool whole = want.ended && !want.early;
    (whole ? taken : refused)++;
    for (size_t piece : {size_t{1}, size_t{5}, SIZE_MAX}) {
      const auto [got, error] = kuvReads(deflate, whole ? want.out : data + "end", piece);
      SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(piece));
      if (whole) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(got, want.out);
      } else {
        EXPECT_NE(error, "");
      }
    }
  }
  EXPECT_GT(taken, 100u);
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace kuv
