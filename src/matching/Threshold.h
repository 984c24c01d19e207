// The filter and threshold step of row evaluation for one rule.
#pragma once

#include <cstdint>

#include "evaluators/RuleEvaluator.h"
#include "log/Log.h"
#include "logicprocessor/EventRowset.h"

namespace lp {

// The filter's verdict on `row`: true when the rule evaluator's filter answers
// more than 0. A failure of the filter is raised to the caller.
//
// When the rule has a threshold, the row's DATE and TIME are recorded in
// `thresholdTimes` (of the row's key, for a keyed threshold) when the filter
// accepts the row, or whatever the verdict when the rule counts every row
// that reaches it: entries more than the interval before the row are dropped
// from the front, and once the count is reached `sendAlerts` is set and the
// list emptied. A failure in the threshold step is logged and leaves the
// state as far as it got; the verdict is returned all the same.
bool EvaluateRule(EventRow& row, RuleEvaluator& ruleEvaluator);
// The threshold step of EvaluateRule for a rule with a threshold, after the
// filter's `verdict`: with the row's time `known`, or read from the row when
// null.
bool ThresholdStep(EventRow& row, RuleEvaluator& ruleEvaluator, bool verdict, const int64_t* known);

// The same with the row's time already known (RowTime), so the threshold
// step reads nothing from the row. Inline: the row loop calls it for every
// rule tried, and most rules have no threshold.
inline bool EvaluateRule(EventRow& row, RuleEvaluator& ruleEvaluator, int64_t rowTime) {
  const bool verdict = ruleEvaluator.filter->Evaluate(&row) > 0;
  ruleEvaluator.rowThreshold = nullptr;
  LogMessage(kLogInformation, u"Checking if threshold enabled.");
  if (!ruleEvaluator.thresholdEnabled) return verdict;
  return ThresholdStep(row, ruleEvaluator, verdict, &rowTime);
}

// Reads and clears the `sendAlerts` of the row just given to EvaluateRule
// (its key's, for a keyed threshold).
bool TakeSendAlerts(RuleEvaluator& ruleEvaluator);

}  // namespace lp
