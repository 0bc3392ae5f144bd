// A one-line progress display on standard error for long installs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/txn/observer.h"

namespace kuv {

// Draws nothing unless standard error is a terminal at least minWidth
// columns wide and the install has run for half a second; then redraws one
// line in place, at most ten times a second. The line takes a row of its
// own where a question left its row open, and after the terminal is
// resized it is drawn again at once within the new width, the rows the old
// line wraps to wiped first. erase() (and the destructor) wipe it
// completely, so that what the commands print afterwards stands as it would
// without it.
class ProgressLine {
 public:
  static constexpr int minWidth = 20;

  ProgressLine();
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void onProgress(const InstallProgress& progress);
  // From now on the line tells the phase, drawn again at once (a phase's
  // headway as a reading's, at most ten times a second).
  void onPhase(const PhaseProgress& progress);
  // While undoing: `deleted` names are gone.
  void onUndone(uint64_t deleted);
  void erase();

 private:
  // The width now, re-read only after a resize was noted.
  int currentWidth();
  // Takes the cursor to the start of the drawn line and, where it wraps at
  // the current width, wipes all its rows ("" when nothing is shown).
  std::string wipe(bool toEndOfRow);
  // Draws the line now if it may be drawn at all (`force`: however soon
  // after the last drawing).
  void draw(bool force);

  bool enabled_;
  bool shown_ = false;
  bool ownRow_ = false;  // a row below an open question has been taken
  uint64_t start_;
  uint64_t lastDraw_ = 0;
  int width_ = 0;  // 0 until first read
  size_t drawnLength_ = 0;
  InstallProgress last_;
  std::optional<PhaseProgress> phase_;  // none while the package is read
};

// The text of the line, fitted to `width` columns (for tests): the
// package's reading, or the phase after it when one is given.
std::string progressText(const InstallProgress& progress, int width,
                         std::optional<PhaseProgress> phase = std::nullopt);

}  // namespace kuv
