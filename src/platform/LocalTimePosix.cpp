#include <unistd.h>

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
