// Helpers of the host tests: a fixed time zone and a fixed "now".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logicprocessor/Types.h"
#include "parse/Time.h"

namespace lp::host::testing {

// Sets TZ for the life of the object (POSIX rules, no time zone database needed).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous) {
      setenv("TZ", previous->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous;
};

inline constexpr const char* kParisTz = "CET-1CEST,M3.5.0,M10.5.0/3";

inline EventTimestamp Stamp(int year, int month, int day, int hour, int minute, int second,
                            uint32_t fraction = 0) {
  EventTimestamp s{};
  s.year = static_cast<int16_t>(year);
  s.month = static_cast<uint16_t>(month);
  s.day = static_cast<uint16_t>(day);
  s.hour = static_cast<uint16_t>(hour);
  s.minute = static_cast<uint16_t>(minute);
  s.second = static_cast<uint16_t>(second);
  s.fraction = fraction;
  return s;
}

// Seconds since the epoch of a UTC date and time.
inline int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  return CivilSeconds(Stamp(year, month, day, hour, minute, second));
}

inline std::string Format(const EventTimestamp& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", s.year, s.month, s.day,
                s.hour, s.minute, s.second, s.fraction);
  return text;
}

}  // namespace lp::host::testing
