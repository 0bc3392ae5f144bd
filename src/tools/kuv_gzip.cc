// kuv-gzip: compresses standard input to standard output as a gzip file
// that kuv can inflate on several threads and every other gzip reader reads
// as one ordinary file (the layout is described in core/member_inflate.h).
//
//   kuv-gzip [-j THREADS] < INPUT > OUTPUT
//
// The input is cut into pieces of a fixed size; each becomes an independent
// member, deflated by zlib at level 6 on a pool of threads and written in
// order. A member's bytes depend on its piece alone, so the output is the
// same whatever the thread count. Memory is bounded by the pieces in
// flight, two per thread.
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "core/format/member_decoder.h"
#include "core/format/member_inflate.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"
#include "core/sys/sys_process.h"

namespace {

using namespace kuv;

constexpr const char* me = "kuv-gzip";
constexpr size_t headerSize = 20;
constexpr size_t trailerSize = 8;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

struct Piece {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // the whole member once done
  bool done = false;
  bool failed = false;
};

// One member: the header with our subfield (no name, no time, OS Unix as
// gzip -n writes it), raw deflate at level 6, the trailer.
bool compress(Piece& p) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  size_t bound = deflateBound(&z, p.in.size());
  p.out.resize(headerSize + bound + trailerSize);
  z.next_in = p.in.data();
  z.avail_in = static_cast<uInt>(p.in.size());
  z.next_out = p.out.data() + headerSize;
  z.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&z, Z_FINISH);
  size_t deflated = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  size_t total = headerSize + deflated + trailerSize;
  p.out.resize(total);
  uint8_t* h = p.out.data();
  const uint8_t fixed[12] = {0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3, 8, 0};
  std::memcpy(h, fixed, sizeof fixed);
  h[12] = members::subfieldId1;
  h[13] = members::subfieldId2;
  put16(h + 14, members::subfieldLength);
  put32(h + 16, static_cast<uint32_t>(total));
  uint8_t* t = p.out.data() + headerSize + deflated;
  put32(t, gzipCrc32(0, p.in.data(), p.in.size()));
  put32(t + 4, static_cast<uint32_t>(p.in.size()));
  return true;
}

class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(Piece* p) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(p);
    }
    changed_.notify_all();
  }
  void wait(Piece* p) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return p->done; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Piece* p = queue_.front();
      queue_.pop_front();
      lock.unlock();
      bool good = compress(*p);
      lock.lock();
      p->failed = !good;
      p->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

int fail(const std::string& what) {
  std::string text = std::string(me) + ": " + what + "\n";
  sys::writeStandard(2, text);
  return 1;
}

// Fills `buf` up to its size from standard input; false on a read error.
Result<size_t> readFull(const sys::Fd& in, uint8_t* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = sys::read(in, buf + have, n - have, "standard input");
    if (!got) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

int run(unsigned threads) {
  sys::Fd in(0), out(1);
  std::vector<Piece> ring(2 * threads);
  Pool pool(threads);
  size_t next = 0, written = 0;
  bool atEnd = false;
  int status = 0;
  while (status == 0) {
    // Keep the ring full, then write the oldest piece once it is done.
    while (!atEnd && next - written < ring.size()) {
      Piece& p = ring[next % ring.size()];
      p.in.resize(members::memberData);
      auto got = readFull(in, p.in.data(), p.in.size());
      if (!got) {
        status = fail(got.error().message());
        break;
      }
      p.in.resize(*got);
      // Empty input still makes one (empty) member: a gzip file has one.
      if (*got < members::memberData) atEnd = true;
      if (*got == 0 && next > 0) break;
      p.done = p.failed = false;
      pool.submit(&p);
      ++next;
    }
    if (status != 0 || written == next) break;
    Piece& p = ring[written % ring.size()];
    pool.wait(&p);
    if (p.failed) {
      status = fail("compression failed");
      break;
    }
    if (auto put = sys::writeAll(out, p.out.data(), p.out.size(), "standard output"); !put)
      status = fail(put.error().message());
    ++written;
  }
  // Pieces still queued are finished before the pool and the ring go.
  for (size_t i = written; i < next; i++) pool.wait(&ring[i % ring.size()]);
  in.release();
  out.release();
  return status;
}

int usage(const char* why) {
  std::string text =
      std::string(me) + ": " + why + "\nUsage: " + me + " [-j THREADS] < INPUT > OUTPUT\n";
  sys::writeStandard(2, text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = kuv::sys::processorCount();
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::string text = std::string("Usage: ") + me +
                         " [-j THREADS] < INPUT > OUTPUT\n"
                         "Compresses INPUT as gzip members that kuv inflates in parallel.\n";
      kuv::sys::writeStandard(1, text);
      return 0;
    }
    std::string value;
    if (arg == "-j" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2) {
      value = arg.substr(2);
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
    char* end = nullptr;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n == 0 || n > 1024)
      return usage(("bad thread count " + value).c_str());
    threads = static_cast<unsigned>(n);
  }
  return run(threads);
}
