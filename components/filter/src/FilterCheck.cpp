/*
 * Answers each expression, whatever it holds, with one fixed error at offset 0.
 */
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

std::optional<FilterError> CheckFilterExpression(std::u16string_view expression) {
  (void)expression;
  return FilterError{0, "the filter language is not built yet"};
}

}  // namespace lp::filter
