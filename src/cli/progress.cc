#include "cli/progress.h"

#include <cstdio>

#include "core/sys.h"

namespace kuv {

namespace {

constexpr uint64_t delayMillis = 500;
constexpr uint64_t redrawMillis = 100;

}  // namespace

std::string progressText(const InstallProgress& p, int width) {
  char head[96];
  snprintf(head, sizeof head, "Installing: %.1f MiB, %llu files ",
           static_cast<double>(p.bytesWritten) / (1024.0 * 1024.0),
           static_cast<unsigned long long>(p.members));
  std::string line(head);
  if (p.compressedTotal > 0) {
    uint64_t done = p.compressedRead > p.compressedTotal ? p.compressedTotal : p.compressedRead;
    int percent = static_cast<int>(done * 100 / p.compressedTotal);
    int barWidth = width - static_cast<int>(line.size()) - 8;
    if (barWidth > 40) barWidth = 40;
    if (barWidth >= 10) {
      int filled = static_cast<int>(done * static_cast<uint64_t>(barWidth) / p.compressedTotal);
      line += "[" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(barWidth - filled), '.') + "]";
    }
    line += " " + std::to_string(percent) + "%";
  }
  // Never the last column: a line that fills the terminal would wrap.
  if (width > 1 && static_cast<int>(line.size()) >= width) line.resize(static_cast<size_t>(width - 1));
  return line;
}

ProgressLine::ProgressLine()
    : enabled_(sys::isTerminal(2)), start_(enabled_ ? sys::monotonicMillis() : 0) {}

void ProgressLine::onProgress(const InstallProgress& progress) {
  if (!enabled_) return;
  uint64_t now = sys::monotonicMillis();
  if (now - start_ < delayMillis || now - lastDraw_ < redrawMillis) return;
  lastDraw_ = now;
  int width = sys::terminalWidth(2);
  sys::writeStandard(2, "\r" + progressText(progress, width > 0 ? width : 80) + "\x1b[K");
  shown_ = true;
}

void ProgressLine::erase() {
  if (!shown_) return;
  sys::writeStandard(2, "\r\x1b[K");
  shown_ = false;
}

}  // namespace kuv
