// Calendar arithmetic and the conversion of event times to the local time that
// rows carry.
//
// Rows hold local time (EventTimestamp). Sources give either local time with
// no year (RFC 3164), an instant with a UTC offset (RFC 5424, RFC 3339 stamps
// in RFC 3164 lines) or UTC (W3C). Everything here works on "civil" values:
// a broken-down date and time with no zone, and seconds counted from
// 1970-01-01 00:00 of the same zone.
#pragma once

#include <cstdint>
#include <string_view>

#include "logicprocessor/common/CivilDate.h"
#include "logicprocessor/Types.h"

namespace lp::host {

using common::DaysFromCivil;

// Whether `year` has a 29 February.
bool IsLeapYear(int64_t year);

// Number of days of `month` (1-12) in `year`.
unsigned DaysInMonth(int64_t year, unsigned month);

// Seconds since 1970-01-01 00:00 of the timestamp's own zone (the fraction is
// ignored).
int64_t CivilSeconds(const EventTimestamp& stamp);

// The timestamp at `seconds` since 1970-01-01 00:00 of its zone, with `fraction`.
EventTimestamp CivilFromSeconds(int64_t seconds, uint32_t fraction = 0);

// Converts instants (seconds since the epoch, UTC) to local broken-down time
// in the process's time zone (TZ), and gives the current time. Remembers the
// UTC offset of the last quarter hour it converted, apart for event times and
// for "now" (a stream of past events and the clock would otherwise take turns
// in one entry), so the time zone database is consulted about once per
// quarter hour of each; and the local date of the current second. One object
// per thread.
class LocalClock {
 public:
  LocalClock();

  // The local time of the UTC instant `utcSeconds`.
  EventTimestamp ToLocal(int64_t utcSeconds, uint32_t fraction = 0);

  // The local time of a UTC broken-down time (W3C dates and times).
  EventTimestamp UtcToLocal(const EventTimestamp& utc);

  // Now, in local time. Fixed by SetNow (tests, explain), else the system clock.
  EventTimestamp Now();
  // The same to the second, from the clock the system keeps per tick (a few
  // milliseconds behind at most, and cheaper to read): for decisions made
  // per second, such as the year of a stamp that has none.
  EventTimestamp NowToTheSecond();

  // Pins "now" to the UTC instant `utcSeconds` (no longer follows the clock).
  void SetNow(int64_t utcSeconds);

 private:
  struct OffsetCache {
    int64_t bucket = INT64_MIN;
    int64_t offset = 0;
  };
  static int64_t OffsetAt(OffsetCache& cache, int64_t utcSeconds);
  EventTimestamp NowAt(int64_t utcSeconds, uint32_t fraction);

  OffsetCache eventOffset;
  OffsetCache nowOffset;
  int64_t nowSecond = INT64_MIN;  // the UTC second `nowLocal` was made for
  EventTimestamp nowLocal{};
  bool nowPinned = false;
  int64_t pinnedNow = 0;
};

// Parses an RFC 3339 / ISO 8601 stamp at the start of `text`:
// YYYY-MM-DD('T'|' ')hh:mm:ss[.frac][Z|(+|-)hh:mm|(+|-)hhmm]. A stamp
// without a zone is taken as UTC when `assumeUtc`, else as local time. On
// success writes the local time and the length consumed.
bool ParseRfc3339(std::string_view text, LocalClock& clock, bool assumeUtc, EventTimestamp& local,
                  size_t& consumed);

// Parses a date YYYY-MM-DD (or DD/Mon/YYYY) at the start of `text`; the time
// part of `out` is left zero. Returns the length consumed, 0 when none.
size_t ParseDate(std::string_view text, EventTimestamp& out);

// Parses a time hh:mm[:ss[.frac]] at the start of `text` into the time part of
// `out`. Returns the length consumed, 0 when none.
size_t ParseTimeOfDay(std::string_view text, EventTimestamp& out);

// Month number (1-12) of an English three-letter abbreviation, any case; 0 when none.
unsigned MonthFromAbbreviation(std::string_view name);

}  // namespace lp::host
