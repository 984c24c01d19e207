/*
 * Redraws one status line in place, throttled first by call count and then by time; the last draw
 * time also tells Finish whether anything needs clearing.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

namespace lp::host {

Progress::Progress(bool enabled, uint64_t totalBytes_)
    : shown(enabled && isatty(STDERR_FILENO) != 0), totalBytes(totalBytes_) {}

void Progress::Update(const Stats& stats, uint64_t bytesNow) {
  // Only every 1024th call goes on to read the clock, so a run of fewer than 1024 calls draws
  // nothing.
  if (!shown || (++calls & 1023u) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw < std::chrono::milliseconds(250)) return;
  lastDraw = now;
  const double seconds = std::chrono::duration<double>(now - stats.started).count();
  // Lines, not rows: with several engine threads the rows are counted by each at the end.
  const double rate = seconds > 0 ? static_cast<double>(stats.linesRead) / seconds : 0;
  const double mib = static_cast<double>(bytesNow) / (1024.0 * 1024.0);
  // The loop fills 20 cells; the zeroed rest ends the string for %s.
  char bar[24] = {};
  if (totalBytes > 0) {
    const double share = static_cast<double>(bytesNow) / static_cast<double>(totalBytes);
    // Truncates: a share of 0.37 gives 7.4, so 7 cells are filled. Past the total, the bar stays
    // at 20 cells while the percentage exceeds 100.
    const int filled = static_cast<int>(share * 20);
    for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '.';
    std::fprintf(stderr, "\r[%s] %3.0f%% %.1f MiB, %llu lines, %.0f lines/s   ", bar, share * 100,
                 mib, static_cast<unsigned long long>(stats.linesRead), rate);
  } else {
    std::fprintf(stderr, "\r%.1f MiB, %llu lines, %.0f lines/s   ", mib,
                 static_cast<unsigned long long>(stats.linesRead), rate);
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (!shown || lastDraw == std::chrono::steady_clock::time_point{}) return;
  std::fprintf(stderr, "\r%70s\r", "");
  std::fflush(stderr);
}

}  // namespace lp::host
