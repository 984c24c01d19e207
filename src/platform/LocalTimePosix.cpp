#include <cwchar>
#include <string>

#include "logicprocessor/common/Utf.h"
#include "platform/LocalTime.h"

namespace lp::platform {

static_assert(sizeof(time_t) == 8, "64-bit time_t required");

int64_t MakeTime64(std::tm& local) {
  return static_cast<int64_t>(mktime(&local));
}

bool LocalTime64(int64_t time, std::tm& local) {
  const time_t t = static_cast<time_t>(time);
  return localtime_r(&t, &local) != nullptr;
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
