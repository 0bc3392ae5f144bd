// Feeds arbitrary bytes through the package-file readers. The first byte
// chooses how: bit 0 set, the rest is a raw tar archive read from memory;
// clear, a gzip file (of a tar archive) decoded from memory, then read to
// its end. Bits 1-4 give the size of the data pieces asked for (a power of
// two), bit 5 leaves the data of every other member unread.
//
// Beyond "no crash, no hang, no leak", it checks the readers' promises:
// pieces no larger than asked for, exactly a member's size of data when it
// is read to its end, no extension record delivered as a member, and (from
// memory) data handed out from the input itself.
#include <cstdlib>
#include <memory>

#include "core/format/gzip_reader.h"
#include "core/format/tar_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void readTar(kuv::ByteSource& source, uint8_t options, std::span<const uint8_t> input) {
  kuv::TarReader tar(source, "fuzz");
  size_t piece = size_t(1) << (options >> 1 & 15);
  bool skipSome = options & 0x20;
  for (size_t n = 0;; n++) {
    auto member = tar.next();
    if (!member || !*member) return;
    char type = (*member)->typeFlag;
    check(type != '\0' && type != 'L' && type != 'K' && type != 'x' && type != 'X' && type != 'g');
    // Links, devices, directories and FIFOs carry no data.
    check(type < '1' || type > '6' || (*member)->size == 0);
    if (skipSome && n % 2 == 1) continue;
    uint64_t total = 0;
    for (;;) {
      auto data = tar.readData(piece);
      if (!data) return;
      if (data->empty()) break;
      check(data->size() <= piece);
      if (!input.empty())
        check(data->data() >= input.data() &&
              data->data() + data->size() <= input.data() + input.size());
      total += data->size();
    }
    check(total == (*member)->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  uint8_t options = bytes[0];
  std::span<const uint8_t> rest(bytes + 1, size - 1);
  if (options & 1) {
    kuv::MemorySource source(rest);
    readTar(source, options, rest);
    return 0;
  }
  auto gzip = kuv::GzipReader::start(std::make_unique<kuv::MemoryReader>(rest), "fuzz");
  if (!gzip) return 0;
  readTar(**gzip, options, {});
  (void)kuv::readToEnd(**gzip);
  check((*gzip)->inputConsumed() <= rest.size());
  return 0;
}
