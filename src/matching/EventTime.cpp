#include "matching/EventTime.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/Guid.h"
#include "platform/LocalTime.h"

namespace lp {
namespace {

// The time zone a conversion was made in: the TZ text, or unset. Texts longer
// than the key holds are never cached.
struct TimeZoneKey {
  static constexpr size_t kCapacity = 96;
  bool set = false;
  size_t length = 0;
  char text[kCapacity] = {};

  // Whether the key was taken; false for a TZ text too long to keep.
  bool Take(const char* tz) {
    set = tz != nullptr;
    length = 0;
    if (!set) return true;
    length = ::strnlen(tz, kCapacity);
    if (length == kCapacity) return false;
    std::memcpy(text, tz, length);
    return true;
  }
  bool Matches(const char* tz) const {
    if (tz == nullptr) return !set;
    return set && std::strncmp(tz, text, length) == 0 && tz[length] == '\0';
  }
};

struct Conversion {
  std::array<int32_t, 6> fields{};
  int64_t time = 0;
  int32_t day = 0;  // the day number of `time`
  bool valid = false;
};

struct WeekdayEntry {
  int64_t time = 0;
  int32_t day = 0;
  bool valid = false;
};

// The last conversions of this thread, all made in the zone of `zone`.
struct TimeCache {
  static constexpr size_t kEntries = 4;
  TimeZoneKey zone;
  bool zoneCacheable = false;
  std::array<Conversion, kEntries> conversions{};
  size_t nextConversion = 0;
  WeekdayEntry weekday;

  // Brings the cache to the zone in force; false when nothing may be cached.
  bool Sync() {
    const char* tz = platform::CurrentTimeZoneText();
    if (zoneCacheable && zone.Matches(tz)) return true;
    for (Conversion& entry : conversions) entry.valid = false;
    weekday.valid = false;
    zoneCacheable = zone.Take(tz);
    return zoneCacheable;
  }
};

thread_local TimeCache threadCache;

void CheckRange(int32_t value, int32_t low, int32_t high, const char* what) {
  if (value < low || value > high) throw std::runtime_error(what);
}

// The weekday counted 0 for Sunday to 6 for Saturday, moved to Monday 0.
int32_t DayNumberOfWeekday(int weekday) {
  int32_t dayNumber = (weekday + 1) - 2;
  if (dayNumber < 0) dayNumber += 7;
  return dayNumber;
}

}  // namespace

int64_t MakeLocalTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second) {
  int32_t dayNumber = -1;
  return MakeLocalTime(year, month, day, hour, minute, second, dayNumber);
}

int64_t MakeLocalTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                      int32_t second, int32_t& dayNumber) {
  dayNumber = -1;
  if (year < 1900) throw std::runtime_error("year before 1900");
  CheckRange(month, 1, 12, "month out of range");
  CheckRange(day, 1, 31, "day out of range");
  CheckRange(hour, 0, 23, "hour out of range");
  CheckRange(minute, 0, 59, "minute out of range");
  CheckRange(second, 0, 59, "second out of range");

  const std::array<int32_t, 6> fields{year, month, day, hour, minute, second};
  // The thread's cache, looked up once (each use of a thread_local of a
  // shared library can cost a call).
  TimeCache& cache = threadCache;
  const bool cacheable = cache.Sync();
  if (cacheable) {
    for (const Conversion& entry : cache.conversions) {
      if (!entry.valid || entry.fields != fields) continue;
      cache.weekday = WeekdayEntry{entry.time, entry.day, true};
      dayNumber = entry.day;
      return entry.time;
    }
  }

  std::tm local{};
  local.tm_sec = second;
  local.tm_min = minute;
  local.tm_hour = hour;
  local.tm_mday = day;
  local.tm_mon = month - 1;
  local.tm_year = year - 1900;
  local.tm_isdst = -1;
  const int64_t time = platform::MakeTime64(local);
  if (time == -1) throw std::invalid_argument("date and time cannot be represented");

  if (cacheable) {
    // The conversion also gave the weekday of the time in local time (the
    // runtime sets the fields to the time found), which is what DayNumber
    // asks of the same time next.
    const int32_t day = DayNumberOfWeekday(local.tm_wday);
    Conversion& entry = cache.conversions[cache.nextConversion];
    cache.nextConversion = (cache.nextConversion + 1) % TimeCache::kEntries;
    entry.fields = fields;
    entry.time = time;
    entry.day = day;
    entry.valid = true;
    cache.weekday = WeekdayEntry{time, day, true};
    dayNumber = day;
  }
  return time;
}

int32_t DayNumber(int64_t time) {
  TimeCache& cache = threadCache;
  const bool cacheable = cache.Sync();
  if (cacheable && cache.weekday.valid && cache.weekday.time == time) return cache.weekday.day;

  std::tm local{};
  if (!platform::LocalTime64(time, local)) {
    throw std::invalid_argument("time cannot be converted to local time");
  }
  const int32_t dayNumber = DayNumberOfWeekday(local.tm_wday);

  if (cacheable) cache.weekday = WeekdayEntry{time, dayNumber, true};
  return dayNumber;
}

std::u16string NewEventId() {
  const platform::Guid guid = platform::NewGuid();
  char16_t registryForm[99];
  const size_t written = platform::GuidToRegistryForm(guid, registryForm, 99);
  // The digits of the registry form in their order, without "{", "}" and "-".
  std::u16string id(32, u'0');
  size_t length = 0;
  for (size_t i = 0; i + 1 < written && length < id.size(); ++i) {
    const char16_t c = registryForm[i];
    if (c != u'{' && c != u'}' && c != u'-') id[length++] = c;
  }
  id.resize(length);
  return id;
}

}  // namespace lp
