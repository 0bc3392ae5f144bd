#include "cli/progress.h"

#include <cstdio>

#include "cli/output.h"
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
  if (width > 1 && static_cast<int>(line.size()) >= width)
    line.resize(static_cast<size_t>(width - 1));
  return line;
}

ProgressLine::ProgressLine()
    : enabled_(sys::isTerminal(2)), start_(enabled_ ? sys::monotonicMillis() : 0) {
  if (enabled_) sys::watchTerminalResizes();
}

int ProgressLine::currentWidth() {
  if (sys::terminalResized() || width_ == 0) {
    int width = sys::terminalWidth(2);
    width_ = width > 0 ? width : 80;
  }
  return width_;
}

std::string ProgressLine::wipe(bool toEndOfRow) {
  if (!shown_) return "";
  // The terminal rewraps the old line at the new width; the cursor is on
  // its last row.
  size_t width = static_cast<size_t>(width_);
  size_t above = drawnLength_ > 0 ? (drawnLength_ - 1) / width : 0;
  if (above == 0) return toEndOfRow ? "\r\x1b[K" : "\r";
  return "\x1b[" + std::to_string(above) + "A\r\x1b[J";
}

void ProgressLine::onProgress(const InstallProgress& progress) {
  if (!enabled_) return;
  uint64_t now = sys::monotonicMillis();
  if (now - start_ < delayMillis) return;
  int before = width_;
  int width = currentWidth();
  // A resize is redrawn at once: the old line may now fill several rows.
  if (width == before && now - lastDraw_ < redrawMillis) return;
  lastDraw_ = now;
  std::string out;
  if (width < minWidth) {
    // Too narrow to say anything, and each redraw would wrap.
    out = wipe(true);
    shown_ = false;
  } else {
    if (!shown_ && !ownRow_ && sys::isTerminal(1) && !standardOutputEndsLine()) {
      out = "\n";
      ownRow_ = true;
    }
    std::string text = progressText(progress, width);
    out += shown_ ? wipe(false) : "\r";
    out += text + "\x1b[K";
    drawnLength_ = text.size();
    shown_ = true;
  }
  if (!out.empty()) sys::writeStandard(2, out);
}

void ProgressLine::erase() {
  if (!shown_) return;
  currentWidth();
  sys::writeStandard(2, wipe(true));
  shown_ = false;
}

}  // namespace kuv
