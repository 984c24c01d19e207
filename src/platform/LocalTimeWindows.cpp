// The C runtime's 64-bit time functions. wchar_t is UTF-16 on Windows, so the
// texts pass to and from wcsftime by a cast.
#include <time.h>
#include <wchar.h>

#include <cstdlib>
#include <string>

#include "platform/LocalTime.h"

namespace lp::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

int64_t MakeTime64(std::tm& local) { return static_cast<int64_t>(_mktime64(&local)); }

bool LocalTime64(int64_t time, std::tm& local) {
  const __time64_t t = static_cast<__time64_t>(time);
  return _localtime64_s(&local, &t) == 0;
}

const char* CurrentTimeZoneText() { return std::getenv("TZ"); }

int64_t CurrentTime64() { return static_cast<int64_t>(_time64(nullptr)); }

std::u16string FormatTime(const std::tm& local, const char16_t* pattern, size_t capacity) {
  if (pattern == nullptr || capacity == 0) return {};
  std::u16string buffer(capacity, u'\0');
  const size_t written = wcsftime(reinterpret_cast<wchar_t*>(buffer.data()), capacity,
                                  reinterpret_cast<const wchar_t*>(pattern), &local);
  // The runtime may fill the whole buffer and leave no room for the
  // terminating zero; that text did not fit either.
  if (written == 0 || written >= capacity) return {};
  buffer.resize(written);
  return buffer;
}

}  // namespace lp::platform
