/*
 * Implements the readers and sources that deliver bytes in order, each keeping its own position.
 * Running out of bytes is reported as a size of 0 or an empty piece, separately from an error.
 */
#include "core/format/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "core/sys/sys_file.h"

namespace kuv {

Result<size_t> FileReader::read(uint8_t* buf, size_t cap) {
  auto got = sys::readAt(fd_, buf, cap, offset_, path_);
  // Advances by the bytes actually read, so a short read continues where it stopped and a failed
  // one leaves the offset alone.
  if (got) offset_ += *got;
  return got;
}

Result<size_t> MemoryReader::read(uint8_t* buf, size_t cap) {
  size_t n = std::min(cap, rest_.size());
  if (n > 0) std::memcpy(buf, rest_.data(), n);
  rest_ = rest_.subspan(n);
  return n;
}

Result<size_t> ByteSource::readInto(uint8_t* buf, size_t cap) {
  auto piece = next(cap);
  if (!piece) return piece.error();
  std::copy(piece->begin(), piece->end(), buf);
  return piece->size();
}

Result<std::span<const uint8_t>> MemorySource::next(size_t max) {
  std::span<const uint8_t> piece = rest_.first(std::min(max, rest_.size()));
  rest_ = rest_.subspan(piece.size());
  return piece;
}

Result<void> readToEnd(ByteSource& source) {
  for (;;) {
    auto piece = source.next(SIZE_MAX);
    if (!piece) return piece.error();
    if (piece->empty()) return {};
  }
}

}  // namespace kuv
