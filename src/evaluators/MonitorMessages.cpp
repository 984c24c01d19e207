// The counters of each computer, reported to the monitor data manager after
// every batch and then reset.
#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "alerts/CommandGate.h"
#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "platform/LocalTime.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

constexpr uint16_t kUnknownTimeField = 0xFFFF;
// Version 2: reserved1 to reserved3 carry the command counts.
constexpr int32_t kMonitorVersion = 2;

// The local time of the report. A field whose conversion fails takes its
// default: 0 for the date fields, all bits set for the time fields.
EventTimestamp ReportTimestamp() {
  EventTimestamp timestamp{0, 0, 0, kUnknownTimeField, kUnknownTimeField, kUnknownTimeField, 0};
  std::tm local{};
  if (platform::LocalTime64(platform::CurrentTime64(), local)) {
    timestamp.year = static_cast<int16_t>(local.tm_year + 1900);
    timestamp.month = static_cast<uint16_t>(local.tm_mon + 1);
    timestamp.day = static_cast<uint16_t>(local.tm_mday);
    timestamp.hour = static_cast<uint16_t>(local.tm_hour);
    timestamp.minute = static_cast<uint16_t>(local.tm_min);
    timestamp.second = static_cast<uint16_t>(local.tm_sec);
  }
  return timestamp;
}

// A command count, reset; a count that reads 0 is left as it is (most are).
template <class Count>
int32_t TakeCount(Count& count) {
  return count.load(std::memory_order_relaxed) == 0 ? 0 : BatchCounters::Reported(count.exchange(0));
}

// The counters of each rule that suppressed firings or dropped keys since
// the last report; they are taken (reset) as they are read.
void SendRuleCounters(ComputerEvaluator& e) {
  if (!e.ruleCountersToSend) return;
  const char16_t* kind = e.processorKind == kSyslogProcessor ? u"Syslog" : u"W3C";
  const auto send = [&](RuleEvaluator* rule) {
    const uint32_t suppressed = std::exchange(rule->suppressedSinceReport, 0);
    const uint32_t dropped = rule->thresholdKeys.TakeDropped() + rule->suppressionKeys.TakeDropped();
    if (suppressed == 0 && dropped == 0) return;
    e.monitorDataManager->SendRuleCounters(kind, e.computerName.c_str(), rule->rule->GetName(),
                                           static_cast<int32_t>(std::min<uint32_t>(suppressed, INT32_MAX)),
                                           static_cast<int32_t>(std::min<uint32_t>(dropped, INT32_MAX)));
  };
  if (e.countingRulesKnown) {
    for (RuleEvaluator* rule : e.countingRules) send(rule);
  } else {
    for (std::unique_ptr<RuleEvaluator>& rule : e.ruleEvaluators) send(rule.get());
  }
  e.ruleCountersToSend = false;
}

// The evaluators of `processor` in the order of its map (by name).
const std::vector<ComputerEvaluator*>& InNameOrder(LogicProcessorInst& processor) {
  if (!processor.nameOrderKnown) {
    processor.evaluatorsInNameOrder.clear();
    processor.evaluatorsInNameOrder.reserve(processor.evaluatorsByName.size());
    for (auto& [computerName, evaluator] : processor.evaluatorsByName) {
      if (evaluator != nullptr) processor.evaluatorsInNameOrder.push_back(evaluator.get());
    }
    processor.nameOrderKnown = true;
  }
  return processor.evaluatorsInNameOrder;
}

// Asks for what the report of `e` reads, ahead: with thousands of computers
// each evaluator's counters, tally and name are out of the caches by the
// time the batch ends. `far`: the evaluator's own lines; else what they
// point to as well.
void Prefetch(const ComputerEvaluator& e, bool far) {
  __builtin_prefetch(&e.commandTally);
  __builtin_prefetch(&e.computerName);
  __builtin_prefetch(&e.counters);
  if (far) return;
  __builtin_prefetch(e.commandTally.get());
  __builtin_prefetch(e.computerName.data());
}

}  // namespace

