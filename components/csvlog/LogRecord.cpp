/*
 * Builds the bytes of a log record in two stages. BuildRecord lays out the fields behind a blank
 * stamp, which needs no lock; LogFile::Append then takes StampClock's time under the file's mutex
 * and StampRecord puts it in the gap, so the order of stamps matches the order of writes.
 */
#include "LogRecord.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace lp::csvlog {
namespace {

void AppendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendFormattedMessage(std::string& out, std::string_view format) {
  out.push_back('"');
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // "50%% of %d" gives "50% of %d": the second percent sign is skipped and the first copied. A
    // lone one at the end fails the bound check and is copied too.
    if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
    } else if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

void BuildRecord(std::string& out, int32_t level, int32_t severity, std::string_view quotedSource,
                 int64_t threadId, std::string_view format) {
  out.assign(kStampWidth, ' ');
  out.push_back(',');
  AppendNumber(out, level);
  out.push_back(',');
  AppendNumber(out, severity);
  out.push_back(',');
  out.append(quotedSource);
  out.push_back(',');
  AppendNumber(out, threadId);
  out.push_back(',');
  AppendFormattedMessage(out, format);
  out.append("\r\n");
}

std::string_view StampClock::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Rounds down for times before 1970 too, so milli stays in 0..999: -1 gives second -1 and milli
  // 999, where plain division would give 0 and -1.
  const int64_t second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const int milli = static_cast<int>(millis - second * 1000);
  if (second != cachedSecond) {
    const time_t calendar = static_cast<time_t>(second);
    tm local{};
    if (localtime_r(&calendar, &local) == nullptr) local = tm{};
    const int width = std::snprintf(text, sizeof text - 4, "%04d-%02d-%02d %02d:%02d:%02d",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec);
    // At most 43 characters are kept, so the four added below still fit in the 48 bytes.
    secondsWidth = width > 0 ? std::min(static_cast<size_t>(width), sizeof text - 5) : 0;
    cachedSecond = second;
  }
  text[secondsWidth] = '.';
  text[secondsWidth + 1] = static_cast<char>('0' + milli / 100);
  text[secondsWidth + 2] = static_cast<char>('0' + milli / 10 % 10);
  text[secondsWidth + 3] = static_cast<char>('0' + milli % 10);
  return std::string_view(text, secondsWidth + 4);
}

void StampRecord(std::string& record, std::string_view stamp) {
  // A wider stamp lengthens the record instead of overwriting the comma.
  record.replace(0, kStampWidth, stamp);
}

}  // namespace lp::csvlog
