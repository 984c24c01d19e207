/*
 * Reads date and time text into broken-down stamps and moves them between UTC and local time by
 * way of a count of seconds. ParseRfc3339 chains the pieces: ParseDate and ParseTimeOfDay fill one
 * stamp, CivilSeconds turns it into seconds, the written zone offset is taken off, and LocalClock
 * adds the local offset and breaks the sum down again. The parsers work at the start of their text
 * and return the length they used, so the caller decides what may follow. LocalClock updates its
 * caches while converting, without a lock.
 */
#include "parse/Time.h"

#include <ctime>

#include "logicprocessor/common/Ascii.h"

namespace lp::host {
namespace {

using common::FloorDiv;

constexpr int64_t kSecondsPerDay = 86400;
// Offsets change only on quarter hours (in every zone in use).
constexpr int64_t kOffsetBucketSeconds = 900;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, size_t pos, size_t count, unsigned& value) {
  if (pos + count > text.size()) return false;
  // Restarts from 0 because ParseDate reads the year again for DD/Mon/YYYY, after its first try
  // may have left part of a number here.
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool ValidDate(unsigned year, unsigned month, unsigned day) {
  // The upper bound also keeps the year within the int16_t that ParseDate casts it to.
  return year >= 1900 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

}  // namespace

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Example: 1970-01-02 01:01:01 gives 1 * 86400 + 3600 + 60 + 1 = 90061.
int64_t CivilSeconds(const EventTimestamp& s) {
  return DaysFromCivil(s.year, s.month, s.day) * kSecondsPerDay + s.hour * 3600 + s.minute * 60 +
         s.second;
}

EventTimestamp CivilFromSeconds(int64_t seconds, uint32_t fraction) {
  // Rounds down, so that the rest is 0 to 86399 before 1970 too: -1 gives day -1 and rest 86399,
  // that is 1969-12-31 23:59:59. Plain division would give day 0 and a negative time.
  int64_t days = FloorDiv(seconds, kSecondsPerDay);
  int64_t rest = seconds - days * kSecondsPerDay;
  const common::CivilDay date = common::CivilFromDays(days);
  EventTimestamp out{};
  out.year = static_cast<int16_t>(date.year);
  out.month = static_cast<uint16_t>(date.month);
  out.day = static_cast<uint16_t>(date.day);
  out.hour = static_cast<uint16_t>(rest / 3600);
  out.minute = static_cast<uint16_t>(rest / 60 % 60);
  out.second = static_cast<uint16_t>(rest % 60);
  out.fraction = fraction;
  return out;
}

// localtime_r, unlike localtime, need not read TZ by itself, so the zone is loaded before the
// first conversion.
LocalClock::LocalClock() { tzset(); }

int64_t LocalClock::OffsetAt(OffsetCache& cache, int64_t utcSeconds) {
  const int64_t bucket = FloorDiv(utcSeconds, kOffsetBucketSeconds);
  // The bucket starts at INT64_MIN, which no division by 900 can give, so the first call fills the
  // cache.
  if (bucket != cache.bucket) {
    // The offset is looked up for the start of the quarter hour and serves all of it: second 1000
    // falls in bucket 1 and asks for 900.
    const time_t t = static_cast<time_t>(bucket * kOffsetBucketSeconds);
    struct tm tm {};
    cache.offset = localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
    cache.bucket = bucket;
  }
  return cache.offset;
}

EventTimestamp LocalClock::ToLocal(int64_t utcSeconds, uint32_t fraction) {
  return CivilFromSeconds(utcSeconds + OffsetAt(eventOffset, utcSeconds), fraction);
}

EventTimestamp LocalClock::UtcToLocal(const EventTimestamp& utc) {
  return ToLocal(CivilSeconds(utc), utc.fraction);
}

// Rows are stamped with "now" many times a second: the date and time of the
// second are made once.
EventTimestamp LocalClock::NowAt(int64_t utcSeconds, uint32_t fraction) {
  // Tested for inequality, not for a later second: Now and NowToTheSecond share this entry, and
  // the tick clock may still show the second before.
  if (utcSeconds != nowSecond) {
    nowLocal = CivilFromSeconds(utcSeconds + OffsetAt(nowOffset, utcSeconds));
    nowSecond = utcSeconds;
  }
  EventTimestamp now = nowLocal;
  now.fraction = fraction;
  return now;
}

EventTimestamp LocalClock::Now() {
  if (nowPinned) return NowAt(pinnedNow, 0);
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return NowAt(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

EventTimestamp LocalClock::NowToTheSecond() {
  if (nowPinned) return NowAt(pinnedNow, 0);
  struct timespec ts {};
#ifdef CLOCK_REALTIME_COARSE
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
#else
  clock_gettime(CLOCK_REALTIME, &ts);
#endif
  return NowAt(ts.tv_sec, 0);
}

void LocalClock::SetNow(int64_t utcSeconds) {
  nowPinned = true;
  pinnedNow = utcSeconds;
}

unsigned MonthFromAbbreviation(std::string_view name) {
  static constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return 0;
  char lower[3];
  for (int i = 0; i < 3; ++i) {
    lower[i] = lp::text::AsciiLower(name[static_cast<size_t>(i)]);
  }
  for (unsigned m = 0; m < 12; ++m) {
    if (lower[0] == kMonths[m][0] && lower[1] == kMonths[m][1] && lower[2] == kMonths[m][2]) {
      return m + 1;
    }
  }
  return 0;
}

size_t ParseDate(std::string_view text, EventTimestamp& out) {
  unsigned year = 0, month = 0, day = 0;
  if (Digits(text, 0, 4, year) && text.size() >= 10 && text[4] == '-' && Digits(text, 5, 2, month) &&
      text[7] == '-' && Digits(text, 8, 2, day)) {
    if (!ValidDate(year, month, day)) return 0;
    out.year = static_cast<int16_t>(year);
    out.month = static_cast<uint16_t>(month);
    out.day = static_cast<uint16_t>(day);
    return 10;
  }
  // DD/Mon/YYYY, as some web-log exporters write their #Date.
  if (text.size() >= 11 && Digits(text, 0, 2, day) && text[2] == '/' && text[6] == '/' &&
      Digits(text, 7, 4, year)) {
    month = MonthFromAbbreviation(text.substr(3, 3));
    if (month == 0 || !ValidDate(year, month, day)) return 0;
    out.year = static_cast<int16_t>(year);
    out.month = static_cast<uint16_t>(month);
    out.day = static_cast<uint16_t>(day);
    return 11;
  }
  return 0;
}

size_t ParseTimeOfDay(std::string_view text, EventTimestamp& out) {
  unsigned hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  // "7:05" takes this way; "07:05" has a digit in second place and goes to the next test.
  if (text.size() >= 2 && IsDigit(text[0]) && !IsDigit(text[1])) {
    hour = static_cast<unsigned>(text[0] - '0');  // single-digit hour
    pos = 1;
  } else if (Digits(text, 0, 2, hour)) {
    pos = 2;
  } else {
    return 0;
  }
  if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, minute)) return 0;
  pos += 3;
  uint32_t fraction = 0;
  if (pos < text.size() && text[pos] == ':') {
    if (!Digits(text, pos + 1, 2, second)) return 0;
    pos += 3;
    // A separator counts only with a digit after it: for "10:20:30." the length returned is 8 and
    // the dot is left to the caller.
    if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && IsDigit(text[pos + 1])) {
      ++pos;
      // Weight of the first decimal, in nanoseconds: ".25" gives 2 * 100000000 + 5 * 10000000 =
      // 250000000. After nine digits the scale is 0, so further ones are consumed without effect.
      uint32_t scale = 100000000;
      while (pos < text.size() && IsDigit(text[pos])) {
        fraction += static_cast<uint32_t>(text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 60) return 0;
  if (second == 60) second = 59;  // a leap second is kept in its minute
  // The output is written only once the whole time is valid, so a failed call leaves it as it was.
  out.hour = static_cast<uint16_t>(hour);
  out.minute = static_cast<uint16_t>(minute);
  out.second = static_cast<uint16_t>(second);
  out.fraction = fraction;
  return pos;
}

bool ParseRfc3339(std::string_view text, LocalClock& clock, bool assumeUtc, EventTimestamp& local,
                  size_t& consumed) {
  EventTimestamp stamp{};
  size_t pos = ParseDate(text, stamp);
  if (pos != 10 || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return false;
  }
  ++pos;
  // Hours and minutes are two digits each here.
  if (pos + 2 > text.size() || !IsDigit(text[pos]) || !IsDigit(text[pos + 1])) return false;
  size_t timeLength = ParseTimeOfDay(text.substr(pos), stamp);
  if (timeLength < 8) return false;  // seconds are required
  pos += timeLength;
  bool hasZone = false;
  int64_t offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    hasZone = true;
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh = 0, om = 0;
    size_t p = pos + 1;
    if (!Digits(text, p, 2, oh)) return false;
    p += 2;
    if (p < text.size() && text[p] == ':') ++p;
    if (!Digits(text, p, 2, om)) return false;
    p += 2;
    if (oh > 23 || om > 59) return false;
    offsetSeconds = static_cast<int64_t>(oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    hasZone = true;
    pos = p;
  }
  if (hasZone || assumeUtc) {
    // The offset is local minus UTC, hence subtracted: 12:00:00+02:00 gives 7200 and 10:00 UTC,
    // 12:00:00-0530 gives -19800 and 17:30 UTC.
    local = clock.ToLocal(CivilSeconds(stamp) - offsetSeconds, stamp.fraction);
  } else {
    local = stamp;
  }
  consumed = pos;
  return true;
}

}  // namespace lp::host
