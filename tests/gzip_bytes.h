// Bytes of gzip streams made by hand, for the tests of the readers: fields
// in little-endian order, CRC-32s and raw deflate data.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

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

// Raw deflate data (no wrapper) at the given zlib level.
inline std::string deflateRaw(const std::string& data, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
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

// `data` as one gzip member laid out as kuv-gzip writes it: an extra field
// with the "KP" subfield holding the whole member's size.
inline std::string sizedMember(const std::string& data) {
  std::string body = deflateRaw(data) + le(crcOf(data), 4) + le(uint32_t(data.size()), 4);
  std::string header =
      std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03", 10) + le(8, 2) + "KP" + le(4, 2);
  return header + le(uint32_t(header.size() + 4 + body.size()), 4) + body;
}

}  // namespace kuvtest
