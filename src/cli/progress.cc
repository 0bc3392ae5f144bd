#include "cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli/console.h"
#include "cli/output.h"

namespace kuv {

namespace {

constexpr uint64_t delayMillis = 500;
constexpr uint64_t redrawMillis = 100;

}  // namespace

namespace {

// After the package is read: what each phase does, with the files it
// concerns, from the most said to the least.
std::vector<std::string> phaseForms(const InstallProgress& p, const PhaseProgress& phase) {
  const std::string files = std::to_string(p.members) + " files";
  const std::string done = std::to_string(std::min(phase.done, phase.total)) + " of ";
  switch (phase.phase) {
    case InstallPhase::syncingStaged:
      return {"Installing: " + files + ", syncing", "Installing: syncing"};
    case InstallPhase::committing:
      return {"Installing: " + files + ", committing", "Installing: committing"};
    case InstallPhase::removingOld:
      return {"Installing: removing the old version, " + done + std::to_string(phase.total),
              "Removing old files: " + done + std::to_string(phase.total), "Installing: removing"};
    case InstallPhase::syncing:
      return {"Installing: " + files + ", committed, syncing", "Installing: syncing"};
    case InstallPhase::undoing:
      if (phase.total == 0) return {"Undoing the install: " + files, "Undoing the install"};
      return {"Undoing the install: " + done + files, "Undoing: " + done + files,
              "Undoing the install"};
  }
  return {};
}

}  // namespace

std::string progressText(const InstallProgress& p, int width, std::optional<PhaseProgress> phase) {
  // Never the last column: a line that fills the terminal would wrap.
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  char size[32];
  snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(p.bytesWritten) / (1024.0 * 1024.0));
  const std::string head = "Installing: " + std::string(size);
  const std::string counted = head + ", " + std::to_string(p.members) + " files";
  // From the most said to the least: the bar goes first, then the file
  // count, then the size; the percentage stays to the end.
  std::vector<std::string> forms;
  if (phase) {
    forms = phaseForms(p, *phase);
  } else if (p.compressedTotal > 0) {
    uint64_t done = p.compressedRead > p.compressedTotal ? p.compressedTotal : p.compressedRead;
    const std::string percent = std::to_string(done * 100 / p.compressedTotal) + "%";
    // "COUNTED [BAR] PERCENT"
    const size_t around = counted.size() + 4 + percent.size();
    size_t barWidth = room > around ? std::min<size_t>(room - around, 40) : 0;
    if (barWidth >= 10) {
      size_t filled = static_cast<size_t>(done * barWidth / p.compressedTotal);
      forms.push_back(counted + " [" + std::string(filled, '#') +
                      std::string(barWidth - filled, '.') + "] " + percent);
    }
    forms.push_back(counted + " " + percent);
    forms.push_back(head + " " + percent);
    forms.push_back("Installing: " + percent);
  } else {
    forms.push_back(counted);
    forms.push_back(head);
  }
  for (const auto& form : forms)
    if (form.size() <= room) return form;
  // Never a number cut off or parted from its unit: the word alone.
  const bool undoing = phase && phase->phase == InstallPhase::undoing;
  return std::string(undoing ? "Undoing:" : "Installing:").substr(0, room);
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
  last_ = progress;
  draw(false);
}

void ProgressLine::onPhase(const PhaseProgress& progress) {
  const bool begins = !phase_ || phase_->phase != progress.phase;
  phase_ = progress;
  draw(begins);
}

void ProgressLine::onUndone(uint64_t deleted) {
  if (!phase_ || phase_->phase != InstallPhase::undoing) return;
  phase_->done = deleted;
  phase_->total = last_.members;
  draw(false);
}

void ProgressLine::draw(bool force) {
  if (!enabled_) return;
  uint64_t now = sys::monotonicMillis();
  if (now - start_ < delayMillis) return;
  int before = width_;
  int width = currentWidth();
  // A resize is redrawn at once: the old line may now fill several rows.
  if (!force && width == before && now - lastDraw_ < redrawMillis) return;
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
    std::string text = progressText(last_, width, phase_);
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
