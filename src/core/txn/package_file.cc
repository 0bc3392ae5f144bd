#include "core/txn/package_file.h"

#include <algorithm>
#include <cstring>

#include "core/format/gzip_reader.h"
#include "core/format/member_inflate.h"
#include "core/sys/sys_fd.h"
#include "core/sys/sys_file.h"

namespace kuv {

Result<std::unique_ptr<PackageFile>> openPackage(const std::string& path) {
  auto st = sys::stat(path);
  if (!st && st.error().isNotFound()) return st.error();
  auto fd = sys::openRead(path);
  if (!fd) return fd.error();
  // A file that cannot be looked at still gets its read error from the
  // decoder, as any other unreadable file does.
  auto status = sys::fstat(*fd, path);
  bool byPosition = !status || status->isRegular();
  return std::unique_ptr<PackageFile>(
      new PackageFile(path, std::move(*fd), status ? *status : sys::FileStatus{}, byPosition));
}

// Reads a pipe once over several passes: a pass first gets what earlier
// passes read, then reads on, keeping what it reads unless it is the last.
class PackageFile::PipeReader : public InputReader {
 public:
  PipeReader(PackageFile& file, Pass pass)
      : file_(file), keep_(pass != Pass::last), failPastBound_(pass == Pass::again) {}
  Result<size_t> read(uint8_t* buf, size_t cap) override {
    std::string& kept = file_.replay_;
    if (at_ < kept.size()) {
      size_t n = std::min(cap, kept.size() - at_);
      std::memcpy(buf, kept.data() + at_, n);
      at_ += n;
      return n;
    }
    auto got = sys::read(file_.fd_, buf, cap, file_.path_);
    if (!got || !keep_) return got;
    if (kept.size() + *got > maxReplay || (!failPastBound_ && !file_.passAfterThis_.load())) {
      if (failPastBound_) return readTwiceError(file_.path_);
      // Its start is gone for good: no later pass may begin in the middle.
      keep_ = false;
      file_.replayWhole_ = false;
      std::string().swap(kept);
      return got;
    }
    kept.append(reinterpret_cast<const char*>(buf), *got);
    at_ += *got;
    return got;
  }

  static Error readTwiceError(const std::string& path) {
    return Error("read " + path + ": a package from a pipe can be read twice only " +
                 "within its first " + std::to_string(maxReplay >> 20) +
                 " MiB (install it with -y, which reads it once, or from a file)");
  }

 private:
  PackageFile& file_;
  bool keep_;
  bool failPastBound_;
  size_t at_ = 0;
};

Result<std::unique_ptr<ByteSource>> PackageFile::archive(Pass pass) {
  // A package cut into members that carry their sizes is inflated on
  // several threads; any other gzip stream, or a pipe, in one.
  if (byPosition_) {
    if (auto members = MemberInflater::open(fd_, path_))
      return std::unique_ptr<ByteSource>(std::move(members));
  }
  if (!canReadAgain()) return PipeReader::readTwiceError(path_);
  std::unique_ptr<InputReader> input;
  if (byPosition_)
    input = std::make_unique<FileReader>(fd_, path_);
  else
    input = std::make_unique<PipeReader>(*this, pass);
  auto gzip = GzipReader::start(std::move(input), path_);
  if (!gzip) return gzip.error();
  return std::unique_ptr<ByteSource>(std::move(*gzip));
}

Result<void> PackageFile::checkUnchanged() const {
  // A pipe has nothing to compare; it is read only once anyway.
  if (!byPosition_) return {};
  auto now = sys::fstat(fd_, path_);
  if (!now) return now.error();
  // The change time moves with every write, also one whose maker set the
  // modification time back (touch -d), and nobody can set it back. It moves
  // too when the file gains or loses a name; another file renamed over the
  // path leaves this one unchanged, so a change of the link count excuses
  // it.
  bool written = now->ctimeNs != status_.ctimeNs && now->links == status_.links;
  if (now->size != status_.size || now->mtimeNs != status_.mtimeNs || written)
    return packageChangedError(path_);
  return {};
}

Error packageChangedError(const std::string& path) {
  return Error("package " + path + " changed after it was read");
}

Error twoRecordsError(const std::string& path) {
  return Error("the package " + path + " holds two different pkg.info records");
}

Result<packageInfo> readRecordMember(TarReader& tar, const TarMember& member,
                                     const std::string& path) {
  if (member.size > maxRecordSize)
    return Error("pkg.info in " + path + " is " + std::to_string(member.size) +
                 " bytes long, larger than a record may be (1 MiB)");
  std::string text;
  text.reserve(member.size);
  for (;;) {
    auto piece = tar.readData();
    if (!piece || piece->empty()) break;
    text.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  return readPackageInfo(text);
}

}  // namespace kuv
