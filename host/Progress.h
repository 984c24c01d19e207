// A one-line progress display on standard error, shown only on a terminal:
// bytes (and the share of the total when known), lines, rows per second.
#pragma once

#include <chrono>
#include <cstdint>

#include "Summary.h"

namespace lp::host {

class Progress {
 public:
  // `totalBytes` 0: unknown (standard input). Shown only when `enabled` and
  // standard error is a terminal.
  Progress(bool enabled, uint64_t totalBytes);
  // Redraws at most four times a second; cheap to call per line.
  void Update(const Stats& stats, uint64_t bytesNow);
  // Clears the line.
  void Finish();

 private:
  bool shown;
  uint64_t totalBytes;
  uint32_t calls = 0;
  std::chrono::steady_clock::time_point lastDraw{};
};

}  // namespace lp::host
