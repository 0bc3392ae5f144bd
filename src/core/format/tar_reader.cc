// A tar archive is a sequence of 512-byte blocks. Each member is a header
// block followed by its data, padded with zeros to a block boundary; two
// zero blocks end the archive. The header (struct Header below) holds
// NUL-padded text fields and numbers in octal ASCII, and a checksum: the sum
// of the header's bytes with the checksum field taken as eight spaces
// (old writers summed signed chars, so both sums are accepted).
//
// Forms told apart by the magic field:
// - v7 (all NUL): name, mode, size and type only.
// - POSIX ustar ("ustar\0"): a prefix field; when set, the name is
//   prefix + "/" + name.
// - GNU ("ustar  \0"): no prefix; numbers too large for octal are base-256
//   (high bit of the first byte set, the rest big-endian); a name or link
//   name longer than 100 bytes comes in an extra member of type 'L' or 'K'
//   before the one it belongs to, its data being the name.
// - pax: ustar plus extra members of type 'x' (or 'X', the older spelling)
//   whose data are records "LEN key=value\n" for the next member (we honour
//   "path" and "size", and mark GNU sparse files), and 'g' with defaults for
//   all later members (passed over, but refused when it sets "path",
//   "linkpath" or "size", which readers apply in different ways).
// - GNU sparse ('S'): the header holds the first four pieces of the file's
//   map; when its "extended" byte is set, blocks of further pieces follow
//   the header, each saying whether another comes, before the data.
//
// Links, devices, directories and FIFOs (types 1 to 6) store no data.
// Where every reader takes the block after such a header for the next
// header whatever its size says (a hard link, a directory), so does this
// one: passing over that many bytes would read a different archive than
// everyone else does.
//
// Where readers disagree on whether data follows, the archive is refused:
// a pax size for those types, a hard link's size once pax headers are in
// use, the size in the header of a symbolic link, a device, a FIFO or of a
// file whose name ends with "/" (GNU tar passes it over), a volume label's
// size.
//
// Package files are not trusted: every number is checked, extension records
// are capped, and a damaged or truncated archive is an error, never a guess.
#include "core/format/tar_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

