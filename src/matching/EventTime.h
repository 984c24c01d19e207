// The time of an event row: its time value, its place in the week, and the
// ids written into matched rows.
#pragma once

#include <cstdint>
#include <string>

namespace lp {

// The local date and time of a row as a time value (seconds since 1970 UTC),
// converted in the time zone in force (TZ). Summer time is decided by the
// runtime; a day beyond the month's end is carried into the next month
// (31 April is 1 May).
// Raises std::runtime_error for the first field out of range, checked in this
// order: year below 1900, month outside 1 to 12, day outside 1 to 31, hour
// outside 0 to 23, minute outside 0 to 59, second outside 0 to 59.
// Raises std::invalid_argument when the runtime cannot represent the time.
// Repeated conversions of the same values in the same time zone are served
// from a per-thread cache and give the same value.
int64_t MakeLocalTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second);
// The same, and in `dayNumber` the DayNumber of the time when the conversion
// knew it (served from the per-thread cache or found with it), else -1.
int64_t MakeLocalTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t& dayNumber);

// The day of the week of `time` in local time: 0 Monday to 6 Sunday.
// Raises std::invalid_argument when the runtime cannot convert `time`.
int32_t DayNumber(int64_t time);

// The hour number of a row, 1 to 24: the hour of its TIME field plus one.
inline int32_t HourNumber(int32_t hour) { return hour + 1; }

// A new event id: the 32 upper-case hexadecimal digits of a new 128-bit
// identifier, in the order of its registry form. Never the same twice.
std::u16string NewEventId();

}  // namespace lp
