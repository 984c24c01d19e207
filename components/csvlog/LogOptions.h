// The option-name list that OpenLog takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lp::csvlog {

enum class LogOption { kSource, kLocking, kCsvLogPath, kOutputType, kCsvLimit };

// Parses the option-name list of OpenLog. Grammar (spaces and tabs may stand
// around every token):
//   list = { item } ;
//   item = "%" name ";" | ";" ;          the last ";" of the list may be left out
//   name = "Source" | "Locking" | "CSV Log Path" | "Output Type" | "CSV Limit" ;
// Names compare without regard to ASCII case. Returns the options in the
// list's order, or nothing when the list does not follow the grammar, names
// an unknown option, or names one twice: the caller cannot then know the
// type of the values that follow, so it must read none.
std::optional<std::vector<LogOption>> ParseOptionList(std::u16string_view list);

}  // namespace lp::csvlog
