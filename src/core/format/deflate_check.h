// Checking the block headers of a deflate stream (RFC 1951) as zlib does,
// beside an inflater that is more lenient.
//
// A dynamic block begins with its Huffman codes, given as code lengths.
// ISA-L's inflate takes codes that are incomplete (lengths that leave bit
// patterns without a symbol) as long as the data never uses such a
// pattern; zlib, and with it gzip, bsdtar and Python, refuses the header
// before any of the block's data ("invalid code lengths set", "invalid
// literal/lengths set", "invalid distances set"). So that a package means
// the same to kuv as to them, this applies zlib's rules to a block's
// header: the ISA-L decoder (member_decoder_isal.cc) checks each header
// with it where a block begins. It can also walk a whole stream, passing
// over each block's symbols (making no output) to reach the next header:
// the tests' reference for where the headers lie. zlib's rules: no code may be over-subscribed; the
// code-length code must be complete; the literal/length and the distance code must be complete, but
// for a code of one symbol of one bit, and a distance code of no symbol at all; the end-of-block
// symbol must have a code.
//
// The stream comes in pieces, as it is read; between them at most 64 bits
// of it are kept. The walk ends at the end of the final block, at the first
// header refused, or where it cannot follow the stream (a bit pattern no
// code gives, a symbol no block may hold, stored lengths that disagree,
// block type 3): such damage is the inflater's to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kuv {

class DeflateCheck {
 public:
  DeflateCheck() { reset(); }
  // Before the first byte of a stream.
  void reset();
  // For a block's header alone, from its first bit: the walk then ends
  // where the block's data begin (`taken`), or at a refused header or
  // damage. `bits` holds the stream's next `count` bits (at most 64),
  // the header's first in bit 0; the bytes fed follow them. Its verdict
  // rests on no bit past the header's end: while it waits for more, the
  // header is not whole in what it was fed.
  void startHeader(uint64_t bits, unsigned count);
  // Whether the header was read to its end and zlib takes it.
  bool taken() const { return taken_; }
  // Takes the next `n` bytes of the stream, or as many of them as it needs
  // to reach the walk's end; how many it took.
  size_t feed(const uint8_t* p, size_t n);
  bool ended() const { return phase_ == Phase::ended; }
  // Whether the walk ended at the end of the final block (rather than at
  // a refused header or at damage).
  bool complete() const { return complete_; }
  // Once complete: the bytes taken past the stream's end, which follow it
  // from the next byte boundary (at most 8), into `out`; how many.
  size_t spare(uint8_t* out);
  // The position of the first bit of the header refused, counted in bits
  // from the stream's first byte; nothing while none was.
  std::optional<uint64_t> refusedAt() const { return refused_; }
  // The position of the first bit of the header of the block the walk is
  // in, or ended in.
  uint64_t blockAt() const { return headerAt_; }

  // A Huffman code, as the walk decodes it.
  struct Code {
    static constexpr unsigned rootBits = 10;
    // By the next rootBits bits of the stream: the bits to pass over for
    // the symbol (its code and, for lengths and distances, their extra
    // bits) in bits 0-7, the code's length in bits 8-15, the symbol from
    // bit 16; 0 for a code longer than rootBits or a pattern of none.
    uint32_t root[1 << rootBits];
    uint16_t count[16];    // codes of each length
    uint16_t symbol[320];  // in code order
  };

 private:
  enum class Phase : uint8_t {
    blockStart,
    storedLengths,
    storedData,
    dynamicCounts,
    codeLengths,
    lengths,
    symbols,
    ended,
  };
  // Whether `n` bits are at hand, after taking what the input has.
  bool have(unsigned n, const uint8_t*& p, const uint8_t* end);
  uint32_t take(unsigned n);
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  uint64_t position() const { return loaded_ * 8 - count_; }
  void refuse();
  bool headerRead();
  bool header(const uint8_t*& p, const uint8_t* end);
  bool symbols(const uint8_t*& p, const uint8_t* end);

  Phase phase_;
  uint64_t bits_;   // the next count_ bits of the stream, first in bit 0
  unsigned count_;  // at most 64
  uint64_t loaded_;
  uint64_t headerAt_;
  bool final_;
  uint32_t storedLeft_;
  unsigned literals_, distances_, codeLengthCount_, index_;
  uint8_t lens_[320];
  std::optional<uint64_t> refused_;
  bool complete_;
  bool headerOnly_, taken_;
  Code codeLengths_, literalCode_, distanceCode_;
  const Code* literal_;  // the block's codes
  const Code* distance_;
};

}  // namespace kuv
