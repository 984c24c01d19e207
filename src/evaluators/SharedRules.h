// What a rule evaluator needs of its rule that is the same for every
// computer with the rule: the filter, the recipients and command line
// copied from the actions, the counting, held rows and suppression settings
// and the key fields. One per rule of a processor, shared by the rule
// evaluators of all its computers; the rule evaluator keeps only the state
// of its own computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "alerts/Commands.h"
#include "evaluators/SharedFilters.h"
#include "evaluators/WeakCache.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/RulesSettings.h"
#include "matching/RowKey.h"

namespace lp {

// What every rule tried reads of its rule: the rule evaluator keeps a copy
// beside its filter, so that the row loop needs no look at the shared rule.
struct RuleFlags {
  int32_t notMode = 0;
  bool thresholdEnabled = false;
  bool archiveEvent = false;
  bool emailAlert = false;
  bool smsAlert = false;
  bool networkAlert = false;
  bool runCommand = false;
};

struct SharedRule : RuleFlags {
  std::shared_ptr<IFilter> filter;
  LeadingTest leading;  // of `filter`; none when it has none
  int32_t thresholdCounting = RuleDefinition::kThresholdCountsMatched;
  bool keepHeldRows = true;
  int32_t suppressInterval = 0;  // seconds; 0: no suppression
  // Empty: the rule evaluator's own threshold fields are the threshold.
  // A key remembers the column layout it last read, so it is used by one
  // thread at a time (a processor's).
  RowKey thresholdKey;
  RowKey suppressKey;
  // The bounds of the key tables of each computer.
  size_t thresholdMaxKeys = 1;
  int64_t thresholdIdle = 0;
  size_t suppressMaxKeys = 1;
  // Reused for every row's key, read right after it is built.
  std::u16string keyBuffer;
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

// Reads `definition` (its filter taken from `filters`, else compiled for it
// alone). Raises what the settings or the filter library raise.
std::shared_ptr<SharedRule> MakeSharedRule(RuleDefinition& definition, SharedFilters* filters);

// The shared rules of one processor, by the rule they were read from. A rule
// read stays alive while a rule evaluator holds it, and so does the list the
// evaluator's computer holds the definition through: an entry still held is
// never of another rule at the same address.
class SharedRules {
 public:
  // The shared rule of `definition`, read on first need.
  std::shared_ptr<SharedRule> For(RuleDefinition& definition, SharedFilters* filters);

  size_t Size() const { return byDefinition.Size(); }

 private:
  WeakCache<RuleDefinition*, SharedRule> byDefinition;
};

}  // namespace lp
