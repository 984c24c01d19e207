#include "matching/WeeklySchedule.h"

#include <stdexcept>

#include "log/Log.h"

namespace lp {

void SetNotString(std::u16string& notString, std::vector<std::u16string>& dayStrings,
                  std::u16string_view text) {
  notString.assign(text);
  LogMessage(kLogInformation, u"Setting NOT string");
  std::u16string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(u',');
    if (comma == std::u16string_view::npos) {
      dayStrings.emplace_back(rest);  // a last day string without its ","
      break;
    }
    dayStrings.emplace_back(rest.substr(0, comma));
    // A closing comma leaves nothing to read, so it adds no empty day string.
    rest.remove_prefix(comma + 1);
  }
  if (dayStrings.size() < 7) {
    LogMessage(kLogInformation, u"Adding default days");
    dayStrings.assign(7, std::u16string(u"0"));
  }
}

namespace {

// The value of a lower-case hexadecimal digit; UINT32_MAX for anything else.
uint32_t DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return static_cast<uint32_t>(c - u'0');
  if (c >= u'a' && c <= u'f') return static_cast<uint32_t>(c - u'a' + 10);
  return UINT32_MAX;
}

}  // namespace

int32_t ParseDayMask(std::u16string_view dayString) {
  uint32_t value = 0;
  for (size_t i = 0; i < dayString.size(); ++i) {
    value += DigitValue(dayString[i]);
    if (i + 1 < dayString.size()) value <<= 4;
  }
  return static_cast<int32_t>(value);
}

bool NotStringMatch(const std::vector<std::u16string>& dayStrings, int32_t dayNumber,
                    int32_t hourNumber) {
  if (dayNumber < 0 || static_cast<size_t>(dayNumber) >= dayStrings.size()) {
    throw std::invalid_argument("day number outside the weekly schedule");
  }
  const uint32_t mask = static_cast<uint32_t>(ParseDayMask(dayStrings[static_cast<size_t>(dayNumber)]));
  // Hour number 9 gives bit 8, which is set in "00ff00". Masking with 31 keeps the shift below the
  // width of the type: hour number 0 gives bit 31.
  const uint32_t bit = (static_cast<uint32_t>(hourNumber) - 1u) & 31u;
  return ((mask >> bit) & 1u) != 0;
}

}  // namespace lp
