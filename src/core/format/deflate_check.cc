// The walk reads the stream as a deflate decoder does, from a 64-bit
// buffer filled a byte at a time (eight at once where the input has them),
// but keeps no window and writes nothing: a symbol costs one table look-up
// (two for a match). That is still about what ISA-L spends inflating it,
// most of it the wait for each look-up and the branch on what it found.
// Codes longer than the table's ten bits, rare in any real stream, are
// decoded bit by bit.
#include "core/format/deflate_check.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kuv {

namespace {

constexpr uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t codeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
// The symbols a block may hold; the fixed code gives two more of each.
constexpr unsigned lastLiteral = 285;
constexpr unsigned lastDistance = 29;

enum class Kind { codeLengths, literals, distances };

unsigned extraBits(Kind kind, unsigned symbol) {
  if (kind == Kind::literals && symbol >= 257 && symbol <= lastLiteral)
    return lengthExtra[symbol - 257];
  if (kind == Kind::distances && symbol <= lastDistance) return distanceExtra[symbol];
  return 0;
}

bool usable(Kind kind, unsigned symbol) {
  return kind == Kind::literals    ? symbol <= lastLiteral
         : kind == Kind::distances ? symbol <= lastDistance
                                   : true;
}

uint32_t reversed(uint32_t code, unsigned length) {
  uint32_t r = 0;
  for (unsigned i = 0; i < length; i++, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

// Makes `c` from the code lengths of `n` symbols; whether zlib would take
// the code (see the header). Without `decoding` it only judges the code.
bool build(DeflateCheck::Code& c, const uint8_t* lengths, unsigned n, Kind kind,
           bool decoding = true) {
  std::memset(c.count, 0, sizeof c.count);
  for (unsigned s = 0; s < n; s++) c.count[lengths[s]]++;
  c.count[0] = 0;
  int left = 1;
  unsigned longest = 0;
  for (unsigned len = 1; len <= 15; len++) {
    left = (left << 1) - c.count[len];
    if (left < 0) return false;  // over-subscribed
    if (c.count[len] != 0) longest = len;
  }
  const bool taken = left == 0 || (kind != Kind::codeLengths && longest <= 1);
  if (!decoding) return taken;
  uint16_t next[16] = {};
  for (unsigned len = 1; len < 15; len++) next[len + 1] = next[len] + c.count[len];
  for (unsigned s = 0; s < n; s++)
    if (lengths[s] != 0) c.symbol[next[lengths[s]]++] = static_cast<uint16_t>(s);
  std::memset(c.root, 0, sizeof c.root);
  constexpr unsigned rootSize = 1u << DeflateCheck::Code::rootBits;
  uint32_t code = 0;
  for (unsigned len = 1, i = 0; len <= DeflateCheck::Code::rootBits; len++, code <<= 1) {
    for (unsigned k = 0; k < c.count[len]; k++, i++, code++) {
      unsigned symbol = c.symbol[i];
      if (!usable(kind, symbol)) continue;
      uint32_t entry = (len + extraBits(kind, symbol)) | len << 8 | symbol << 16;
      for (uint32_t r = reversed(code, len); r < rootSize; r += 1u << len) c.root[r] = entry;
    }
  }
  return taken;
}

// The symbol that `c` gives for the stream's next bits, and the length of
// its code; -1 for a pattern that none has.
int decodeSlowly(const DeflateCheck::Code& c, uint64_t bits, unsigned& length) {
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 15; len++, bits >>= 1) {
    code |= static_cast<int>(bits & 1);
    int count = c.count[len];
    if (code - count < first) {
      length = len;
      return c.symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

struct FixedCodes {
  DeflateCheck::Code literals, distances;
  FixedCodes() {
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    build(literals, lengths, 288, Kind::literals);
    std::fill(lengths, lengths + 32, 5);
    build(distances, lengths, 32, Kind::distances);
  }
};

const FixedCodes& fixedCodes() {
  static const FixedCodes codes;
  return codes;
}

}  // namespace

void DeflateCheck::reset() {
  phase_ = Phase::blockStart;
  bits_ = 0;
  count_ = 0;
  loaded_ = 0;
  headerAt_ = 0;
  final_ = false;
  storedLeft_ = 0;
  literals_ = distances_ = codeLengthCount_ = index_ = 0;
  refused_.reset();
  complete_ = false;
  headerOnly_ = taken_ = false;
  literal_ = distance_ = nullptr;
}

void DeflateCheck::startHeader(uint64_t bits, unsigned count) {
  reset();
  bits_ = count < 64 ? bits & ((uint64_t{1} << count) - 1) : bits;
  count_ = count;
  headerOnly_ = true;
}

// A header read to its end, in the mode of headers alone: the walk ends.
bool DeflateCheck::headerRead() {
  if (!headerOnly_) return true;
  taken_ = true;
  phase_ = Phase::ended;
  return false;
}

size_t DeflateCheck::spare(uint8_t* out) {
  drop(count_ % 8);
  size_t n = 0;
  for (; count_ >= 8; ++n) out[n] = static_cast<uint8_t>(take(8));
  return n;
}

bool DeflateCheck::have(unsigned n, const uint8_t*& p, const uint8_t* end) {
  if (count_ >= n) return true;
  if (end - p >= 8 && std::endian::native == std::endian::little) {
    uint64_t next;
    std::memcpy(&next, p, sizeof next);
    unsigned bytes = (63 - count_) / 8;
    bits_ |= (next & ((uint64_t{1} << (bytes * 8)) - 1)) << count_;
    p += bytes;
    loaded_ += bytes;
    count_ += bytes * 8;
  } else {
    for (; count_ <= 56 && p < end; count_ += 8, ++loaded_) bits_ |= uint64_t{*p++} << count_;
  }
  return count_ >= n;
}

uint32_t DeflateCheck::take(unsigned n) {
  uint32_t v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
  drop(n);
  return v;
}

void DeflateCheck::refuse() {
  refused_ = headerAt_;
  phase_ = Phase::ended;
}

// Reads headers until a block's symbols begin; false when the input ran
// out first or the walk ended.
bool DeflateCheck::header(const uint8_t*& p, const uint8_t* end) {
  for (;;) {
    switch (phase_) {
      case Phase::blockStart: {
        if (!have(3, p, end)) return false;
        headerAt_ = position();
        final_ = take(1) != 0;
        uint32_t type = take(2);
        if (type == 0) {
          drop(count_ % 8);  // to the byte boundary
          phase_ = Phase::storedLengths;
        } else if (type == 1) {
          literal_ = &fixedCodes().literals;
          distance_ = &fixedCodes().distances;
          phase_ = Phase::symbols;
          return headerRead();
        } else if (type == 2) {
          phase_ = Phase::dynamicCounts;
        } else {
          phase_ = Phase::ended;
          return false;
        }
        break;
      }
      case Phase::storedLengths: {
        if (!have(32, p, end)) return false;
        uint32_t length = take(16);
        if (length != (~take(16) & 0xffff)) {
          phase_ = Phase::ended;
          return false;
        }
        storedLeft_ = length;
        phase_ = Phase::storedData;
        if (!headerRead()) return false;
        break;
      }
      case Phase::storedData: {
        for (; storedLeft_ > 0 && count_ >= 8; --storedLeft_) drop(8);
        size_t n = std::min<size_t>(storedLeft_, static_cast<size_t>(end - p));
        p += n;
        loaded_ += n;
        storedLeft_ -= static_cast<uint32_t>(n);
        if (storedLeft_ > 0) return false;
        phase_ = final_ ? Phase::ended : Phase::blockStart;
        complete_ = final_;
        if (final_) return false;
        break;
      }
      case Phase::dynamicCounts:
        if (!have(14, p, end)) return false;
        literals_ = take(5) + 257;
        distances_ = take(5) + 1;
        codeLengthCount_ = take(4) + 4;
        // Refused by the inflater too.
        if (literals_ > 286 || distances_ > 30) {
          phase_ = Phase::ended;
          return false;
        }
        std::memset(lens_, 0, 19);
        index_ = 0;
        phase_ = Phase::codeLengths;
        break;
      case Phase::codeLengths:
        for (; index_ < codeLengthCount_; ++index_) {
          if (!have(3, p, end)) return false;
          lens_[codeLengthOrder[index_]] = static_cast<uint8_t>(take(3));
        }
        if (!build(codeLengths_, lens_, 19, Kind::codeLengths)) {
          refuse();
          return false;
        }
        index_ = 0;
        phase_ = Phase::lengths;
        break;
      case Phase::lengths: {
        const unsigned total = literals_ + distances_;
        while (index_ < total) {
          // A code and up to 7 extra bits; no more than they take, so that
          // a header ends where its last length does.
          have(14, p, end);
          uint32_t entry = codeLengths_.root[bits_ & ((1u << Code::rootBits) - 1)];
          unsigned symbol = entry >> 16;
          const unsigned length = entry >> 8 & 0xff;
          const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
          if (length == 0 || count_ < length + extra) {
            if (count_ >= 14) {  // a pattern the code lacks: never, as it is complete
              phase_ = Phase::ended;
            }
            return false;
          }
          drop(length);
          if (symbol < 16) {
            lens_[index_++] = static_cast<uint8_t>(symbol);
            continue;
          }
          unsigned repeat, value = 0;
          if (symbol == 16) {
            if (index_ == 0) {
              phase_ = Phase::ended;
              return false;
            }
            value = lens_[index_ - 1];
            repeat = 3 + take(2);
          } else {
            repeat = symbol == 17 ? 3 + take(3) : 11 + take(7);
          }
          if (index_ + repeat > total) {
            phase_ = Phase::ended;
            return false;
          }
          std::fill(lens_ + index_, lens_ + index_ + repeat, static_cast<uint8_t>(value));
          index_ += repeat;
        }
        bool taken = lens_[256] != 0;
        // Checking a header alone, the codes are judged but not made.
        taken &= build(literalCode_, lens_, literals_, Kind::literals, !headerOnly_);
        taken &= build(distanceCode_, lens_ + literals_, distances_, Kind::distances, !headerOnly_);
        if (!taken) {
          refuse();
          return false;
        }
        literal_ = &literalCode_;
        distance_ = &distanceCode_;
        phase_ = Phase::symbols;
        return headerRead();
      }
      case Phase::symbols: return true;
      case Phase::ended: return false;
    }
  }
}

// Passes over a block's symbols; true at its end, false when the input ran
// out first or the walk ended. The hot loop of the walk: the bit buffer
// lives in locals, so that nothing but the table look-ups lies between one
// symbol and the next.
bool DeflateCheck::symbols(const uint8_t*& p, const uint8_t* end) {
  constexpr uint64_t mask = (1u << Code::rootBits) - 1;
  const Code& literal = *literal_;
  const Code& distance = *distance_;
  uint64_t bits = bits_;
  unsigned count = count_;
  const uint8_t* in = p;
  const uint8_t* const start = p;
  auto save = [&] {
    // Without the bits above `count`: the headers' code skips stored data
    // past the buffer.
    bits_ = count < 64 ? bits & ((uint64_t{1} << count) - 1) : bits;
    count_ = count;
    loaded_ += static_cast<uint64_t>(in - start);
    p = in;
  };
  for (;;) {
    // A length and its distance take 48 bits at most.
    if (count < 56 && end - in >= 8 && std::endian::native == std::endian::little) {
      // Topped up at once to 56 bits or more: the bits above `count` are
      // those of the bytes that follow, which a later top-up only sets
      // again.
      uint64_t next;
      std::memcpy(&next, in, sizeof next);
      bits |= next << count;
      in += (63 - count) / 8;
      count |= 56;
    } else if (count < 48) {
      save();
      if (!have(48, p, end)) return false;
      bits = bits_;
      count = count_;
      in = p;
      loaded_ -= static_cast<uint64_t>(in - start);
    }
    unsigned symbol;
    uint32_t entry = literal.root[bits & mask];
    if (entry != 0) {
      symbol = entry >> 16;
      bits >>= entry & 0xff;
      count -= entry & 0xff;
      if (symbol < 256) {
        // Another literal fits in what is left; most symbols are literals.
        entry = literal.root[bits & mask];
        if (entry != 0 && (entry >> 16) < 256) {
          bits >>= entry & 0xff;
          count -= entry & 0xff;
        }
        continue;
      }
    } else {
      unsigned length = 0;
      int s = decodeSlowly(literal, bits, length);
      if (s < 0 || s > static_cast<int>(lastLiteral)) {
        save();
        phase_ = Phase::ended;
        return false;
      }
      symbol = static_cast<unsigned>(s);
      unsigned n = length + extraBits(Kind::literals, symbol);
      bits >>= n;
      count -= n;
      if (symbol < 256) continue;
    }
    if (symbol == 256) {
      save();
      phase_ = final_ ? Phase::ended : Phase::blockStart;
      complete_ = final_;
      return !final_;
    }
    entry = distance.root[bits & mask];
    if (entry != 0) {
      bits >>= entry & 0xff;
      count -= entry & 0xff;
    } else {
      unsigned length = 0;
      int s = decodeSlowly(distance, bits, length);
      if (s < 0 || s > static_cast<int>(lastDistance)) {
        save();
        phase_ = Phase::ended;
        return false;
      }
      unsigned n = length + distanceExtra[s];
      bits >>= n;
      count -= n;
    }
  }
}

size_t DeflateCheck::feed(const uint8_t* p, size_t n) {
  const uint64_t before = loaded_;
  const uint8_t* end = p + n;
  while (phase_ == Phase::symbols ? symbols(p, end) : header(p, end)) {
  }
  return static_cast<size_t>(loaded_ - before);
}

}  // namespace kuv
