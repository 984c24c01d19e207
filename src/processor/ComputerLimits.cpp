#include "processor/ComputerLimits.h"

#include <algorithm>

#include "evaluators/ComputerEvaluator.h"
#include "log/Log.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

// All nine counters must be zero; a single nonzero one keeps the evaluator.
bool CountersReported(const ComputerEvaluator& e) {
  const BatchCounters& c = e.counters;
  return c.received == 0 && c.archived == 0 && c.discarded == 0 && c.level1 == 0 && c.level2 == 0 &&
         c.level3 == 0 && c.level4 == 0 && c.level5 == 0 && c.otherLevel == 0;
}

// Seconds the evaluator must have been without rows before it goes: the idle
// time, or longer while a threshold holds rows, or a suppression window is
// open, of a longer interval.
int64_t HoldFor(const ComputerEvaluator& e, int32_t idleSeconds) {
  int64_t hold = idleSeconds;
  for (const auto& rule : e.ruleEvaluators) {
    if (rule->thresholdTimes.Count() > 0 || rule->thresholdKeys.Size() > 0) {
      hold = std::max<int64_t>(hold, rule->rule->GetThresholdInterval());
    }
    if (rule->suppressionKeys.Size() > 0) hold = std::max<int64_t>(hold, rule->shared->suppressInterval);
  }
  return hold;
}

// Whether no command of the computer waits for its launch (a waiting one
// holds the tally) and every launch was reported.
bool CommandsReported(const ComputerEvaluator& e) {
  const CommandTally& t = *e.commandTally;
  // A use count of 1 is the evaluator's own reference.
  return e.commandTally.use_count() == 1 && t.launched == 0 && t.refused == 0 && t.failed == 0;
}

bool IsIdle(const ComputerEvaluator& e, const LogicProcessorInst& processor, int64_t now) {
  // The rules are looked at last, and only once the computer has been
  // without rows for the idle time: the hold is never shorter.
  const int32_t idle = processor.limits.idleSeconds;
  return e.lastBatch != processor.batchNumber && now - e.lastRowAt >= idle && e.alerts.Empty() &&
         e.pendingCommands.empty() && CommandsReported(e) && CountersReported(e) && now - e.lastRowAt >= HoldFor(e, idle);
}

}  // namespace

ComputerLimits ReadComputerLimits(IRulesSettings& settings) {
  ComputerLimits limits;
  const int32_t maxComputers = settings.GetMaxComputers();
  // Checked before the cast, which would turn a negative number into a huge limit.
  if (maxComputers >= 1) limits.maxComputers = static_cast<size_t>(maxComputers);
  const char16_t* overflow = settings.GetOverflowComputer();
  if (overflow != nullptr && *overflow != u'\0') limits.overflowComputer = overflow;
  const int32_t idle = settings.GetComputerIdleSeconds();
  if (idle >= 0) limits.idleSeconds = idle;
  return limits;
}

ComputerEvaluator* EvaluatorFor(LogicProcessorInst& processor, std::u16string& computerName, int64_t now) {
  ComputerEvaluator* evaluator = nullptr;
  auto found = processor.evaluatorIndex.find(computerName);
  if (found != processor.evaluatorIndex.end() && found->second != nullptr) {
    evaluator = found->second;
  } else {
    if (processor.evaluatorsByName.size() >= processor.limits.maxComputers &&
        computerName != processor.limits.overflowComputer) {
      computerName = processor.limits.overflowComputer;
      ++processor.overflowRows;
    }
    evaluator = processor.GetEvaluator(computerName);
  }
  if (evaluator != nullptr) MarkUsed(processor, *evaluator, now);
  return evaluator;
}

void MarkUsed(LogicProcessorInst& processor, ComputerEvaluator& evaluator, int64_t now) {
  evaluator.lastBatch = processor.batchNumber;
  evaluator.lastRowAt = now;
  if (now < processor.earliestRowAt) processor.earliestRowAt = now;  // a clock set back
}

void ReleaseIdleEvaluators(LogicProcessorInst& processor, int64_t now) noexcept {
  try {
    // Most batches, with every computer sending within the idle time, none
    // can go: the evaluators are not looked at.
    if (processor.earliestRowAt != INT64_MIN && now - processor.earliestRowAt < processor.limits.idleSeconds) return;
    int64_t earliest = INT64_MAX;
    auto& byName = processor.evaluatorsByName;
    for (auto it = byName.begin(); it != byName.end();) {
      if (it->second == nullptr || !IsIdle(*it->second, processor, now)) {
        if (it->second != nullptr) earliest = std::min(earliest, it->second->lastRowAt);
        ++it;
        continue;
      }
      std::erase(processor.evaluators, it->second.get());
      ++processor.evaluatorsGeneration;
      processor.evaluatorIndex.erase(it->first);
      it = byName.erase(it);
      processor.EvaluatorsChanged();
    }
    processor.earliestRowAt = earliest == INT64_MAX ? INT64_MIN : earliest;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when releasing idle evaluators");
  }
}

}  // namespace lp