void SendComputerMonitorMessages(ComputerEvaluator& e) {
  SendComputerMonitorMessages(e, ReportTimestamp());
}

void SendComputerMonitorMessages(ComputerEvaluator& e, const EventTimestamp& timestamp) {
  try {
    LogMessage(kLogInformation, u"Sending monitor messages for one computer");
    // The launches of the computer's rules since the last report (some may
    // have waited in the command gate since an earlier batch).
    CommandTally& commands = *e.commandTally;
    const int32_t launched = TakeCount(commands.launched);
    const int32_t refused = TakeCount(commands.refused);
    const int32_t failed = TakeCount(commands.failed);
    // A processor whose monitor data manager could not be made has nobody to
    // report to; its counters are still reset so that they stay per batch.
    if (e.monitorDataManager != nullptr) {
      const BatchCounters& c = e.counters;
      const auto reported = BatchCounters::Reported;
      if (e.processorKind == kSyslogProcessor) {
        if (c.received >= 1) {
          e.monitorDataManager->SendSyslogTotals(reported(c.archived), e.computerName.c_str(),
                                                 reported(c.received), reported(c.discarded));
        }
        e.monitorDataManager->SendMonitorData(
            reported(c.received - c.discarded), reported(c.level4), reported(c.level3), reported(c.level2),
            reported(c.level1), reported(c.otherLevel), reported(c.level5), u"Syslog", e.computerName.c_str(),
            launched, refused, timestamp, failed, kMonitorVersion);
      } else {
        e.monitorDataManager->SendMonitorData(
            reported(c.received), reported(c.level4), reported(c.level3), reported(c.level2),
            reported(c.level1), reported(c.otherLevel), reported(c.level5), u"W3C", e.computerName.c_str(),
            launched, refused, timestamp, failed, kMonitorVersion);
      }
    }
    if (e.monitorDataManager != nullptr) SendRuleCounters(e);
    LogMessage(kLogInformation, u"Reseting computer stats ...");
    e.counters = BatchCounters{};
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when sending monitor messages.");
  }
}

void SendCommandCountsLeft(LogicProcessorInst& processor) {
  try {
    for (auto& [computerName, evaluator] : processor.evaluatorsByName) {
      if (evaluator == nullptr) continue;
      CommandGate::Instance().RefuseWaiting(evaluator->commandTally.get());
      const CommandTally& t = *evaluator->commandTally;
      if (t.launched.load() != 0 || t.refused.load() != 0 || t.failed.load() != 0) {
        SendComputerMonitorMessages(*evaluator);
      }
    }
    if (processor.monitorDataManager != nullptr) processor.monitorDataManager->ReportsDone();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on sending monitor messages");
  }
}

void SendMonitorMessages(LogicProcessorInst& processor) {
  LogMessage(kLogInformation, u"Sending monitor messages");
  try {
    // The reports of one batch carry one time: the local time is read once.
    const EventTimestamp timestamp = ReportTimestamp();
    const std::vector<ComputerEvaluator*>& evaluators = InNameOrder(processor);
    constexpr size_t kFar = 8;
    constexpr size_t kNear = 4;
    for (size_t i = 0; i < evaluators.size(); ++i) {
      if (i + kFar < evaluators.size()) Prefetch(*evaluators[i + kFar], true);
      if (i + kNear < evaluators.size()) Prefetch(*evaluators[i + kNear], false);
      SendComputerMonitorMessages(*evaluators[i], timestamp);
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on sending monitor messages");
  }
  // The manager stores the batch's reports together; one it could not store
  // it keeps for the next batch.
  if (processor.monitorDataManager == nullptr) return;
  try {
    processor.monitorDataManager->ReportsDone();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when storing monitor messages.");
  }
}

}  // namespace lp
