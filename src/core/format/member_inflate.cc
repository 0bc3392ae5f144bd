// The walk over the headers, the worker pool and the hand-over to the
// sequential reader.
//
// Members are numbered in file order and handed to the workers in batches
// of consecutive members, each batch about one member as the writer cuts it
// (one member of 1 MiB, or a thousand tiny ones): a worker reads a batch in
// one call and inflates its members one after another, so that a file of
// many tiny members costs a lock, a wake-up and a read per batch, not per
// member, and is never slower than the sequential reader.
//
// A ring of slots holds the batches in flight: batch k lives in slot
// k % slots, and a worker may take batch k only while k < current + window,
// where `current` is the batch the reader is handing out and window <=
// slots. So no two batches in flight share a slot, and memory is bounded by
// the ring whatever the file's size. The window starts small and widens as
// the reader takes batches, so that a reader that wants only the first
// bytes (the record, say) does not pay for inflating far ahead.
#include "core/format/member_inflate.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/format/member_decoder.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"

namespace kuv {

namespace {

constexpr size_t maxWorkers = 4;
constexpr size_t slotsPerWorker = 2;
constexpr size_t startWindow = 2;
// A header longer than this (a long name or comment) is not one of ours.
constexpr size_t maxHeader = 512;
constexpr size_t trailerSize = 8;
// Deflate never needs much more than its input; a member far larger than
// its data was not written for this reader.
constexpr uint64_t maxMemberSize = members::maxMemberData + members::maxMemberData / 8 + 4096;
// A batch takes members while their data stays within one member as the
// writer cuts it and their bytes within the largest member trusted; a
// single member larger than that is a batch of its own. So a slot holds
// what one member did before. Few members a batch keep tiny ones spread
// over the workers.
constexpr uint64_t batchData = members::memberData;
constexpr uint64_t batchBytes = maxMemberSize;
constexpr size_t batchMembers = 1024;
// What the walk over the headers reads at once.
constexpr size_t scanBuffer = size_t{64} << 10;

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The length of the header at `p` (`n` bytes available) and the member size
// its subfield gives; nothing when the header is unsound, lacks the
// subfield or does not fit in `n` bytes. Everything GzipReader checks in a
// header is checked here too, so that a header taken here is one it would
// take.
struct Header {
  size_t length;
  uint64_t memberSize;
};

std::optional<Header> parseHeader(const uint8_t* p, size_t n) {
  if (n < 12 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return std::nullopt;
  uint8_t flags = p[3];
  if ((flags & 0xe0) || !(flags & 0x04)) return std::nullopt;
  size_t xlen = le16(p + 10);
  size_t at = 12;
  if (at + xlen > n) return std::nullopt;
  std::optional<uint64_t> size;
  for (size_t i = at; i < at + xlen;) {
    if (at + xlen - i < 4) return std::nullopt;
    size_t len = le16(p + i + 2);
    if (i + 4 + len > at + xlen) return std::nullopt;
    if (p[i] == members::subfieldId1 && p[i + 1] == members::subfieldId2) {
      if (len != members::subfieldLength || size) return std::nullopt;
      size = le32(p + i + 4);
    }
    i += 4 + len;
  }
  if (!size) return std::nullopt;
  at += xlen;
  for (uint8_t flag : {uint8_t{0x08}, uint8_t{0x10}}) {
    if (!(flags & flag)) continue;
    const void* nul = std::memchr(p + at, 0, n - at);
    if (!nul) return std::nullopt;
    at = static_cast<const uint8_t*>(nul) - p + 1;
  }
  if (flags & 0x02) {
    if (at + 2 > n) return std::nullopt;
    if (le16(p + at) != (gzipCrc32(0, p, at) & 0xffff)) return std::nullopt;
    at += 2;
  }
  return Header{at, *size};
}

}  // namespace

struct MemberInflater::State {
  struct Member {
    uint64_t offset;      // of its header
    uint32_t dataOffset;  // of the deflate data, from `offset`
    uint32_t size;        // the whole member
    uint32_t dataSize;    // its trailer's length field
  };
  struct Batch {
    size_t first, end;  // members [first, end)
  };
  struct Slot {
    bool inflated = false;
    size_t good = 0;  // leading members of the batch inflated and sound
    std::unique_ptr<uint8_t[]> in, out;
    size_t inCap = 0, outCap = 0;
  };

  State(const sys::Fd& f, std::string p) : fd(f), path(std::move(p)) {}

  bool scan(uint64_t atLeast);
  void makeBatches();
  void work();
  bool readBatch(const Batch& b, Slot& slot);
  size_t inflateBatch(const Batch& b, Slot& slot, MemberDecoder& inflater);
  void stopWorkers();
  Result<std::span<const uint8_t>> fallBack(size_t max);

  const sys::Fd& fd;
  std::string path;
  std::vector<Member> list;
  std::vector<Batch> batches;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;
  size_t window = startWindow;  // batches in flight at most, <= slots.size()
  size_t batch = 0;             // the batch being handed out
  size_t dispatched = 0;        // batches taken by workers so far
  bool stop = false;
  std::vector<std::thread> workers;

