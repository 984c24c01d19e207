// The per-rule state of a computer evaluator: the rule, what it shares with
// the other computers of the processor, and its own threshold and keys.
#pragma once

#include <cstdint>
#include <memory>

#include "evaluators/SharedFilters.h"
#include "evaluators/SharedRules.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "matching/KeyTable.h"
#include "matching/ThresholdList.h"

namespace lp {

// The threshold of one key of a keyed threshold (as the fields of the same
// names below are the threshold of a rule without key fields).
struct ThresholdState {
  ThresholdList thresholdTimes;
  int64_t windowStart = 0;
  bool sendAlerts = false;
};

// The suppression window of one key.
struct SuppressionState {
  int64_t firedAt = 0;      // row time of the firing that opened the window
  uint32_t suppressed = 0;  // firings suppressed since then
  bool open = false;        // false: the key never fired
};

// The rule's flags (RuleFlags) are copied from the shared rule by Fill,
// beside the filter.
class RuleEvaluator : public RuleFlags {
 public:
  RuleEvaluator() = default;
  RuleEvaluator(const RuleEvaluator&) = delete;
  RuleEvaluator& operator=(const RuleEvaluator&) = delete;
  ~RuleEvaluator() = default;

  // Sets the rule and takes what is the same for every computer with it
  // (from `rules`, shared with the other computers of the processor, else
  // read for this evaluator alone; the filter from `filters` likewise).
  // Raises what the settings or the filter library raise.
  void Fill(RuleDefinition* definition, SharedFilters* filters = nullptr, SharedRules* rules = nullptr);

  IFilter* filter = nullptr;       // held by shared
  RuleDefinition* rule = nullptr;  // borrowed from the computer evaluator's RuleList
  // The rule's settings, actions and key fields; null until filled.
  std::shared_ptr<SharedRule> shared;
  bool sendAlerts = false;
  ThresholdList thresholdTimes;
  int64_t windowStart = 0;

  // The keys of this computer (empty unless the rule has key fields or a
  // suppression window).
  KeyTable<ThresholdState> thresholdKeys;
  // The key state the row being evaluated counted in; null when unkeyed.
  ThresholdState* rowThreshold = nullptr;
  KeyTable<SuppressionState> suppressionKeys;
  // Firings suppressed since the counters were last reported.
  uint32_t suppressedSinceReport = 0;
  // The firings suppressed before the one whose alerts are being built (the
  // %SUPPRESSED% of its templates).
  uint32_t suppressedBeforeFiring = 0;
};

}  // namespace lp
