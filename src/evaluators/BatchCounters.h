// The counters of one computer over one batch: reported to the monitor data
// manager after the batch, then reset by assigning BatchCounters{}.
//
// They count in unsigned 32-bit: when reports keep failing they are not
// reset, and a count past the maximum wraps instead of being undefined. The
// monitor contract carries them as int32_t (Reported).
#pragma once

#include <cstdint>

namespace lp {

struct BatchCounters {
  uint32_t received = 0;
  uint32_t archived = 0;
  uint32_t discarded = 0;
  uint32_t level1 = 0;
  uint32_t level2 = 0;
  uint32_t level3 = 0;
  uint32_t level4 = 0;
  uint32_t level5 = 0;
  uint32_t otherLevel = 0;  // alert levels other than 1 to 5, and rows archived without a rule

  // A row kept for the archive by a rule of alert level `level`.
  void CountArchived(int32_t level) {
    ++archived;
    switch (level) {
      case 1: ++level1; break;
      case 2: ++level2; break;
      case 3: ++level3; break;
      case 4: ++level4; break;
      case 5: ++level5; break;
      default: ++otherLevel; break;
    }
  }

  // A count as the monitor contract carries it (past INT32_MAX it reads negative).
  static int32_t Reported(uint32_t count) { return static_cast<int32_t>(count); }
};

}  // namespace lp
