#include "core/database.h"

#include <algorithm>

#include "core/paths.h"
#include "core/root_dir.h"
#include "core/sys.h"

namespace kuv {

bool isValidPackageName(std::string_view pkg) {
  return !pkg.empty() && pkg != "." && pkg != ".." &&
         pkg.find('/') == std::string_view::npos;
}

std::string dataDir() { return dataDirOf(rootDir); }

std::string pkgDir(std::string_view pkg) { return joinPath(dataDir(), pkg); }

bool isPackageInstalled(std::string_view pkg) {
  if (!isValidPackageName(pkg)) return false;
  return sys::stat(pkgDir(pkg)).ok();
}

Result<std::vector<std::string>> getInstalledPackages() {
  auto names = sys::readDirNames(dataDir());
  if (!names) {
    if (names.error().isNotFound()) return std::vector<std::string>{};
    return names.error();
  }
  std::sort(names->begin(), names->end());  // std::string compares bytes unsigned
  return std::move(*names);
}

namespace {

// Reads a whole file, stopping quietly at the first read error, which
// `readFailed` reports; nothing when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path, bool* readFailed) {
  auto fd = sys::openRead(path);
  if (!fd) return std::nullopt;
  std::string text;
  *readFailed = !sys::readAll(*fd, text, path).ok();
  return text;
}

// Reads a `files` list from its text, by the rules of getPackageFiles.
std::vector<std::string> splitFilesList(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (line.size() > maxFilesLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> getPackageFiles(std::string_view pkg) {
  if (!isValidPackageName(pkg)) return {};
  bool readFailed = false;
  auto text = readFile(joinPath(pkgDir(pkg), "files"), &readFailed);
  if (!text) return {};
  if (readFailed) {
    // Only whole lines read before the failure count.
    size_t lastFeed = text->rfind('\n');
    text->resize(lastFeed == std::string::npos ? 0 : lastFeed + 1);
  }
  return splitFilesList(*text);
}

std::optional<packageInfo> getPackageInfo(std::string_view pkg) {
  if (!isValidPackageName(pkg)) return std::nullopt;
  bool readFailed = false;
  auto text = readFile(joinPath(pkgDir(pkg), "info"), &readFailed);
  if (!text || readFailed) return std::nullopt;
  auto info = readPackageInfo(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace kuv