  // The reader's own, outside the lock: it holds slot batch % size while
  // it hands out member `current` of it, whose data begins at `start` in
  // the slot's output.
  bool holding = false;
  size_t current = 0;
  size_t start = 0;
  size_t offset = 0;
  std::unique_ptr<GzipReader> sequential;
  std::optional<Error> failed;
};

// Walks the chain of members from the start of the file to its end. The
// headers and trailers are read through one buffer of many of them, so
// that a file of many tiny members takes few reads.
bool MemberInflater::State::scan(uint64_t atLeast) {
  auto st = sys::fstat(fd, path);
  if (!st || !st->isRegular() || st->size == 0 || st->size < atLeast) return false;
  const uint64_t fileSize = st->size;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[scanBuffer]);
  uint64_t bufAt = 0;
  size_t bufLen = 0;
  // The `len` bytes at `from`, or null when the file ends before them.
  auto view = [&](uint64_t from, size_t len) -> const uint8_t* {
    if (from < bufAt || from + len > bufAt + bufLen) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(scanBuffer, fileSize - from));
      auto got = sys::readAt(fd, buf.get(), want, from, path);
      if (!got || *got < len) return nullptr;
      bufAt = from;
      bufLen = *got;
    }
    return buf.get() + (from - bufAt);
  };
  uint64_t at = 0;
  for (;;) {
    size_t have = static_cast<size_t>(std::min<uint64_t>(maxHeader, fileSize - at));
    const uint8_t* p = view(at, have);
    if (!p) return false;
    auto header = parseHeader(p, have);
    if (!header || header->memberSize > maxMemberSize ||
        header->memberSize < header->length + trailerSize + 2 || header->memberSize > fileSize - at)
      return false;
    uint64_t end = at + header->memberSize;
    // The trailer, and the next header with it.
    size_t next = static_cast<size_t>(std::min<uint64_t>(maxHeader, fileSize - end));
    const uint8_t* trailer = view(end - trailerSize, trailerSize + next);
    if (!trailer) return false;
    uint32_t dataSize = le32(trailer + 4);
    if (dataSize > members::maxMemberData || list.size() == members::maxMembers) return false;
    list.push_back({at, static_cast<uint32_t>(header->length),
                    static_cast<uint32_t>(header->memberSize), dataSize});
    if (end == fileSize) return true;
    at = end;
  }
}

void MemberInflater::State::makeBatches() {
  for (size_t i = 0; i < list.size();) {
    Batch b{i, i};
    uint64_t data = 0, bytes = 0;
    while (b.end < list.size() && b.end - b.first < batchMembers) {
      const Member& m = list[b.end];
      if (b.end > b.first && (data + m.dataSize > batchData || bytes + m.size > batchBytes)) break;
      data += m.dataSize;
      bytes += m.size;
      ++b.end;
    }
    batches.push_back(b);
    i = b.end;
  }
}

// Reads the batch's bytes into the slot; false when the file ends first
// or the read fails.
bool MemberInflater::State::readBatch(const Batch& b, Slot& slot) {
  const Member& first = list[b.first];
  const Member& last = list[b.end - 1];
  const size_t inSize = last.offset + last.size - first.offset;
  // Short of memory the batch fails like a damaged one, here on a worker's
  // thread, where nobody could catch it: the sequential reader then takes
  // the member, and the main thread meets the shortage, if at all.
  if (slot.inCap < inSize) {
    slot.in.reset(new (std::nothrow) uint8_t[inSize]);
    slot.inCap = slot.in ? inSize : 0;
    if (!slot.in) return false;
  }
  auto got = sys::readAt(fd, slot.in.get(), inSize, first.offset, path);
  return got && *got == inSize;
}

// How many of the batch's members, from its first, were inflated into the
// slot and found sound; their data lie one after another in its output.
size_t MemberInflater::State::inflateBatch(const Batch& b, Slot& slot, MemberDecoder& inflater) {
  // One byte more than the trailers promise, so that a stream that runs
  // longer is caught rather than cut (what a member writes past its data
  // the next one writes over).
  size_t outSize = 1;
  for (size_t k = b.first; k < b.end; ++k) outSize += list[k].dataSize;
  if (slot.outCap < outSize) {
    slot.out.reset(new (std::nothrow) uint8_t[outSize]);
    slot.outCap = slot.out ? outSize : 0;
    if (!slot.out) return 0;
  }
  const uint64_t base = list[b.first].offset;
  uint8_t* out = slot.out.get();
  for (size_t k = b.first; k < b.end; ++k) {
    const Member& m = list[k];
    inflater.reset();
    inflater.nextIn = slot.in.get() + (m.offset - base) + m.dataOffset;
    inflater.availIn = m.size - m.dataOffset;
    inflater.nextOut = out;
    inflater.availOut = m.dataSize + 1;
    auto rc = inflater.step();
    // The deflate stream and its trailer must take exactly the member's
    // bytes: then the sequential reader would find the next header where
    // we do.
    if (rc != MemberDecoder::Status::ok || !inflater.finished() || inflater.availIn != 0 ||
        static_cast<size_t>(inflater.nextOut - out) != m.dataSize)
      return k - b.first;
    out += m.dataSize;
  }
  return b.end - b.first;
}

