// The gzip container (RFC 1952) is parsed here; the decoder only inflates.
//
// A member: the 10-byte fixed header (magic 1f 8b, method 8 = deflate, flags,
// mtime, extra flags, OS), then as the flags say an extra field (2-byte
// little-endian length and that many bytes), a NUL-terminated file name, a
// NUL-terminated comment and a 2-byte header CRC (the low half of the CRC-32
// of the header bytes before it); then the deflate stream and the trailer:
// CRC-32 and length mod 2^32 of the member's data, little-endian. Members may
// follow each other; zero bytes after the last one are padding (some tape
// and block devices add it), anything else there is damage.
//
// Our own header parser keeps the wording of every error under our control
// and the header CRC check explicit. The decoder (member_decoder.h) then
// inflates the member and checks its trailer, leaving its input cursor just
// past the trailer, where the next member starts.
#include "core/format/gzip_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format/gzip_walk.h"
#include "core/format/member_decoder.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_process.h"

namespace kuv {

using namespace gzipFormat;

namespace {

// Large buffers: a package of a GiB passes through here, and every call
// into ISA-L and the kernel has a fixed cost.
constexpr size_t inputSize = 256 * 1024;
constexpr size_t outputSize = 256 * 1024;
// What is read before deciding on a thread that reads ahead: a file that
// ends within it is small.
constexpr size_t firstRead = 64 * 1024;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

struct GzipReader::State {
  State(std::unique_ptr<InputReader> i, std::string p) : input(std::move(i)), path(std::move(p)) {}

  Error fail(const char* reason) const { return Error("gzip " + path + ": " + reason); }

  Result<bool> fill();
  Result<uint8_t> headerByte();
  Result<void> skipHeaderBytes(size_t n);
  Result<void> skipHeaderString();
  Result<void> readHeader(bool first);
  void startMember();
  size_t inflateSome(uint8_t* dst, size_t cap);
  // Inflates into `dst` until something comes out, the stream ends or
  // damage is found (to be reported after what came out).
  size_t produce(uint8_t* dst, size_t cap);
  Result<void> nextMember();
  const char* trailerMismatch() const;

