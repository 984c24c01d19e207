// Everything one processor needs to judge the events of one computer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "evaluators/AlertRecord.h"
#include "evaluators/RuleEvaluator.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "processor/AlertTemplates.h"

namespace lp {

class LogicProcessorInst;

class ComputerEvaluator {
 public:
  // Stores the five values; arrays, strings, flags and counters start empty or zero.
  ComputerEvaluator(std::u16string_view name, RuleList* rules, AlertTemplates* templates,
                    int32_t kind, IMonitorDataManager* monitor);
  ComputerEvaluator(const ComputerEvaluator&) = delete;
  ComputerEvaluator& operator=(const ComputerEvaluator&) = delete;
  // Destroys the rule evaluators, then releases the rule list.
  ~ComputerEvaluator();

  std::u16string GetComputerName() const { return computerName; }

  // The XML of every alert queued since the last call, in queue order; the
  // collected records leave the queue. Valid until the next call or destruction.
  const char16_t* GetAlertsString();

  RuleList* ruleList = nullptr;  // owned: released at destruction
  std::vector<std::unique_ptr<RuleEvaluator>> ruleEvaluators;
  std::vector<std::u16string> pendingCommands;
  std::vector<AlertRecord> pendingAlerts;
  AlertTemplates* alertTemplates = nullptr;  // borrowed from the processor
  std::u16string alertText;
  std::u16string computerName;
  int32_t rowsReceived = 0;
  int32_t rowsArchived = 0;
  int32_t rowsDiscarded = 0;
  int32_t archivedLevel4 = 0;
  int32_t archivedLevel3 = 0;
  int32_t archivedLevel2 = 0;
  int32_t archivedLevel1 = 0;
  int32_t archivedOtherLevel = 0;
  int32_t archivedLevel5 = 0;
  bool archiveAll = false;
  IMonitorDataManager* monitorDataManager = nullptr;  // borrowed from the processor
  int32_t processorKind = 0;
  bool notAccepted = false;
  bool disabled = false;
  std::u16string notString;
  std::vector<std::u16string> dayStrings;
};

// Makes the evaluator of `computerName` from the rules settings and registers
// it in `processor`. Logs and registers nothing when a step fails; releases
// what it made so far.
void CreateComputerEvaluator(LogicProcessorInst& processor, const std::u16string& computerName);

// Reports the counters of every evaluator of `processor` and resets them.
void SendMonitorMessages(LogicProcessorInst& processor);
// Reports the counters of one evaluator and resets them.
void SendComputerMonitorMessages(ComputerEvaluator& evaluator);

}  // namespace lp
