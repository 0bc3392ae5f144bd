// Bytes of gzip streams made by hand, for the tests of the readers: fields
// in little-endian order, CRC-32s and raw deflate data.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/format/byte_stream.h"

namespace kuvtest {

// `v` as `bytes` little-endian bytes.
inline std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

inline uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw deflate data (no wrapper) at the given zlib level, strategy and
// memory level (1 makes blocks of a few hundred symbols).
inline std::string deflateRaw(const std::string& data, int level = 6,
                              int strategy = Z_DEFAULT_STRATEGY, int memLevel = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kuvtest

namespace kuvtest {

// Deflate bits written by hand, least significant first, as RFC 1951 packs
// them; Huffman codes go most significant bit first.
class DeflateBits {
 public:
  DeflateBits& put(uint32_t value, int bits) {
    for (int i = 0; i < bits; i++) bit((value >> i) & 1);
    return *this;
  }
  DeflateBits& code(uint32_t value, int length) {
    for (int i = length - 1; i >= 0; i--) bit((value >> i) & 1);
    return *this;
  }
  // Stored blocks holding `data` (the last one final when `final`), from
  // the next byte boundary.
  DeflateBits& stored(const std::string& data, bool final) {
    for (size_t at = 0; at == 0 || at < data.size(); at += 65535) {
      std::string piece = data.substr(at, 65535);
      bool last = at + 65535 >= data.size();
      put(final && last ? 1 : 0, 1).put(0, 2);
      while (bits_ % 8) bit(0);
      put(static_cast<uint32_t>(piece.size()), 16).put(~static_cast<uint32_t>(piece.size()), 16);
      for (unsigned char c : piece) put(c, 8);
    }
    return *this;
  }
  // A dynamic block with these code lengths (257 or more literal/length
  // ones, one or more distance ones) holding the literals of `data`. The
  // code-length code gives each of the lengths 0 to 15 four bits, or none
  // to those in `unusedLengths` (which then must not occur): complete
  // unless some are left out.
  DeflateBits& dynamic(const std::vector<uint8_t>& literals, const std::vector<uint8_t>& distances,
                       const std::string& data, bool final, std::vector<int> unusedLengths = {}) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    put(final ? 1 : 0, 1).put(2, 2);
    put(static_cast<uint32_t>(literals.size() - 257), 5);
    put(static_cast<uint32_t>(distances.size() - 1), 5).put(15, 4);
    uint8_t codeLength[19] = {};
    for (int v = 0; v < 16; v++) codeLength[v] = 4;
    for (int v : unusedLengths) codeLength[v] = 0;
    for (int i = 0; i < 19; i++) put(codeLength[order[i]], 3);
    // Canonical codes of the code-length code: by value, among the used.
    auto canonical = [](const std::vector<uint8_t>& lengths) {
      std::vector<uint32_t> codes(lengths.size());
      uint32_t next = 0;
      for (int len = 1; len <= 15; len++, next <<= 1)
        for (size_t s = 0; s < lengths.size(); s++)
          if (lengths[s] == len) codes[s] = next++;
      return codes;
    };
    std::vector<uint8_t> clLengths(codeLength, codeLength + 19);
    auto clCodes = canonical(clLengths);
    for (uint8_t len : literals) code(clCodes[len], 4);
    for (uint8_t len : distances) code(clCodes[len], 4);
    auto litCodes = canonical(literals);
    for (unsigned char c : data) code(litCodes[c], literals[c]);
    return code(litCodes[256], literals[256]);
  }
  std::string bytes() const { return out_; }

 private:
  void bit(uint32_t b) {
    if (bits_ % 8 == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | (b << (bits_ % 8)));
    bits_++;
  }
  std::string out_;
  size_t bits_ = 0;
};

// A gzip member around raw deflate data that inflates to `data`; with the
// "KP" size subfield when `sized`.
inline std::string gzipAround(const std::string& deflate, const std::string& data, bool sized) {
  std::string body = deflate + le(crcOf(data), 4) + le(uint32_t(data.size()), 4);
  if (!sized) return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + body;
  std::string header =
      std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03", 10) + le(8, 2) + "KP" + le(4, 2);
  return header + le(uint32_t(header.size() + 4 + body.size()), 4) + body;
}

// `data` as one gzip member laid out as kuv-gzip writes it: an extra field
// with the "KP" subfield holding the whole member's size.
inline std::string sizedMember(const std::string& data) {
  return gzipAround(deflateRaw(data), data, true);
}

// Input whose reads return at most `chunk` bytes each, as a pipe's or a
// slow device's do: headers and trailers then lie across reads.
class PiecesReader : public kuv::InputReader {
 public:
  PiecesReader(const std::string& bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  kuv::Result<size_t> read(uint8_t* buf, size_t cap) override {
    size_t n = std::min({cap, chunk_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace kuvtest
