// The time of one event row as its rules need it: DATE and TIME as read, the
// local time value, the day of the week and the hour number, and whether
// that hour is in the computer's weekly schedule. Read and converted once
// per row, on the first rule that needs them (a row whose computer has no
// rules reads nothing); every rule still logs the lines of the time step as
// if it had read the fields itself, and a row whose date cannot be converted
// fails at its first rule, with the same lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/Log.h"
#include "logicprocessor/EventRowset.h"

namespace lp {

class RowTime {
 public:
  explicit RowTime(EventRow& row) : row_(row) {}
  RowTime(const RowTime&) = delete;
  RowTime& operator=(const RowTime&) = delete;

  // The time step of one rule: its log lines, and on the first call the
  // reading and conversion. Raises what reading or converting raises.
  // `quiet`: the information lines are known to be dropped (log/Log.h).
  void ForRule(bool quiet = detail::Dropped(kLogInformation)) {
    // Known, and none of the step's lines would be kept: nothing to do.
    if (computed_ && quiet) return;
    Step();
  }
  // Valid after ForRule.
  int64_t Time() const { return time_; }
  // Whether the row's day and hour are set in `dayStrings` (the computer's
  // schedule), decided on the first call. Raises as NotStringMatch.
  bool InSchedule(const std::vector<std::u16string>& dayStrings);

 private:
  void Step();
  void ReadDateAndTime();

  EventRow& row_;
  bool computed_ = false;
  EventTimestamp date_{};
  EventTimestamp timeOfDay_{};
  int64_t time_ = 0;
  int32_t dayNumber_ = 0;
  int32_t hourNumber_ = 0;
  std::optional<bool> inSchedule_;
};

}  // namespace lp
