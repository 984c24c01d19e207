#include "evaluators/RuleEvaluator.h"

#include <stdexcept>

namespace lp {
namespace {

// Half the positive range of int64_t, so adding a time in seconds to it does not overflow.
constexpr int64_t kNeverIdle = int64_t{1} << 62;

}  // namespace

void RuleEvaluator::Fill(RuleDefinition* definition, SharedFilters* filters, SharedRules* rules) {
  if (definition == nullptr) throw std::invalid_argument("no rule to fill the rule evaluator from");
  rule = definition;
  shared = rules != nullptr ? rules->For(*definition, filters) : MakeSharedRule(*definition, filters);
  filter = shared->filter.get();
  static_cast<RuleFlags&>(*this) = *shared;
  if (!shared->thresholdKey.Empty()) thresholdKeys.Configure(shared->thresholdMaxKeys, shared->thresholdIdle);
  if (shared->suppressInterval > 0) {
    // A suppression key is kept past its window, so that the next alert of
    // the key can say how many firings were suppressed; only the bound ends it.
    suppressionKeys.Configure(shared->suppressMaxKeys, kNeverIdle);
  }
}

}  // namespace lp
