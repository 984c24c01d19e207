// A logging library with only the three operations every logging library
// has (no IsLogEntryKept), built under the name of the product's, so that a
// program can load the core with it. Prints what it is handed, one line each.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "logicprocessor/Export.h"

namespace {

void Print(const char16_t* text) {
  for (; text != nullptr && *text != 0; ++text) std::putchar(*text < 0x80 ? static_cast<char>(*text) : '?');
}

}  // namespace

extern "C" {

LP_COMPONENT_API int32_t OpenLog(int32_t* handle, const char16_t* /*options*/, ...) {
  *handle = 7;
  std::puts("OpenLog");
  return 1;
}

LP_COMPONENT_API void SetLogLevel(int32_t handle, int32_t level) {
  std::printf("SetLogLevel %d %d\n", handle, level);
}

LP_COMPONENT_API void WriteLogEntry(int32_t handle, int32_t level, int32_t severity, int32_t /*category*/,
                                    int32_t /*eventId*/, const char16_t* format, ...) {
  std::printf("WriteLogEntry %d %d %d ", handle, level, severity);
  Print(format);
  std::putchar('\n');
  std::fflush(stdout);
}

}  // extern "C"
