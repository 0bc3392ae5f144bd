#include "core/archive.h"

#include "core/gzip_reader.h"
#include "core/member_inflate.h"
#include "core/sys.h"
#include "core/tar_reader.h"

namespace kuv {

Result<packageInfo> readPackage(const std::string& filename) {
  auto st = sys::stat(filename);
  if (!st && st.error().isNotFound()) return st.error();
  auto fd = sys::openRead(filename);
  if (!fd) return fd.error();
  std::string text;
  {
    std::unique_ptr<ByteSource> source = MemberInflater::open(*fd, filename);
    if (!source) {
      auto gzip = GzipReader::start(*fd, filename);
      if (!gzip) return gzip.error();
      source = std::move(*gzip);
    }
    TarReader tar(*source, filename);
    for (;;) {
      auto member = tar.next();
      if (!member) return member.error();
      if (!*member) return Error("pkg.info not found in archive");
      if ((*member)->name == "pkg.info") break;
    }
    // Only what comes before the damage counts; nothing past the member is
    // asked for, so damage further on goes unnoticed here.
    for (;;) {
      auto piece = tar.readData();
      if (!piece || piece->empty()) break;
      text.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
  }
  KUV_TRY(sys::close(*fd, filename));
  return readPackageInfo(text);
}

}  // namespace kuv