  std::unique_ptr<InputReader> input;
  std::string path;
  MemberDecoder inflate;
  // The input buffer when there is no read-ahead, made on first use.
  std::unique_ptr<uint8_t[]> in;
  // Made on first use: a reader that inflates into its caller's buffers
  // never needs it.
  std::unique_ptr<uint8_t[]> out;
  // Unconsumed input.
  const uint8_t* inPos = nullptr;
  const uint8_t* inEnd = nullptr;
  bool inEof = false;
  // The last bytes consumed before the current input buffer, so that the
  // trailer can be looked at even when it straddles two reads.
  uint8_t tail[8] = {};
  size_t tailLen = 0;
  uint64_t fileBytes = 0;
  uint32_t headerCrc = 0;
  // Once the first chunk came full, the input is read ahead on a thread
  // of its own.
  std::unique_ptr<ReadAhead> ahead;
  bool mayReadAhead = false;
  const uint8_t* inStart = nullptr;  // of the current chunk
  // Output not yet handed out.
  const uint8_t* outPos = nullptr;
  const uint8_t* outEnd = nullptr;
  enum class Phase { inflate, memberEnd, done } phase = Phase::inflate;
  // Damage found but not yet reported: it comes after the output before it.
  std::optional<Error> pending;
  // Damage reported; every later call repeats it.
  std::optional<Error> failed;
};

// Makes input available; false at the end of the file.
Result<bool> GzipReader::State::fill() {
  if (inPos != inEnd) return true;
  if (inEof) return false;
  if (inEnd != nullptr) {
    size_t last = std::min<size_t>(inEnd - inStart, sizeof tail);
    size_t keep = std::min(tailLen, sizeof tail - last);
    std::memmove(tail, tail + tailLen - keep, keep);
    std::memcpy(tail + keep, inEnd - last, last);
    tailLen = keep + last;
  }
  size_t got;
  if (ahead) {
    const ReadAhead::Chunk& chunk = ahead->next();
    if (chunk.error) return *chunk.error;
    inStart = chunk.data.get();
    got = chunk.size;
  } else {
    if (!in) in.reset(new uint8_t[inputSize]);
    auto read = input->read(in.get(), mayReadAhead ? firstRead : inputSize);
    if (!read) return read.error();
    inStart = in.get();
    got = *read;
    // A small file is read without a thread: starting one costs more than
    // waiting for a read or two.
    if (mayReadAhead && got == firstRead) {
      ahead = std::make_unique<ReadAhead>(*input, inputSize);
      if (!ahead->start()) ahead.reset();
    }
    mayReadAhead = false;
  }
  inPos = inStart;
  inEnd = inStart + got;
  fileBytes += got;
  if (got == 0) inEof = true;
  return got != 0;
}

Result<uint8_t> GzipReader::State::headerByte() {
  auto more = fill();
  if (!more) return more.error();
  if (!*more) return fail("unexpected end of file");
  uint8_t b = *inPos++;
  headerCrc = gzipCrc32(headerCrc, &b, 1);
  return b;
}

Result<void> GzipReader::State::skipHeaderBytes(size_t n) {
  for (; n > 0; n--) KUV_TRY(headerByte());
  return {};
}

Result<void> GzipReader::State::skipHeaderString() {
  for (;;) {
    auto b = headerByte();
    if (!b) return b.error();
    if (*b == 0) return {};
  }
}

// Reads a member's header. After the first member, bytes that do not start
// a header are garbage after the compressed data.
Result<void> GzipReader::State::readHeader(bool first) {
  const char* notGzip = first ? "not in gzip format" : "trailing garbage after compressed data";
  headerCrc = 0;
  uint8_t fixed[10];
  for (size_t i = 0; i < sizeof fixed; i++) {
    auto b = headerByte();
    if (!b) return b.error();
    fixed[i] = *b;
    if ((i == 0 && *b != magic1) || (i == 1 && *b != magic2)) return fail(notGzip);
  }
  if (fixed[2] != methodDeflate) return fail("unknown compression method");
  uint8_t flags = fixed[3];
  if (flags & flagReserved) return fail("unsupported header flags");
  if (flags & flagExtra) {
    auto lo = headerByte();
    if (!lo) return lo.error();
    auto hi = headerByte();
    if (!hi) return hi.error();
    KUV_TRY(skipHeaderBytes(size_t(*lo) | size_t(*hi) << 8));
  }
  if (flags & flagName) KUV_TRY(skipHeaderString());
  if (flags & flagComment) KUV_TRY(skipHeaderString());
  if (flags & flagHcrc) {
    uint32_t want = headerCrc & 0xffff;
    auto lo = headerByte();
    if (!lo) return lo.error();
    auto hi = headerByte();
    if (!hi) return hi.error();
    if ((uint32_t(*lo) | uint32_t(*hi) << 8) != want) return fail("header checksum mismatch");
  }
  return {};
}

void GzipReader::State::startMember() {
  inflate.reset();
  phase = Phase::inflate;
}

// The decoder reports a bad CRC and a bad length alike; the trailer, just consumed,
// tells which one it was.
const char* GzipReader::State::trailerMismatch() const {
  uint8_t trailer[8];
  size_t inBuffer = inPos - inStart;
  if (inBuffer >= sizeof trailer) {
    std::memcpy(trailer, inPos - sizeof trailer, sizeof trailer);
  } else {
    size_t before = sizeof trailer - inBuffer;
    if (tailLen < before) return "checksum mismatch";
    std::memcpy(trailer, tail + tailLen - before, before);
    std::memcpy(trailer + before, inStart, inBuffer);
  }
  return le32(trailer) != inflate.crc() ? "checksum mismatch" : "length mismatch";
}

size_t GzipReader::State::inflateSome(uint8_t* dst, size_t cap) {
  auto more = fill();
  if (!more) {
    pending = more.error();
    return 0;
  }
  // The decoder is called even at the end of the input: it may still hold
  // output.
  inflate.nextIn = inPos;
  inflate.availIn = static_cast<uint32_t>(inEnd - inPos);
  inflate.nextOut = dst;
  inflate.availOut = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
  auto rc = inflate.step();
  bool consumed = inflate.nextIn != inPos;
  inPos = inflate.nextIn;
  size_t produced = static_cast<size_t>(inflate.nextOut - dst);
  if (rc == MemberDecoder::Status::checksumMismatch) {
    pending = fail(trailerMismatch());
  } else if (rc != MemberDecoder::Status::ok) {
    pending = fail("invalid compressed data");
  } else if (inflate.finished()) {
    phase = Phase::memberEnd;
  } else if (!consumed && produced == 0) {
    // No progress: the input is exhausted, or (never seen, but a loop
    // must not depend on that) the inflater is stuck.
    pending = fail(*more ? "invalid compressed data" : "unexpected end of file");
  }
  return produced;
}

size_t GzipReader::State::produce(uint8_t* dst, size_t cap) {
  for (;;) {
    if (pending || phase == Phase::done) return 0;
    if (phase == Phase::inflate) {
      if (size_t n = inflateSome(dst, cap)) return n;
    } else if (auto more = nextMember(); !more) {
      pending = more.error();
    }
  }
}

// After a member: the next member's header, or zero padding up to the end
// of the file and nothing else, or the end of the file.
Result<void> GzipReader::State::nextMember() {
  auto more = fill();
  if (!more) return more.error();
  if (*more && *inPos == 0) {
    while (*more) {
      if (std::find_if(inPos, inEnd, [](uint8_t b) { return b != 0; }) != inEnd)
        return fail("trailing garbage after compressed data");
      inPos = inEnd;
      more = fill();
      if (!more) return more.error();
    }
  }
  if (!*more) {
    phase = Phase::done;
    return {};
  }
  KUV_TRY(readHeader(false));
  startMember();
  return {};
}

Result<std::unique_ptr<GzipReader>> GzipReader::start(std::unique_ptr<InputReader> input,
                                                      std::string path) {
  auto state = std::make_unique<State>(std::move(input), std::move(path));
  // With several processors the input is read ahead on a thread of its
  // own, once the file is known to be larger than a chunk.
  state->mayReadAhead = state->input->readableAhead() && sys::hasSeveralProcessors();
  KUV_TRY(state->readHeader(true));
  state->startMember();
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(state)));
}

