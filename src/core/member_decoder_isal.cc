// MemberDecoder on ISA-L: its ISAL_GZIP_NO_HDR_VER mode inflates a member
// whose header was already read and checks the trailer, leaving its input
// just past it. (Its plain deflate mode reads ahead and keeps up to eight
// bytes past the stream's end, so it cannot tell where the trailer is.)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "core/member_decoder.h"

namespace kuv {

uint32_t gzipCrc32(uint32_t crc, const uint8_t* data, size_t n) {
  return crc32_gzip_refl(crc, data, n);
}

struct MemberDecoder::State {
  inflate_state inflate;
};

MemberDecoder::MemberDecoder() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->inflate);
}

MemberDecoder::~MemberDecoder() = default;

void MemberDecoder::reset() {
  isal_inflate_reset(&state_->inflate);
  state_->inflate.crc_flag = ISAL_GZIP_NO_HDR_VER;
  state_->inflate.hist_bits = 0;
}

MemberDecoder::Status MemberDecoder::step() {
  inflate_state& s = state_->inflate;
  s.next_in = const_cast<uint8_t*>(nextIn);
  s.avail_in = availIn;
  s.next_out = nextOut;
  s.avail_out = availOut;
  int rc = isal_inflate(&s);
  nextIn = s.next_in;
  availIn = s.avail_in;
  nextOut = s.next_out;
  availOut = s.avail_out;
  if (rc == ISAL_INCORRECT_CHECKSUM) return Status::checksumMismatch;
  return rc == ISAL_DECOMP_OK ? Status::ok : Status::invalid;
}

bool MemberDecoder::finished() const { return state_->inflate.block_state == ISAL_BLOCK_FINISH; }

uint32_t MemberDecoder::crc() const { return state_->inflate.crc; }

const char* MemberDecoder::name() { return "isa-l"; }

}  // namespace kuv
