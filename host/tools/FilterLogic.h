// Reasoning about filters without rows: whether any row can pass a filter, and
// whether every row one filter accepts is accepted by another (the later of
// two rules can then never fire). Decided exactly over the shape of the
// filters (logicprocessor/filter/FilterShape.h) for equality, `in` lists,
// startswith / endswith / contains of literals (either case), exists,
// comparisons of numbers, and `and` / `or` / `not` of them. Anything else is
// treated as a test that may go either way, so the answer is then "cannot
// tell" and never a wrong "yes" or "no".
#pragma once

#include "logicprocessor/filter/FilterShape.h"

namespace lp::tools {

enum class Answer { kYes, kNo, kCannotTell };

// Whether some row passes `filter`.
Answer CanPass(const lp::filter::FilterShape& filter);

// Whether every row that passes `later` also passes `earlier`.
Answer Covers(const lp::filter::FilterShape& earlier, const lp::filter::FilterShape& later);

}  // namespace lp::tools
