// A one-line progress display on standard error for long installs.
#pragma once

#include <cstdint>
#include <string>

#include "core/installer.h"

namespace kuv {

// Draws nothing unless standard error is a terminal and the install has
// run for half a second; then redraws one line in place, at most ten times
// a second. erase() (and the destructor) wipe it completely, so that what
// the commands print afterwards stands as it would without it.
class ProgressLine : public InstallObserver {
 public:
  ProgressLine();
  ~ProgressLine() override { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void onProgress(const InstallProgress& progress) override;
  void erase();

 private:
  bool enabled_;
  bool shown_ = false;
  uint64_t start_;
  uint64_t lastDraw_ = 0;
};

// The text of the line, fitted to `width` columns (for tests).
std::string progressText(const InstallProgress& progress, int width);

}  // namespace kuv
