#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "logicprocessor/common/CivilDate.h"
#include "logicprocessor/common/Utf.h"
#include "platform/LocalTime.h"

namespace lp::platform {

static_assert(sizeof(time_t) == 8, "64-bit time_t required");

namespace {

// The C runtime takes one process-wide lock for each local-time conversion,
// so engine threads that convert every row would take turns. Each thread
// keeps instead the span around its last conversion in which the zone's
// offset did not change (checked two days either side) and converts inside
// it by arithmetic; anything else, or another TZ, goes to the runtime.
constexpr int64_t kDay = 86400;
constexpr int64_t kSpanReach = 2 * kDay;

using common::FloorDiv;

// Days from 1970-01-01 to the first of `month` (0-based, any value) of `year`.
int64_t DaysFromCivil(int64_t year, int64_t month) {
  year += FloorDiv(month, 12);
  month -= FloorDiv(month, 12) * 12;
  return common::DaysFromCivil(year, static_cast<unsigned>(month + 1), 1);
}

// Trivially destructible: a thread_local of a library that may be unloaded
// before the thread ends must leave nothing to destroy.
struct ZoneSpan {
  static constexpr size_t kZoneCapacity = 96;  // a longer TZ text is never kept
  bool valid = false;
  bool zoneSet = false;
  size_t zoneLength = 0;
  char zone[kZoneCapacity] = {};  // the TZ text it was found in
  int64_t from = 0, to = 0;  // [from, to): the offset below holds
  long offset = 0;
  int isdst = 0;
  const char* name = nullptr;

  bool InZone(const char* tz) const {
    if (!valid) return false;
    if (tz == nullptr) return !zoneSet;
    return zoneSet && std::strncmp(tz, zone, zoneLength) == 0 && tz[zoneLength] == '\0';
  }
  // Learns the span around `time`, whose conversion is `at`.
  void Learn(int64_t time, const std::tm& at, const char* tz) {
    valid = false;
    std::tm before{}, after{};
    const time_t early = static_cast<time_t>(time - kSpanReach), late = static_cast<time_t>(time + kSpanReach);
    if (localtime_r(&early, &before) == nullptr || localtime_r(&late, &after) == nullptr) return;
    if (before.tm_gmtoff != at.tm_gmtoff || after.tm_gmtoff != at.tm_gmtoff || before.tm_isdst != at.tm_isdst ||
        after.tm_isdst != at.tm_isdst) {
      return;
    }
    zoneSet = tz != nullptr;
    zoneLength = tz != nullptr ? ::strnlen(tz, kZoneCapacity) : 0;
    if (zoneLength == kZoneCapacity) return;
    std::memcpy(zone, tz != nullptr ? tz : "", zoneLength);
    from = time - kSpanReach;
    to = time + kSpanReach;
    offset = at.tm_gmtoff;
    isdst = at.tm_isdst;
    name = at.tm_zone;
    valid = true;
  }
  void Fill(int64_t time, std::tm& local) const {
    const int64_t seconds = time + offset;
    const int64_t days = FloorDiv(seconds, kDay);
    const int64_t rest = seconds - days * kDay;
    const common::CivilDay date = common::CivilFromDays(days);
    const int64_t year = date.year;
    local.tm_sec = static_cast<int>(rest % 60);
    local.tm_min = static_cast<int>(rest / 60 % 60);
    local.tm_hour = static_cast<int>(rest / 3600);
    local.tm_mday = static_cast<int>(date.day);
    local.tm_mon = static_cast<int>(date.month - 1);
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_wday = static_cast<int>((days + 4) - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
    local.tm_yday = static_cast<int>(days - DaysFromCivil(year, 0));
    local.tm_isdst = isdst;
    local.tm_gmtoff = offset;
    local.tm_zone = name;
  }
};

thread_local ZoneSpan span;

}  // namespace

int64_t MakeTime64(std::tm& local) {
  const char* tz = CurrentTimeZoneText();
  if (span.InZone(tz) && (local.tm_isdst < 0 || local.tm_isdst == span.isdst)) {
    const int64_t days = DaysFromCivil(int64_t{local.tm_year} + 1900, local.tm_mon) + local.tm_mday - 1;
    const int64_t time = days * kDay + int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 + local.tm_sec -
                         span.offset;
    // A day inside the span's edges: no other offset can give these fields.
    if (time >= span.from + kDay && time < span.to - kDay) {
      span.Fill(time, local);
      return time;
    }
  }
  const int64_t time = static_cast<int64_t>(mktime(&local));
  if (time != -1 && local.tm_isdst >= 0) span.Learn(time, local, tz);
  return time;
}

bool LocalTime64(int64_t time, std::tm& local) {
  const char* tz = CurrentTimeZoneText();
  if (span.InZone(tz) && time >= span.from && time < span.to) {
    span.Fill(time, local);
    return true;
  }
  const time_t t = static_cast<time_t>(time);
  if (localtime_r(&t, &local) == nullptr) return false;
  span.Learn(time, local, tz);
  return true;
}

const char* CurrentTimeZoneText() {
  // Where TZ stood in the environment when it was last looked up. setenv and
  // putenv put a new entry in place of a changed value, unsetenv moves the
  // entries after the removed one, and a new variable takes the place of the
  // terminating null: each change shows in the remembered slot.
  thread_local char** seenEnvironment = nullptr;
  thread_local size_t seenSlot = 0;        // TZ's slot, or the terminator's when absent
  thread_local const char* seenEntry = nullptr;  // the entry there, or the last one before it
  thread_local bool seenPresent = false;

  char** environment = environ;
  if (environment != nullptr && environment == seenEnvironment) {
    if (seenPresent) {
      if (environment[seenSlot] == seenEntry) return seenEntry + 3;
    } else if (environment[seenSlot] == nullptr &&
               (seenSlot == 0 || environment[seenSlot - 1] == seenEntry)) {
      return nullptr;
    }
  }
  seenEnvironment = environment;
  seenPresent = false;
  seenEntry = nullptr;
  seenSlot = 0;
  if (environment == nullptr) return nullptr;
  size_t slot = 0;
  for (; environment[slot] != nullptr; ++slot) {
    const char* entry = environment[slot];
    if (entry[0] == 'T' && entry[1] == 'Z' && entry[2] == '=') {
      seenPresent = true;
      seenSlot = slot;
      seenEntry = entry;
      return entry + 3;
    }
  }
  seenSlot = slot;
  seenEntry = slot == 0 ? nullptr : environment[slot - 1];
  return nullptr;
}

int64_t CurrentTime64() { return static_cast<int64_t>(::time(nullptr)); }

std::u16string FormatTime(const std::tm& local, const char16_t* pattern, size_t capacity) {
  if (pattern == nullptr || capacity == 0) return {};
  // wchar_t is UTF-32 here: widen the pattern, format, and narrow to UTF-16.
  std::wstring widePattern;
  for (const char16_t* p = pattern; *p != u'\0'; ++p) widePattern.push_back(static_cast<wchar_t>(*p));
  std::wstring buffer(capacity, L'\0');
  const size_t written = std::wcsftime(buffer.data(), capacity, widePattern.c_str(), &local);
  if (written == 0) return {};
  buffer.resize(written);
  return lp::text::ToUtf16(std::u32string_view(reinterpret_cast<const char32_t*>(buffer.data()), buffer.size()));
}

}  // namespace lp::platform
