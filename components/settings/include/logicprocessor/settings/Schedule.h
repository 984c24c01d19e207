// The weekly schedule of a computer, from the forms a configuration writes to
// the NOT string that the core reads (and that explain decodes again): one
// day string per day, Monday first, each followed by ","; a day string is a
// number in lower-case hexadecimal whose bit b stands for the local hour b
// (00:00 to 00:59 is bit 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logicprocessor/Export.h"

namespace lp::settings {

// The hours of each day, Monday first; bit b of a mask is the hour b.
using WeekMasks = std::array<uint32_t, 7>;

inline constexpr uint32_t kAllHours = 0xffffffu;

// The NOT string of `masks`: each mask in lower-case hexadecimal without
// leading zeros ("0" for a day with no hour), each followed by ",".
LP_COMPONENT_API std::u16string FormatNotString(const WeekMasks& masks);

// A NOT string as written in a configuration: seven day strings of at most six
// hexadecimal digits (either case), each followed by ",". Nothing, and `error`
// set, when it is not one.
LP_COMPONENT_API std::optional<WeekMasks> ParseNotString(std::string_view text, std::string& error);

// Days as a readable schedule names them: "mon", "mon-fri", "sat,sun",
// "fri-mon" (wrapping over the weekend), full day names, any case. Bit d of
// the answer is day d, Monday 0. Nothing, and `error` set, otherwise.
LP_COMPONENT_API std::optional<uint8_t> ParseDays(std::string_view text, std::string& error);

// Hours as a readable schedule names them: "08-18" (08:00 up to 18:00, so
// hours 8 to 17), "08:00-18:00", "9" (the one hour 09:00 to 09:59), several
// separated by ",", "none" or "all". Nothing, and `error` set, otherwise.
LP_COMPONENT_API std::optional<uint32_t> ParseHours(std::string_view text, std::string& error);

}  // namespace lp::settings