Result<std::unique_ptr<GzipReader>> GzipReader::start(const sys::Fd& fd, std::string path) {
  return start(std::make_unique<FileReader>(fd, path), path);
}

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipReader::~GzipReader() = default;

Result<std::span<const uint8_t>> GzipReader::next(size_t max) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.outPos == s.outEnd) {
    if (!s.out) s.out.reset(new uint8_t[outputSize]);
    s.outPos = s.out.get();
    s.outEnd = s.outPos + s.produce(s.out.get(), outputSize);
    if (s.outPos == s.outEnd) {
      if (!s.pending) return std::span<const uint8_t>();  // the end
      s.failed = std::move(s.pending);
      s.pending.reset();
      return *s.failed;
    }
  }
  std::span<const uint8_t> piece(s.outPos, std::min<size_t>(max, s.outEnd - s.outPos));
  s.outPos += piece.size();
  return piece;
}

Result<size_t> GzipReader::readInto(uint8_t* buf, size_t cap) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.outPos != s.outEnd) {  // left over from next()
    size_t n = std::min<size_t>(cap, s.outEnd - s.outPos);
    std::memcpy(buf, s.outPos, n);
    s.outPos += n;
    return n;
  }
  if (size_t n = s.produce(buf, cap)) return n;
  if (!s.pending) return size_t{0};
  s.failed = std::move(s.pending);
  s.pending.reset();
  return *s.failed;
}

uint64_t GzipReader::inputConsumed() const {
  return state_->fileBytes - (state_->inEnd - state_->inPos);
}

}  // namespace kuv
