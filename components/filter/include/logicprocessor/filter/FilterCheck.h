// Checking a filter expression without making a filter: for the settings, which
// refuse a rule whose filter does not compile and say where and why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "logicprocessor/Export.h"

namespace lp::filter {

// The first error of an expression.
struct FilterError {
  size_t offset;        // UTF-16 index into the expression where the error stands
  std::string message;  // UTF-8; says what was expected there
};

// Compiles `expression`; nothing when it compiles, else the first error.
// Never raises for a bad expression (only std::bad_alloc can escape).
LP_COMPONENT_API std::optional<FilterError> CheckFilterExpression(std::u16string_view expression);

}  // namespace lp::filter