namespace kuv {

namespace {

struct Header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
  char prefix[155];
  char pad[12];
};
static_assert(sizeof(Header) == 512);

constexpr size_t blockSize = 512;
// Larger sizes cannot be seeked over by any tool; they only come from damage.
constexpr uint64_t maxSize = INT64_MAX;
// Long names and pax records are held in memory.
constexpr uint64_t maxRecord = 1 << 20;

enum class Format { v7, ustar, gnu };

// What extension members said about the member that follows them.
struct Extensions {
  bool any = false;
  std::optional<std::string> longName;  // GNU 'L'
  std::optional<std::string> paxPath;
  std::optional<uint64_t> paxSize;
  bool sparse = false;                    // GNU.sparse.* keywords
  std::optional<std::string> sparseName;  // the sparse file's real name
};

// GNU sparse map extension blocks: the "more follow" byte of the header and
// of each block.
constexpr size_t sparseExtendedAt = 482;
constexpr size_t sparseMoreAt = 504;

bool carriesData(char type) { return type < '1' || type > '6'; }

// Whether readers disagree on the data after a header of `type` whose size
// field is not 0 (pax sizes aside).
bool sizeSplitsReaders(char type, std::string_view name, bool paxSeen) {
  switch (type) {
    case '1': return paxSeen;
    case '2':
    case '3':
    case '4':
    case '6': return true;
    case '\0':
    case '0':
    case '7': return name.ends_with('/');
    default: return false;
  }
}

uint64_t padding(uint64_t size) { return (blockSize - size % blockSize) % blockSize; }

bool isZeroBlock(const uint8_t* block) {
  for (size_t i = 0; i < blockSize; i++)
    if (block[i] != 0) return false;
  return true;
}

std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

// Octal digits, optionally after leading spaces, then only spaces and NULs.
std::optional<uint64_t> parseOctal(const char* f, size_t n) {
  size_t i = 0;
  while (i < n && f[i] == ' ') i++;
  size_t first = i;
  uint64_t v = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; i++) {
    if (v >> 61) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  if (i == first) return std::nullopt;
  for (; i < n; i++)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  return v;
}

// Octal, or GNU base-256; negative numbers are refused. A field of NULs
// only, as GNU tar leaves those of a volume label, is 0.
std::optional<uint64_t> parseNumber(const char* f, size_t n) {
  auto b = [f](size_t i) { return static_cast<uint8_t>(f[i]); };
  if (std::all_of(f, f + n, [](char c) { return c == '\0'; })) return 0;
  if (!(b(0) & 0x80)) return parseOctal(f, n);
  if (b(0) & 0x40) return std::nullopt;
  uint64_t v = b(0) & 0x3f;
  for (size_t i = 1; i < n; i++) {
    if (v >> 56) return std::nullopt;
    v = v << 8 | b(i);
  }
  return v;
}

std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = c - '0';
    if (v > (maxSize - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool checksumOk(const Header& h) {
  auto stored = parseOctal(h.chksum, sizeof h.chksum);
  if (!stored) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  constexpr size_t from = offsetof(Header, chksum);
  uint64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < blockSize; i++) {
    uint8_t c = i >= from && i < from + sizeof h.chksum ? ' ' : p[i];
    unsignedSum += c;
    signedSum += static_cast<int8_t>(c);
  }
  return *stored == unsignedSum || (signedSum >= 0 && *stored == uint64_t(signedSum));
}

std::optional<Format> formatOf(const Header& h) {
  if (std::memcmp(h.magic, "ustar\0", 6) == 0) return Format::ustar;
  if (std::memcmp(h.magic, "ustar ", 6) == 0) return Format::gnu;
  static const char none[8] = {};
  if (std::memcmp(h.magic, none, 8) == 0) return Format::v7;  // magic and version
  return std::nullopt;
}

std::string headerName(const Header& h, Format format) {
  std::string name = field(h.name, sizeof h.name);
  if (format == Format::ustar && h.prefix[0] != '\0')
    name = field(h.prefix, sizeof h.prefix) + "/" + name;
  return name;
}

// Calls `use` with each record's key and value, in order; false when the
// records are malformed or `use` refuses one.
bool forEachPaxRecord(std::string_view rec,
                      const std::function<bool(std::string_view, std::string_view)>& use) {
  while (!rec.empty()) {
    size_t i = 0;
    uint64_t len = 0;
    for (; i < rec.size() && rec[i] >= '0' && rec[i] <= '9'; i++) {
      len = len * 10 + (rec[i] - '0');
      if (len > rec.size()) return false;
    }
    // "LEN k=\n" at least.
    if (i == 0 || i >= rec.size() || rec[i] != ' ' || len < i + 4 || rec[len - 1] != '\n')
      return false;
    std::string_view keyValue = rec.substr(i + 1, len - i - 2);
    size_t eq = keyValue.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (!use(keyValue.substr(0, eq), keyValue.substr(eq + 1))) return false;
    rec.remove_prefix(len);
  }
  return true;
}

// Applies the records of a pax 'x' (or 'X') member; false when they are
// malformed.
// An empty value cancels the keyword, as pax defines.
bool parsePax(std::string_view rec, Extensions& ext) {
  return forEachPaxRecord(rec, [&](std::string_view key, std::string_view value) {
    if (key.starts_with("GNU.sparse.")) ext.sparse = true;
    if (key == "path" || key == "GNU.sparse.name") {
      if (value.find('\0') != std::string_view::npos) return false;
      auto& name = key == "path" ? ext.paxPath : ext.sparseName;
      name = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      ext.paxSize.reset();
      if (!value.empty()) {
        ext.paxSize = parseDecimal(value);
        if (!ext.paxSize) return false;
      }
    }
    return true;
  });
}

// The keyword of a pax 'g' member's records that moves names or data for
// every later member, which readers apply in different ways (GNU tar and
// Python take a global path for each member's name, bsdtar and others
// ignore it; a global size makes some read no data where others read the
// header's): nothing when there is none. False when the records are
// malformed.
bool globalMover(std::string_view rec, std::string* mover) {
  return forEachPaxRecord(rec, [&](std::string_view key, std::string_view) {
    if (mover->empty() && (key == "path" || key == "linkpath" || key == "size"))
      *mover = std::string(key);
    return true;
  });
}

}  // namespace

TarReader::TarReader(ByteSource& source, std::string path)
    : source_(source), path_(std::move(path)) {}

Error TarReader::fail(const std::string& reason) const {
  return Error("tar " + path_ + ": " + reason);
}

Error TarReader::failAt(const std::string& reason, uint64_t at) const {
  return fail(reason + " at offset " + std::to_string(at));
}

// Fills one block; false when the input ends right at its start.
Result<bool> TarReader::readBlock(uint8_t* block) {
  size_t got = 0;
  while (got < blockSize) {
    auto piece = source_.next(blockSize - got);
    if (!piece) return piece.error();
    if (piece->empty()) {
      if (got == 0) return false;
      return fail("unexpected end of archive");
    }
    std::memcpy(block + got, piece->data(), piece->size());
    got += piece->size();
    offset_ += piece->size();
  }
  return true;
}

Result<void> TarReader::skip(uint64_t n) {
  while (n > 0) {
    auto piece = source_.next(n < SIZE_MAX ? size_t(n) : SIZE_MAX);
    if (!piece) return piece.error();
    if (piece->empty()) return fail("unexpected end of archive");
    n -= piece->size();
    offset_ += piece->size();
  }
  return {};
}

// The data of an extension member (and its padding, passed over).
Result<std::string> TarReader::readRecord(uint64_t size, uint64_t at, const char* tooLarge) {
  if (size > maxRecord) return failAt(tooLarge, at);
  std::string rec;
  rec.reserve(size);
  while (rec.size() < size) {
    auto piece = source_.next(size - rec.size());
    if (!piece) return piece.error();
    if (piece->empty()) return fail("unexpected end of archive");
    rec.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    offset_ += piece->size();
  }
  KUV_TRY(skip(padding(size)));
  return rec;
}

Result<std::optional<TarMember>> TarReader::readMember() {
  KUV_TRY(skip(dataLeft_ + padLeft_));
  dataLeft_ = padLeft_ = 0;
  Extensions ext;
  for (;;) {
    uint64_t at = offset_;
    Header h;
    auto* block = reinterpret_cast<uint8_t*>(&h);
    auto got = readBlock(block);
    if (!got) return got.error();
    if (!*got) {
      if (ext.any) return fail("unexpected end of archive");
      ended_ = true;
      return std::optional<TarMember>();
    }
    if (isZeroBlock(block)) {
      if (ext.any) return failAt("missing member after extended header", at);
      // One zero block then the end of the input is a clean end, as the
      // input ends at a header boundary. One zero block then a header is
      // refused: GNU tar would warn and read on, others stop there, so the
      // archive means different things to different tools.
      got = readBlock(block);
      if (!got) return got.error();
      if (*got && !isZeroBlock(block)) return failAt("zero block followed by more data", at);
      ended_ = true;
      return std::optional<TarMember>();
    }
    if (!checksumOk(h)) return failAt("invalid header checksum", at);
    auto format = formatOf(h);
    if (!format) return failAt("unknown header format", at);

    char type = h.typeflag;
    bool pax = type == 'x' || type == 'X';
    bool extension = type == 'L' || type == 'K' || pax || type == 'g';
    std::optional<uint64_t> size =
        ext.paxSize && !extension ? ext.paxSize : parseNumber(h.size, sizeof h.size);
    if (!size || *size > maxSize) return failAt("invalid size field", at);
    if (type == 'L' || type == 'K') {
      auto rec = readRecord(*size, at, "long name record too large");
      if (!rec) return rec.error();
      if (type == 'L') ext.longName = rec->substr(0, rec->find('\0'));
      ext.any = true;
      continue;
    }
    if (pax) {
      auto rec = readRecord(*size, at, "pax extended header too large");
      if (!rec) return rec.error();
      if (!parsePax(*rec, ext)) return failAt("invalid pax extended header", at);
      ext.any = true;
      paxSeen_ = true;
      continue;
    }
    if (type == 'g') {
      auto rec = readRecord(*size, at, "pax global header too large");
      if (!rec) return rec.error();
      std::string mover;
      if (!globalMover(*rec, &mover)) return failAt("invalid pax global header", at);
      if (!mover.empty()) return failAt("pax global header that sets " + mover, at);
      paxSeen_ = true;
      continue;
    }

    auto mode = parseNumber(h.mode, sizeof h.mode);
    if (!mode || *mode > UINT32_MAX) return failAt("invalid mode field", at);
    TarMember m;
    m.name = ext.sparseName ? *ext.sparseName
             : ext.paxPath  ? *ext.paxPath
             : ext.longName ? *ext.longName
                            : headerName(h, *format);
    m.typeFlag = type != '\0' ? type : m.name.ends_with('/') ? '5' : '0';
    m.mode = static_cast<uint32_t>(*mode);
    m.sparse = ext.sparse;
    // Readers part ways on whether data follows: one takes a pax size, or
    // a hard link's size in an archive with pax headers, the others read
    // none; GNU tar takes the header's size of a symbolic link, a device, a
    // FIFO and of a file whose name ends with "/", bsdtar none, Python only
    // for the file.
    if (*size != 0 &&
        ((ext.paxSize && !carriesData(m.typeFlag)) || sizeSplitsReaders(type, m.name, paxSeen_)))
      return failAt("data for a member that carries none: " + m.name, at);
    if (!carriesData(m.typeFlag)) size = 0;
    // GNU tar and Python pass a label's data over; bsdtar reads none.
    if (m.typeFlag == 'V' && *size != 0) return failAt("volume label with data", at);
    if (type == 'S' && block[sparseExtendedAt] != 0) {
      // The rest of the map; its pieces are not needed to pass the data over.
      for (bool more = true; more;) {
        got = readBlock(block);
        if (!got) return got.error();
        if (!*got) return fail("unexpected end of archive");
        more = block[sparseMoreAt] != 0;
      }
    }
    m.size = *size;
    dataLeft_ = *size;
    padLeft_ = padding(*size);
    return std::optional<TarMember>(std::move(m));
  }
}

Result<std::optional<TarMember>> TarReader::next() {
  if (failed_) return *failed_;
  if (ended_) return std::optional<TarMember>();
  auto member = readMember();
  if (!member) failed_ = member.error();
  return member;
}

Result<std::span<const uint8_t>> TarReader::readData(size_t max) {
  if (failed_) return *failed_;
  if (dataLeft_ == 0 || max == 0) return std::span<const uint8_t>();
  auto piece = source_.next(max < dataLeft_ ? max : size_t(dataLeft_));
  if (!piece) {
    failed_ = piece.error();
    return *failed_;
  }
  if (piece->empty()) {
    failed_ = fail("unexpected end of archive");
    return *failed_;
  }
  dataLeft_ -= piece->size();
  offset_ += piece->size();
  return piece;
}

}  // namespace kuv
