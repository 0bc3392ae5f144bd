#include "core/deflate_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
}  // namespace kuv
