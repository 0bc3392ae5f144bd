// Feeds arbitrary bytes, as a gzip file, to the parallel member reader and
// to the sequential reader. Whenever the parallel reader takes the file, it
// must give the same data and the same error at the same point; beyond "no
// crash, no hang, no leak, no race", that is the whole of its promise.
// One allowance: what an inflate call puts out in the call that finds the
// damage is not defined (ISA-L may count bytes of its own scratch space as
// output), so before an error the last output buffer's worth may differ.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/format/gzip_reader.h"
#include "core/format/member_inflate.h"
#include "core/sys/sys_fd.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Output beyond this is not compared: a few bytes of deflate can claim
// far more, and the point is the first difference, not the volume.
constexpr size_t maxOutput = 8u << 20;
// The sequential reader's output buffer.
constexpr size_t lastCall = 256u << 10;

struct Outcome {
  std::string data;
  std::string error;
};

Outcome readAll(kuv::ByteSource& source) {
  Outcome out;
  for (;;) {
    auto piece = source.next(70000);
    if (!piece) {
      out.error = piece.error().message();
      return out;
    }
    if (piece->empty()) return out;
    check(piece->size() <= 70000);
    out.data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    if (out.data.size() >= maxOutput) {
      out.data.resize(maxOutput);
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const int file = memfd_create("package", MFD_CLOEXEC);
  check(file >= 0 && ftruncate(file, 0) == 0);
  check(pwrite(file, bytes, size, 0) == static_cast<ssize_t>(size));
  check(lseek(file, 0, SEEK_SET) == 0);
  Outcome want;
  {
    kuv::sys::Fd fd(dup(file));
    auto gzip = kuv::GzipReader::start(fd, "fuzz");
    if (gzip) {
      want = readAll(**gzip);
    } else {
      want.error = gzip.error().message();
    }
  }
  check(lseek(file, 0, SEEK_SET) == 0);
  kuv::sys::Fd fd(dup(file));
  auto members = kuv::MemberInflater::open(fd, "fuzz", 2);
  if (!members) return 0;
  Outcome got = readAll(*members);
  check(got.data.size() == want.data.size());
  size_t same = want.error.empty() ? want.data.size()
                                   : want.data.size() - std::min(want.data.size(), lastCall);
  check(got.data.compare(0, same, want.data, 0, same) == 0);
  // Cut output: the error, if any, lies beyond what was compared.
  if (want.data.size() < maxOutput) check(got.error == want.error);
  return 0;
}
