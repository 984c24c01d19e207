/*
 * Converts weekly schedules between text and bit masks. An hour mask has bit h set for the hour
 * that starts at h:00, and a day mask has bit 0 for Monday. ParseDays and ParseHours read lists
 * such as "mon-fri" and "08-18", splitting at commas and joining the parts with OR.
 * FormatNotString and ParseNotString write and read the compact form, one hexadecimal hour mask
 * per day. The parsers return nullopt and put the message in `error` when the text is wrong; no
 * state is kept between calls.
 */
#include "logicprocessor/settings/Schedule.h"

#include <charconv>

#include "logicprocessor/common/Ascii.h"

namespace lp::settings {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The position in the array is the day number, Monday 0, so this and kLongDays must keep the same
// order.
constexpr std::array<std::string_view, 7> kShortDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"monday", "tuesday", "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};

std::optional<int> DayNumber(std::string_view text) {
  std::string lower = lp::text::AsciiLower(Trim(text));
  for (int d = 0; d < 7; ++d) {
    if (lower == kShortDays[d] || lower == kLongDays[d]) return d;
  }
  return std::nullopt;
}

// An hour of the clock: "8", "08", "08:00"; 0 to 24.
std::optional<int> HourNumber(std::string_view text, std::string& error) {
  text = Trim(text);
  std::string_view digits = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    digits = text.substr(0, colon);
    // Only the exact minutes "00" pass: "08:30" and "08:" are both refused.
    if (text.substr(colon + 1) != "00") {
      error = "'" + std::string(text) + "': a schedule is made of whole hours (write HH or HH:00)";
      return std::nullopt;
    }
  }
  int hour = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hour);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "8x".
  // It also accepts a minus sign, which is why "-5" needs the test for a negative hour. 24 passes
  // here because it can end a range.
  if (digits.empty() || digits.size() > 2 || ec != std::errc() || end != digits.data() + digits.size() ||
      hour < 0 || hour > 24) {
    error = "'" + std::string(text) + "' is not an hour: expected 00 to 24";
    return std::nullopt;
  }
  return hour;
}

// One range of hours: "08-18" or a single hour "9".
std::optional<uint32_t> HourRange(std::string_view text, std::string& error) {
  text = Trim(text);
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto hour = HourNumber(text, error);
    if (!hour) return std::nullopt;
    // A lone 24 would set bit 24, outside the bits 0 to 23 that stand for hours.
    if (*hour == 24) {
      error = "'24' is the end of the day, not an hour of it: expected 00 to 23";
      return std::nullopt;
    }
    return 1u << *hour;
  }
  auto from = HourNumber(text.substr(0, dash), error);
  if (!from) return std::nullopt;
  auto to = HourNumber(text.substr(dash + 1), error);
  if (!to) return std::nullopt;
  // Equal hours are refused too: "08-08" would otherwise give an empty mask.
  if (*from >= *to) {
    error = "'" + std::string(text) +
            "': the end must come after the start on the same day (for a range over midnight write "
            "two, such as 22-24 and 00-06 on the next day)";
    return std::nullopt;
  }
  uint32_t mask = 0;
  // The end hour is left out: "08-10" sets bits 8 and 9, which is 0x300, and "22-24" sets bits 22
  // and 23.
  for (int hour = *from; hour < *to; ++hour) mask |= 1u << hour;
  return mask;
}

}  // namespace

// Each day is written without leading zeros and followed by a comma, the last one too, as
// ParseNotString requires. A mask of 0x300 becomes "300,".
std::u16string FormatNotString(const WeekMasks& masks) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  for (uint32_t mask : masks) {
    std::u16string day;
    // The body runs once even for a zero mask, so an empty day is written as "0". Digits come out
    // lowest first and are therefore inserted at the front.
    do {
      day.insert(day.begin(), kDigits[mask & 0xf]);
      mask >>= 4;
    } while (mask != 0);
    out += day;
    out += u',';
  }
  return out;
}

std::optional<WeekMasks> ParseNotString(std::string_view text, std::string& error) {
  WeekMasks masks{};
  size_t day = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
      error = "the day string '" + std::string(rest) + "' is not followed by ','";
      return std::nullopt;
    }
    // Nothing between two commas is accepted as a mask of 0, because the digit loop then does not
    // run.
    std::string_view digits = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
    // Tested before the store below, so `day` is at most 6 when it is used as an index.
    if (day == 7) {
      error = "more than seven day strings; expected one per day, Monday first, each followed by ','";
      return std::nullopt;
    }
    // Six digits are 24 bits, one for each hour, and also keep the shifts within 32 bits.
    if (digits.size() > 6) {
      error = "the day string '" + std::string(digits) + "' has more than six digits";
      return std::nullopt;
    }
    uint32_t mask = 0;
    for (char c : digits) {
      int value = -1;
      if (c >= '0' && c <= '9') value = c - '0';
      if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
      if (value < 0) {
        error = "the day string '" + std::string(digits) + "' holds '" + std::string(1, c) +
                "'; expected hexadecimal digits 0-9 and a-f";
        return std::nullopt;
      }
      // Each digit moves the earlier ones up four bits: "300" goes through 3 and 0x30 to 0x300.
      mask = mask << 4 | static_cast<uint32_t>(value);
    }
    masks[day++] = mask;
  }
  if (day != 7) {
    error = "found " + std::to_string(day) +
            " day strings; expected seven, Monday first, each followed by ','";
    return std::nullopt;
  }
  return masks;
}

std::optional<uint8_t> ParseDays(std::string_view text, std::string& error) {
  uint8_t days = 0;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma the whole rest is the part. After a trailing comma the part is empty, names
    // no day and is refused.
    std::string_view part = Trim(rest.substr(0, comma));
    auto dash = part.find('-');
    auto first = DayNumber(part.substr(0, dash));
    // A single day is treated as a range that starts and ends on it.
    auto last = dash == std::string_view::npos ? first : DayNumber(part.substr(dash + 1));
    if (!first || !last) {
      error = "'" + std::string(part) +
              "' does not name days: expected mon, tue, wed, thu, fri, sat or sun, a range such as "
              "mon-fri, or several separated by ','";
      return std::nullopt;
    }
    // Wraps from Sunday to Monday: "sat-mon" visits 5, 6 and 0 and gives 0x61. The test comes
    // after the bit is set, so the last day is included and "mon-mon" stops after one day.
    for (int d = *first;; d = (d + 1) % 7) {
      days |= static_cast<uint8_t>(1u << d);
      if (d == *last) break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return days;
}

std::optional<uint32_t> ParseHours(std::string_view text, std::string& error) {
  std::string lower = lp::text::AsciiLower(Trim(text));
  // An engaged optional holding 0 means no hours, which callers must tell apart from nullopt, a
  // failure.
  if (lower == "none") return 0u;
  if (lower == "all") return kAllHours;
  uint32_t mask = 0;
  std::string_view rest = text;
  while (true) {
    // Each part as a list item would be read: "all, 07" is all, "none, 07" is 07.
    auto comma = rest.find(',');
    const std::string part = lp::text::AsciiLower(Trim(rest.substr(0, comma)));
    auto range = part == "all" ? std::optional<uint32_t>(kAllHours)
                 : part == "none" ? std::optional<uint32_t>(0u)
                                  : HourRange(rest.substr(0, comma), error);
    if (!range) return std::nullopt;
    // Overlapping ranges merge: "08-10,09-11" gives bits 8, 9 and 10, which is 0x700.
    mask |= *range;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

}  // namespace lp::settings
