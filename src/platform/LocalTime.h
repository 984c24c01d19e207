// Local-time conversion and formatting with 64-bit calendar times.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace lp::platform {

// Converts a broken-down local time into a 64-bit calendar time, normalising
// the fields as mktime does (tm_isdst as given). Returns -1 when the time
// cannot be represented.
int64_t MakeTime64(std::tm& local);

// Converts a 64-bit calendar time into local broken-down time; false when the
// conversion fails.
bool LocalTime64(int64_t time, std::tm& local);

// The text of the TZ environment variable, or null when it is not set: what
// getenv("TZ") answers, found without scanning the environment when it has
// not changed since the last call on this thread. Valid until the
// environment changes.
const char* CurrentTimeZoneText();

// The current 64-bit calendar time.
int64_t CurrentTime64();

// Formats `local` with the runtime's wide-character strftime and `pattern`
// into a buffer of `capacity` characters; the empty text when the result does
// not fit. Names of days and months follow the process's locale.
std::u16string FormatTime(const std::tm& local, const char16_t* pattern, size_t capacity = 128);

}  // namespace lp::platform
