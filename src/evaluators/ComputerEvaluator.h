// Everything one processor needs to judge the events of one computer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/AlertQueue.h"
#include "evaluators/BatchCounters.h"
#include "evaluators/RuleEvaluator.h"
#include "evaluators/RuleHeads.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "processor/AlertTemplates.h"
#include "processor/ProcessorKind.h"

namespace lp {

class LogicProcessorInst;

class ComputerEvaluator {
 public:
  // Stores the five values; arrays, strings, flags and counters start empty or zero.
  ComputerEvaluator(std::u16string_view name, RuleList* rules, AlertTemplates* templates,
                    ProcessorKind kind, IMonitorDataManager* monitor);
  ComputerEvaluator(const ComputerEvaluator&) = delete;
  ComputerEvaluator& operator=(const ComputerEvaluator&) = delete;
  // Destroys the rule evaluators, then releases the rule list.
  ~ComputerEvaluator();

  RuleList* ruleList = nullptr;  // owned: released at destruction
  std::vector<std::unique_ptr<RuleEvaluator>> ruleEvaluators;
  // What the row loop reads of each rule until one takes the row (HeadsOf).
  std::shared_ptr<const RuleHeads> heads;
  std::vector<PendingCommand> pendingCommands;
  // What became of the launches of this computer's rules since the last report.
  std::shared_ptr<CommandTally> commandTally = std::make_shared<CommandTally>();
  AlertQueue alerts;  // built from the processor's templates
  std::u16string computerName;
  BatchCounters counters;
  bool archiveAll = false;
  IMonitorDataManager* monitorDataManager = nullptr;  // borrowed from the processor
  ProcessorKind processorKind = kSyslogProcessor;
  bool notAccepted = false;
  bool disabled = false;
  std::u16string notString;
  std::vector<std::u16string> dayStrings;
  // The processor's batch and the time (seconds since 1970) of the last row
  // handed to this evaluator, for the release of idle evaluators.
  uint64_t lastBatch = 0;
  int64_t lastRowAt = 0;
  // Rows were evaluated (or rule state restored) since the rules' counters
  // were last reported: only then can a rule have suppressed or dropped one.
  bool ruleCountersToSend = false;
  // The rules that can count a suppression or a dropped key (those with a
  // suppression window or key fields), as creation found them; until it
  // has, every rule is looked at.
  std::vector<RuleEvaluator*> countingRules;
  bool countingRulesKnown = false;
  // Run on each row before its rules, in order; owned: released at destruction.
  std::vector<IFieldExtractor*> extractors;
};

// Makes the evaluator of `computerName` from the rules settings and registers
// it in `processor`. Logs and registers nothing when a step fails; releases
// what it made so far.
void CreateComputerEvaluator(LogicProcessorInst& processor, const std::u16string& computerName);

// Reports the counters of every evaluator of `processor` and resets them,
// then ends the batch's reports (ReportsDone).
void SendMonitorMessages(LogicProcessorInst& processor);
// For the processor's end: refuses the launches its rules fired that still
// wait, then reports the counters of the evaluators whose commands were
// counted since their last report.
void SendCommandCountsLeft(LogicProcessorInst& processor);
// Reports the counters of one evaluator and resets them; the report's time
// is now, or `timestamp`.
void SendComputerMonitorMessages(ComputerEvaluator& evaluator);
void SendComputerMonitorMessages(ComputerEvaluator& evaluator, const EventTimestamp& timestamp);

}  // namespace lp
