// The weekly schedule of a computer (its NOT string): per day of the week, the
// hours that are set.
//
// A NOT string is a sequence of day strings, Monday's first, each followed by
// ",". A day string is a number in the digits "0123456789abcdef", most
// significant digit first, whose bit b stands for the local hour b (hour
// number b + 1): "ffffff" sets every hour, "00ff00" 08:00 to 15:59, "800000"
// only 23:00 to 23:59.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lp {

// Stores `text` in `notString` and appends its day strings to `dayStrings`
// (which the caller hands over empty). A text after the last "," counts as
// one more day string. With fewer than seven day strings every day becomes
// "0" (no hour set); with seven or more they are kept as read.
void SetNotString(std::u16string& notString, std::vector<std::u16string>& dayStrings,
                  std::u16string_view text);

// The mask of a day string, in 32-bit arithmetic: each character adds its
// position in "0123456789abcdef", or -1 for any other character (upper-case
// letters included), and every character but the last shifts the value left
// by four bits, so digits beyond the eighth from the end are lost. The empty
// string gives 0.
int32_t ParseDayMask(std::u16string_view dayString);

// Whether the hour `hourNumber` (1 to 24; the bit number hourNumber - 1 is
// taken modulo 32) is set in the day string of `dayNumber` (0 Monday to
// 6 Sunday). Raises std::invalid_argument when `dayNumber` is below 0 or not
// below the size of `dayStrings`.
bool NotStringMatch(const std::vector<std::u16string>& dayStrings, int32_t dayNumber,
                    int32_t hourNumber);

}  // namespace lp
