// The per-rule state of a computer evaluator: the rule, its filter, its
// actions copied once, and its threshold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "alerts/Commands.h"
#include "evaluators/SharedFilters.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "matching/KeyTable.h"
#include "matching/RowKey.h"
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

class RuleEvaluator {
 public:
  RuleEvaluator() = default;
  RuleEvaluator(const RuleEvaluator&) = delete;
  RuleEvaluator& operator=(const RuleEvaluator&) = delete;
  ~RuleEvaluator() = default;

  // Sets the rule, takes its filter (from `filters`, shared with the other
  // computers of the processor, else one of its own) and copies its actions.
  // Raises what the settings or the filter library raise.
  void Fill(RuleDefinition* definition, SharedFilters* filters = nullptr);

  // Copies the counting, held rows, key and suppression settings of `definition`.
  void FillKeys(RuleDefinition& definition);

  IFilter* filter = nullptr;       // held by heldFilter
  std::shared_ptr<IFilter> heldFilter;
  RuleDefinition* rule = nullptr;  // borrowed from the computer evaluator's RuleList
  // Copied from the rule by Fill, beside the filter: what every rule tried
  // reads, without a look at the rule itself.
  int32_t notMode = 0;
  bool thresholdEnabled = false;
  bool archiveEvent = false;
  bool emailAlert = false;
  bool smsAlert = false;
  bool networkAlert = false;
  bool runCommand = false;
  ThresholdList thresholdTimes;
  int64_t windowStart = 0;
  bool sendAlerts = false;

  // Copied from the rule by Fill.
  int32_t thresholdCounting = RuleDefinition::kThresholdCountsMatched;
  bool keepHeldRows = true;
  int32_t suppressInterval = 0;  // seconds; 0: no suppression
  RowKey thresholdKey;           // empty: the fields above are the threshold
  RowKey suppressKey;

  KeyTable<ThresholdState> thresholdKeys;
  // The key state the row being evaluated counted in; null when unkeyed.
  ThresholdState* rowThreshold = nullptr;
  KeyTable<SuppressionState> suppressionKeys;
  std::u16string keyBuffer;  // reused for every row's key
  // Firings suppressed since the counters were last reported.
  uint32_t suppressedSinceReport = 0;
  // The firings suppressed before the one whose alerts are being built (the
  // %SUPPRESSED% of its templates).
  uint32_t suppressedBeforeFiring = 0;
  std::u16string emailUsers;
  std::u16string emailGroups;
  std::u16string smsUsers;
  std::u16string smsGroups;
  std::u16string networkUsers;
  std::u16string networkGroups;
  std::u16string commandLine;
  CommandLine command;  // commandLine split once, when runCommand is set
  CommandLimits commandLimits{0, 1, 0, 0};
};

}  // namespace lp