// The decoder's state is allocated, and a shortage here, on a worker's
// thread, would end the process: without one this worker's batches fail
// like damaged ones, and the sequential reader takes them.
static std::unique_ptr<MemberDecoder> decoderIfAny() {
  try {
    return std::make_unique<MemberDecoder>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void MemberInflater::State::work() {
  const std::unique_ptr<MemberDecoder> inflater = decoderIfAny();
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(
        lock, [&] { return stop || (dispatched < batches.size() && dispatched < batch + window); });
    if (stop) return;
    size_t k = dispatched++;
    Slot& slot = slots[k % slots.size()];
    // What the job writes of the slot is its own until it is published
    // under the lock.
    lock.unlock();
    size_t good = 0;
    if (readBatch(batches[k], slot) && inflater) good = inflateBatch(batches[k], slot, *inflater);
    lock.lock();
    slot.good = good;
    slot.inflated = true;
    changed.notify_all();
  }
}

void MemberInflater::State::stopWorkers() {
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  for (auto& w : workers) w.join();
  workers.clear();
}

// Member `current` failed: the sequential reader goes on from its header,
// where reading the file from its start would have arrived in the same
// state, every member before it having ended exactly at its trailer.
Result<std::span<const uint8_t>> MemberInflater::State::fallBack(size_t max) {
  stopWorkers();
  slots.clear();
  auto reader =
      GzipReader::start(std::make_unique<FileReader>(fd, path, list[current].offset), path);
  if (!reader) {
    failed = reader.error();
    return *failed;
  }
  sequential = std::move(*reader);
  return sequential->next(max);
}

std::unique_ptr<MemberInflater> MemberInflater::open(const sys::Fd& fd, std::string path,
                                                     unsigned workers) {
  uint64_t atLeast = 0;
  if (workers == 0) {
    if (!sys::hasSeveralProcessors()) return nullptr;
    workers = static_cast<unsigned>(std::min<size_t>(maxWorkers, sys::processorCount()));
    atLeast = smallFile + 1;
  }
  auto state = std::make_unique<State>(fd, std::move(path));
  if (!state->scan(atLeast)) return nullptr;
  state->makeBatches();
  size_t count = std::min<size_t>(workers, state->batches.size());
  state->slots.resize(std::max<size_t>(count * slotsPerWorker, startWindow));
  state->window = std::min(startWindow, state->slots.size());
  State* s = state.get();
  // As many workers as the system lets start; with none the file is read
  // sequentially after all.
  for (size_t i = 0; i < count; i++) {
    auto worker = sys::startThread([s] { s->work(); });
    if (!worker) break;
    s->workers.push_back(std::move(*worker));
  }
  if (s->workers.empty()) return nullptr;
  return std::unique_ptr<MemberInflater>(new MemberInflater(std::move(state)));
}

MemberInflater::MemberInflater(std::unique_ptr<State> state) : state_(std::move(state)) {}

MemberInflater::~MemberInflater() { state_->stopWorkers(); }

Result<std::span<const uint8_t>> MemberInflater::next(size_t max) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.sequential) return s.sequential->next(max);
  for (;;) {
    if (s.holding) {
      State::Slot& slot = s.slots[s.batch % s.slots.size()];
      const auto& m = s.list[s.current];
      if (s.offset < m.dataSize) {
        size_t n = std::min<size_t>(max, m.dataSize - s.offset);
        std::span<const uint8_t> piece(slot.out.get() + s.start + s.offset, n);
        s.offset += n;
        return piece;
      }
      ++s.current;
      s.start += m.dataSize;
      s.offset = 0;
      if (s.current < s.batches[s.batch].end) {
        if (s.current - s.batches[s.batch].first < slot.good) continue;
        return s.fallBack(max);
      }
      {
        std::lock_guard lock(s.mutex);
        slot.inflated = false;
        s.holding = false;
        ++s.batch;
        s.window = std::min(s.window * 2, s.slots.size());
      }
      s.changed.notify_all();
    }
    if (s.current == s.list.size()) return std::span<const uint8_t>();
    size_t good;
    {
      std::unique_lock lock(s.mutex);
      State::Slot& slot = s.slots[s.batch % s.slots.size()];
      s.changed.wait(lock, [&] { return s.dispatched > s.batch && slot.inflated; });
      good = slot.good;
    }
    if (good == 0) return s.fallBack(max);
    s.holding = true;
    s.start = 0;
    s.offset = 0;
  }
}

uint64_t MemberInflater::compressedBytesRead() const {
  const State& s = *state_;
  if (s.sequential) return s.list[s.current].offset + s.sequential->inputConsumed();
  if (s.current == s.list.size())
    return s.list.empty() ? 0 : s.list.back().offset + s.list.back().size;
  return s.list[s.current].offset;
}

}  // namespace kuv
