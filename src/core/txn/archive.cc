#include "core/txn/archive.h"

namespace kuv {

Result<std::unique_ptr<PackageReading>> readPackage(const std::string& filename) {
  auto file = openPackage(filename);
  if (!file) return file.error();
  return readPackage(std::move(*file));
}

Result<std::unique_ptr<PackageReading>> readPackage(std::unique_ptr<PackageFile> file,
                                                    PackageFile::Pass pass) {
  auto archive = file->archive(pass);
  if (!archive) return archive.error();
  const std::string filename = file->path();
  std::unique_ptr<PackageReading> reading(new PackageReading(std::move(file), std::move(*archive)));
  for (;;) {
    auto member = reading->tar_.next();
    if (!member) return member.error();
    if (!*member) return Error("pkg.info not found in archive");
    if ((*member)->name != "pkg.info") continue;
    // Only what comes before the damage counts; nothing past the member is
    // asked for, so damage further on goes unnoticed here.
    auto info = readRecordMember(reading->tar_, **member, filename);
    if (!info) return info.error();
    reading->info_ = std::move(*info);
    return reading;
  }
}

}  // namespace kuv
