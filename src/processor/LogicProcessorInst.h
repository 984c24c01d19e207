// One processor: the evaluators of its computers, its templates, its result
// buffer and its monitor data manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "logicprocessor/LogicProcessor.h"
#include "logicprocessor/MonitorData.h"
#include "evaluators/RuleHeads.h"
#include "evaluators/SharedFilters.h"
#include "evaluators/SharedRules.h"
#include "processor/AlertTemplates.h"
#include "processor/ComputerLimits.h"
#include "processor/ProcessorKind.h"
#include "processor/SourceCache.h"

namespace lp {

class ComputerEvaluator;

// Most source texts a processor remembers the resolution of. A flood of
// made-up host names must not grow memory without bound: the memory starts
// again when full (a forgotten text is only resolved once more).
inline constexpr size_t kComputerNameCacheLimit = 16384;

class LogicProcessorInst final : public ILogicProcessor {
 public:
  // Construction: logs, counts the live instance, makes the monitor data manager.
  explicit LogicProcessorInst(const char16_t* processorName);
  // Stores the kind and connects the shared database when there is none.
  void Initialize(int32_t processorKind);

  // ILogicProcessor, in slot order.
  void ProcessEvents(EventRowset* rowset) override;
  const char16_t* GetAlerterString() override;
  void FeedAlertsTemplates(bool html, const char16_t* emailSubject, const char16_t* emailMessage,
                           const char16_t* smsMessage, const char16_t* networkMessage) override;
  void Release() override;
  int32_t GetComputerCount() override;
  const char16_t* GetComputerNameAt(int32_t index) override;
  void SetDisplayValue(const char16_t* name, int32_t index, const char16_t* text) override;
  const char16_t* ExportRuleState(const char16_t* computer) override;
  bool ImportRuleState(const char16_t* computer, const char16_t* state) override;

  // The evaluator of `computerName`, created from the settings on first use;
  // null when it cannot be had (the failure is logged).
  ComputerEvaluator* GetEvaluator(const std::u16string& computerName);

  // The compiled filters the rule evaluators of all computers share; before
  // the evaluators, which let them go.
  SharedFilters filters;
  SharedRules rules;  // likewise what each rule's evaluators have in common
  SharedRuleHeads ruleHeads;  // likewise the rule loop's view of each rule list
  // Fields. evaluatorsByName owns the evaluators; evaluators lists the same
  // ones in creation order.
  std::map<std::u16string, std::unique_ptr<ComputerEvaluator>> evaluatorsByName;
  std::vector<ComputerEvaluator*> evaluators;
  // The same evaluators by name, hashed: the lookup of every row (the map's
  // order is the order of the monitor reports). Changed with the map.
  std::unordered_map<std::u16string, ComputerEvaluator*> evaluatorIndex;
  // The same evaluators in the map's order, for the reports after each
  // batch; made again from the map when nameOrderKnown is false.
  std::vector<ComputerEvaluator*> evaluatorsInNameOrder;
  bool nameOrderKnown = false;
  // No evaluator's last row is earlier than this (INT64_MIN: not known), so
  // none can be idle before it is the idle time old.
  int64_t earliestRowAt = INT64_MIN;
  // After an evaluator came into or left evaluatorsByName.
  void EvaluatorsChanged() {
    nameOrderKnown = false;
    earliestRowAt = INT64_MIN;
  }
  ProcessorKind kind = static_cast<ProcessorKind>(0);  // until Initialize
  std::u16string name;
  AlertTemplates alertTemplates;
  std::u16string resultText;
  std::u16string ruleStateText;  // what ExportRuleState returned last
  IMonitorDataManager* monitorDataManager = nullptr;
  SourceCache computerNameCache;
  // Changes whenever an evaluator leaves (released, replaced, cleaned up).
  uint64_t evaluatorsGeneration = 1;
  // Syslog: the limits of the current batch's settings; batches run so far;
  // rows evaluated as the overflow computer, in all batches.
  ComputerLimits limits;
  uint64_t batchNumber = 0;
  int64_t overflowRows = 0;

 private:
  ~LogicProcessorInst();
  void CleanUp();
};

}  // namespace lp
