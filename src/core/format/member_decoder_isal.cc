// MemberDecoder on ISA-L. ISA-L takes deflate blocks whose Huffman codes
// zlib refuses (deflate_check.h), so that it is stopped at the end of every
// block and the next block's header is checked before ISA-L reads it:
// each block begins with its final bit set in ISA-L's bit buffer, so that
// ISA-L ends the stream there and tells where the next header begins (the
// bits it holds, then its input), and is then started again on the next
// block with the last 32 KiB of output as its dictionary. A block costs a
// restart and a second read of its header; its data are inflated once.
// The CRC-32 is carried over the restarts and the trailer read here.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include "core/format/deflate_check.h"
#include "core/format/member_decoder.h"

namespace kuv {

namespace {

constexpr size_t window = 32768;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t gzipCrc32(uint32_t crc, const uint8_t* data, size_t n) {
  return crc32_gzip_refl(crc, data, n);
}

struct MemberDecoder::State {
  inflate_state inflate;
  DeflateCheck header;
  enum class Phase { blockStart, header, block, trailer, done, failed } phase;
  bool last;  // the block ISA-L is in is the stream's final one
  uint32_t crc;
  uint64_t size;  // of the data so far; the trailer holds it mod 2^32
  // Before a block: the stream's next `count` bits, taken from ISA-L.
  uint64_t bits;
  unsigned count;
  uint8_t trailer[8];
  unsigned trailerLength;
  // The last output of the steps before this one, the newest last; and
  // the dictionary put together from it and this step's output.
  uint8_t history[window], dictionary[window];
  size_t historyLength;
};

MemberDecoder::MemberDecoder() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->inflate);
  reset();
}

MemberDecoder::~MemberDecoder() = default;

void MemberDecoder::reset() {
  State& s = *state_;
  s.phase = State::Phase::blockStart;
  s.last = false;
  s.crc = s.size = 0;
  s.bits = 0;
  s.count = 0;
  s.trailerLength = 0;
  s.historyLength = 0;
}

MemberDecoder::Status MemberDecoder::step() {
  State& s = *state_;
  inflate_state& z = s.inflate;
  uint8_t* const stepOut = nextOut;
  Status status = Status::ok;
  for (bool going = true; going;) {
    switch (s.phase) {
      case State::Phase::blockStart: {
        if (s.count == 0) {
          if (availIn == 0) {
            going = false;
            break;
          }
          s.bits = *nextIn++;
          --availIn;
          s.count = 8;
        }
        s.last = (s.bits & 1) != 0;
        s.header.startHeader(s.bits, s.count);
        isal_inflate_reset(&z);
        z.crc_flag = ISAL_GZIP_NO_HDR;
        z.hist_bits = 0;
        // Matches reach back into the output before the block: the steps
        // before this one, then this one's.
        const size_t now = static_cast<size_t>(nextOut - stepOut);
        const size_t length = static_cast<size_t>(std::min<uint64_t>(window, s.size));
        if (now >= length) {
          isal_inflate_set_dict(&z, nextOut - length, static_cast<uint32_t>(length));
        } else if (length > 0) {
          const size_t before = length - now;
          std::memcpy(s.dictionary, s.history + s.historyLength - before, before);
          std::memcpy(s.dictionary + before, stepOut, now);
          isal_inflate_set_dict(&z, s.dictionary, static_cast<uint32_t>(length));
        }
        z.crc = s.crc;
        z.read_in = s.bits | 1;  // ISA-L ends with this block
        z.read_in_length = static_cast<int32_t>(s.count);
        s.phase = State::Phase::header;
        break;
      }
      case State::Phase::header:
        s.header.feed(nextIn, availIn);
        if (s.header.ended() && !s.header.taken()) {
          // What zlib refuses, or damage: either way nothing of the block
          // comes out.
          s.phase = State::Phase::failed;
          break;
        }
        // While the header is not whole in the input, ISA-L cannot begin
        // the block either: it keeps the input for the header's end.
        if (s.header.ended()) s.phase = State::Phase::block;
        [[fallthrough]];
      case State::Phase::block: {
        z.next_in = const_cast<uint8_t*>(nextIn);
        z.avail_in = availIn;
        z.next_out = nextOut;
        z.avail_out = availOut;
        const int rc = isal_inflate(&z);
        const size_t produced = static_cast<size_t>(z.next_out - nextOut);
        nextIn = z.next_in;
        availIn = z.avail_in;
        nextOut = z.next_out;
        availOut = z.avail_out;
        s.size += produced;
        s.crc = z.crc;
        // ISA-L cannot begin a block before its header is whole, nor can
        // the check end later: a block's data never come out unchecked.
        const bool unchecked = s.phase == State::Phase::header &&
                               (produced != 0 || z.block_state == ISAL_BLOCK_FINISH);
        if (rc != ISAL_DECOMP_OK || unchecked) {
          s.phase = State::Phase::failed;
          break;
        }
        if (z.block_state != ISAL_BLOCK_FINISH) {
          going = false;  // the input or the room ran out
          break;
        }
        s.count = static_cast<unsigned>(z.read_in_length);
        s.bits = s.count < 64 ? z.read_in & ((uint64_t{1} << s.count) - 1) : z.read_in;
        if (!s.last) {
          s.phase = State::Phase::blockStart;
          break;
        }
        // The trailer, from the next byte boundary.
        s.bits >>= s.count % 8;
        s.count -= s.count % 8;
        for (; s.count > 0 && s.trailerLength < 8; s.count -= 8, s.bits >>= 8)
          s.trailer[s.trailerLength++] = static_cast<uint8_t>(s.bits);
        s.phase = State::Phase::trailer;
        break;
      }
      case State::Phase::trailer: {
        const size_t n = std::min<size_t>(8 - s.trailerLength, availIn);
        std::memcpy(s.trailer + s.trailerLength, nextIn, n);
        s.trailerLength += static_cast<unsigned>(n);
        nextIn += n;
        availIn -= static_cast<uint32_t>(n);
        if (s.trailerLength < 8) {
          going = false;
          break;
        }
        if (le32(s.trailer) != s.crc || le32(s.trailer + 4) != static_cast<uint32_t>(s.size)) {
          status = Status::checksumMismatch;
          going = false;
          break;
        }
        s.phase = State::Phase::done;
        break;
      }
      case State::Phase::done: going = false; break;
      case State::Phase::failed:
        status = Status::invalid;
        going = false;
        break;
    }
  }
  // The history for the steps after this one.
  const size_t now = static_cast<size_t>(nextOut - stepOut);
  if (now >= window) {
    std::memcpy(s.history, nextOut - window, window);
    s.historyLength = window;
  } else if (now > 0) {
    const size_t keep = std::min(s.historyLength, window - now);
    std::memmove(s.history, s.history + s.historyLength - keep, keep);
    std::memcpy(s.history + keep, stepOut, now);
    s.historyLength = keep + now;
  }
  return status;
}

bool MemberDecoder::finished() const { return state_->phase == State::Phase::done; }

uint32_t MemberDecoder::crc() const { return state_->crc; }

const char* MemberDecoder::name() { return "isa-l"; }

}  // namespace kuv
