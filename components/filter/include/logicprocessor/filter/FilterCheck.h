// Checking a filter expression without making a filter: for the settings, which
// refuse a rule whose filter does not compile and say where and why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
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

// A field an expression names, and where it is first named.
struct FilterField {
  std::u16string name;
  size_t offset;  // UTF-16 index into the expression
};

// The distinct fields `expression` names, in the order of their first use;
// nothing for an expression that does not compile.
LP_COMPONENT_API std::vector<FilterField> FilterFieldNames(std::u16string_view expression);

// Why `expression` passes `row` or not, for people: the test that decided,
// written as in the filter language, and the text of its field ("MESSAGE
// contains \"Failed\" does not hold: MESSAGE is \"Accepted ...\""). UTF-8;
// empty for an expression that does not compile. Raises when the row cannot
// be read.
LP_COMPONENT_API std::string ExplainFilterVerdict(std::u16string_view expression, EventRow* row);

// What an extractor's pattern gives.
struct PatternCheck {
  std::string error;                // UTF-8; empty when the pattern compiles
  std::vector<std::string> groups;  // the names of its named groups, in order
};

// Compiles an extractor's pattern (UTF-8, RE2 syntax) as CreateFieldExtractor does.
LP_COMPONENT_API PatternCheck CheckExtractorPattern(std::string_view pattern);

}  // namespace lp::filter
