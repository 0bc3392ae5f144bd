// Reading a package file's record without installing anything.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/format/byte_stream.h"
#include "core/format/record.h"
#include "core/format/tar_reader.h"
#include "core/txn/package_file.h"

namespace kuv {

// A package file whose record has been read, kept open so that installing
// it later reads the very file whose record was shown, from its start
// again. The stream the record came from stays just past its member.
class PackageReading {
 public:
  PackageReading(const PackageReading&) = delete;
  PackageReading& operator=(const PackageReading&) = delete;

  const packageInfo& info() const { return info_; }
  PackageFile& file() { return *file_; }

 private:
  friend Result<std::unique_ptr<PackageReading>> readPackage(std::unique_ptr<PackageFile> file,
                                                             PackageFile::Pass pass);
  PackageReading(std::unique_ptr<PackageFile> file, std::unique_ptr<ByteSource> archive)
      : file_(std::move(file)), archive_(std::move(archive)), tar_(*archive_, file_->path()) {}

  std::unique_ptr<PackageFile> file_;
  std::unique_ptr<ByteSource> archive_;
  TarReader tar_;
  packageInfo info_;
};

// The record of the first member named exactly "pkg.info" of the package
// file at `filename`; "pkg.info not found in archive" when there is none;
// the file system's, gzip's, tar's or the parser's error otherwise.
Result<std::unique_ptr<PackageReading>> readPackage(const std::string& filename);
// The same from a package file already open, read from its start in a
// pass of the kind given (PackageFile::archive).
Result<std::unique_ptr<PackageReading>> readPackage(
    std::unique_ptr<PackageFile> file, PackageFile::Pass pass = PackageFile::Pass::again);

}  // namespace kuv
