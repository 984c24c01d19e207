// The compiled filters of one processor, one per filter expression, shared by
// the rule evaluators of all its computers: a filter keeps nothing of a row
// once evaluated, and a processor evaluates on one thread at a time, so one
// compiled filter serves every computer that has the rule. Made again only
// when no rule evaluator holds it any more.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "evaluators/WeakCache.h"

#include "logicprocessor/Filter.h"

namespace lp {

class SharedFilters {
 public:
  // The filter of `definition`, compiled on first need; released when its
  // last holder lets it go. Raises what the filter library raises, and when
  // it makes no filter.
  std::shared_ptr<IFilter> For(IFilterDefinition* definition);

  size_t Size() const { return byExpression.Size(); }

 private:
  WeakCache<std::u16string, IFilter> byExpression;
};

// A filter of its own (compiled for one holder), released with it.
std::shared_ptr<IFilter> MakeFilter(IFilterDefinition* definition);

// The leading test of a rule's filter (CreateLeadingTestFilter) and its key;
// no filter when the expression has none or the library gives none (a
// failure is logged: the rule's filter alone then decides, as it would).
struct LeadingTest {
  std::shared_ptr<IFilter> filter;
  std::u16string key;
};
LeadingTest MakeLeadingTest(IFilterDefinition* definition) noexcept;

}  // namespace lp
