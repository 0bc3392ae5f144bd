// MemberDecoder on zlib: a raw inflate (no container of zlib's own), which
// stops exactly at the end of the deflate stream; the trailer after it is
// read and compared here, with the CRC-32 of what came out.
#include <zlib.h>

#include <new>

#include "core/format/member_decoder.h"

namespace kuv {

uint32_t gzipCrc32(uint32_t crc, const uint8_t* data, size_t n) {
  // zlib's length is an unsigned int: a large buffer goes in pieces.
  while (n > 0) {
    uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(::crc32(crc, data, piece));
    data += piece;
    n -= piece;
  }
  return crc;
}

struct MemberDecoder::State {
  z_stream z{};
  uint32_t crc = 0;
  uint32_t length = 0;  // mod 2^32, as the trailer holds it
  bool streamEnded = false;
  uint8_t trailer[8] = {};
  size_t trailerHave = 0;
  bool done = false;
};

MemberDecoder::MemberDecoder() : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

MemberDecoder::~MemberDecoder() { (void)inflateEnd(&state_->z); }

void MemberDecoder::reset() {
  State& s = *state_;
  (void)inflateReset(&s.z);
  s.crc = 0;
  s.length = 0;
  s.streamEnded = false;
  s.trailerHave = 0;
  s.done = false;
}

static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

MemberDecoder::Status MemberDecoder::step() {
  State& s = *state_;
  if (!s.streamEnded) {
    s.z.next_in = const_cast<Bytef*>(nextIn);
    s.z.avail_in = availIn;
    s.z.next_out = nextOut;
    s.z.avail_out = availOut;
    int rc = ::inflate(&s.z, Z_NO_FLUSH);
    size_t produced = static_cast<size_t>(s.z.next_out - nextOut);
    s.crc = gzipCrc32(s.crc, nextOut, produced);
    s.length += static_cast<uint32_t>(produced);
    nextIn = s.z.next_in;
    availIn = s.z.avail_in;
    nextOut = s.z.next_out;
    availOut = s.z.avail_out;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) return Status::invalid;
    if (rc != Z_STREAM_END) return Status::ok;  // Z_OK, or Z_BUF_ERROR: no progress possible
    s.streamEnded = true;
  }
  while (s.trailerHave < sizeof s.trailer && availIn > 0) {
    s.trailer[s.trailerHave++] = *nextIn++;
    --availIn;
  }
  if (s.trailerHave < sizeof s.trailer || s.done) return Status::ok;
  if (le32(s.trailer) != s.crc || le32(s.trailer + 4) != s.length) return Status::checksumMismatch;
  s.done = true;
  return Status::ok;
}

bool MemberDecoder::finished() const { return state_->done; }

uint32_t MemberDecoder::crc() const { return state_->crc; }

const char* MemberDecoder::name() { return "zlib"; }

}  // namespace kuv
