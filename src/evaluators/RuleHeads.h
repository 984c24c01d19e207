// What a row's rule loop reads of each rule before the rule's filter passes
// the row: the filter and the schedule and threshold settings, the same for
// every computer with the same rules. One array per rule list of a
// processor, shared by its computers, so that a row touches the state of
// its own computer's rules only for a rule that takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "evaluators/WeakCache.h"

#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"

namespace lp {

class ComputerEvaluator;

struct RuleHead {
  IFilter* filter = nullptr;
  // The filter's leading test, judged once per row for all the rules whose
  // filters open with it: its slot among the heads' leading tests (-1: none).
  IFilter* leading = nullptr;
  int32_t leadingSlot = -1;
  int32_t notMode = 0;
  bool thresholdEnabled = false;
  bool countsEveryRow = false;  // the threshold counts rows the filter does not take too
};

struct RuleHeads {
  // At most this many distinct leading tests have a slot; the rules of any
  // further ones are judged by their filters alone.
  static constexpr int32_t kLeadingSlots = 64;
  std::vector<RuleHead> rules;                   // in the order of the rule evaluators
  int32_t leadingSlots = 0;                      // slots in use
  // What they were made from. The filters and rules are those the rule
  // evaluators of every computer sharing the heads hold.
  std::vector<RuleDefinition*> definitions;
};

// The rule heads of one processor, by the rules they were made from.
class SharedRuleHeads {
 public:
  // The heads of `evaluator`'s rule evaluators, shared with the other
  // computers whose rule evaluators were made from the same rules.
  std::shared_ptr<const RuleHeads> For(const ComputerEvaluator& evaluator);

 private:
  struct Hash {
    size_t operator()(const std::vector<RuleDefinition*>& rules) const noexcept;
  };
  WeakCache<std::vector<RuleDefinition*>, const RuleHeads, Hash> byRules;
};

// The heads of `evaluator`: those it was given when they still match its
// rule evaluators, else made for it alone (evaluators not made by creation).
const RuleHeads& HeadsOf(ComputerEvaluator& evaluator);

}  // namespace lp
