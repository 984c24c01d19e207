#include "matching/RowEvaluation.h"

#include <cstring>

#include "alerts/AlertXml.h"
#include "evaluators/RuleHeads.h"
#include "log/Log.h"
#include "matching/EventTime.h"
#include "matching/RowTime.h"
#include "matching/Threshold.h"

namespace lp {
namespace {

constexpr char16_t kRuleNameField[] = u"RULE_NAME";
constexpr char16_t kAlertLevelField[] = u"PC_ALERT_LEVEL";
constexpr char16_t kEventIdField[] = u"VOQ_ID";
// What came of the match, for rowsets that carry the column (the host's do;
// a rowset without it is left as it is).
constexpr char16_t kFiredField[] = u"FIRED";

void MarkFiring(EventRow& row, int32_t firing) {
  if (row.GetColumnIndex(kFiredField) >= 0) row.SetFieldIntegerByName(firing, kFiredField);
}

void Discard(BatchCounters& counters, EventRowset& rowset, int32_t rowIndex) {
  rowset.DiscardRow(rowIndex);
  ++counters.discarded;
}

// A row the rule matched whose threshold count is not complete: kept in the
// archive as evidence when the rule archives (marked with the rule, no alert,
// no command), unless the rule asks for such rows to be discarded.
void HoldRow(RuleEvaluator& ruleEvaluator, EventRowset& rowset, int32_t rowIndex, BatchCounters& counters) {
  if (ruleEvaluator.shared->keepHeldRows && ruleEvaluator.archiveEvent) {
    counters.CountArchived(ruleEvaluator.rule->GetAlertLevel());
    return;
  }
  Discard(counters, rowset, rowIndex);
}

// Whether this firing falls in the suppression window of its key; opens a
// new window (and notes how many firings the last one suppressed) when not.
bool Suppressed(RuleEvaluator& ruleEvaluator, EventRow& row, int64_t rowTime) {
  ruleEvaluator.suppressedBeforeFiring = 0;
  SharedRule& shared = *ruleEvaluator.shared;
  if (shared.suppressInterval <= 0) return false;
  shared.suppressKey.Build(row, shared.keyBuffer);
  SuppressionState& state = ruleEvaluator.suppressionKeys.Touch(shared.keyBuffer, rowTime);
  if (state.open && rowTime - state.firedAt < shared.suppressInterval) {
    ++state.suppressed;
    ++ruleEvaluator.suppressedSinceReport;
    return true;
  }
  ruleEvaluator.suppressedBeforeFiring = state.suppressed;
  state = SuppressionState{rowTime, 0, true};
  return false;
}

// The verdicts of a row's leading tests (RuleHeads), each judged on the
// first rule that opens with it: a rule whose leading test failed for the
// row fails without its filter; one whose test passed is judged by its
// whole filter.
class LeadingVerdicts {
 public:
  explicit LeadingVerdicts(int32_t slots) { std::memset(state_, 0, static_cast<size_t>(slots)); }
  // Whether the row passes `head`'s leading test (true when it has none).
  bool Passes(const RuleHead& head, EventRow& row) {
    if (head.leadingSlot < 0) return true;
    uint8_t& state = state_[head.leadingSlot];
    if (state == kUnknown) state = head.leading->Evaluate(&row) > 0 ? kPassed : kFailed;
    return state == kPassed;
  }

 private:
  static constexpr uint8_t kUnknown = 0, kPassed = 1, kFailed = 2;
  uint8_t state_[RuleHeads::kLeadingSlots];
};

}  // namespace

void FireRule(RuleEvaluator& ruleEvaluator, EventRowset& rowset, EventRow& row, int32_t rowIndex,
              int64_t rowTime, BatchCounters& counters, AlertQueue& alerts,
              std::vector<PendingCommand>& commands, const std::shared_ptr<CommandTally>& commandTally) {
  if (!ruleEvaluator.archiveEvent) {
    rowset.DiscardRow(rowIndex);
  } else {
    counters.CountArchived(ruleEvaluator.rule->GetAlertLevel());
  }
  if (Suppressed(ruleEvaluator, row, rowTime)) {
    LogMessage(kLogInformation, u"Alerts and command suppressed.");
    MarkFiring(row, kFiringSuppressed);
    return;
  }
  MarkFiring(row, kFiringAlerted);
  SendAlerts(&rowset, ruleEvaluator, alerts, &row);
  if (ruleEvaluator.runCommand) {
    commands.push_back(MakePendingCommand(ruleEvaluator.shared->command, ruleEvaluator.rule->GetName(),
                                          ruleEvaluator.shared->commandLimits, commandTally, alerts.Templates(),
                                          &row, &rowset));
  }
}

void EvaluateRow(ComputerEvaluator& evaluator, EventRowset& rowset, EventRow& row,
                 int32_t rowIndex) noexcept {
  try {
    BatchCounters& counters = evaluator.counters;
    ++counters.received;
    if (evaluator.disabled || evaluator.notAccepted) {
      Discard(counters, rowset, rowIndex);
      return;
    }
    if (evaluator.archiveAll) {
      ++counters.archived;
      ++counters.otherLevel;
      row.SetFieldTextByName(NewEventId().c_str(), kEventIdField);
      return;
    }

    for (IFieldExtractor* extractor : evaluator.extractors) extractor->Extract(&row);

    LogMessage(kLogInformation, u"Archive flag not set, processing all rows.");
    // Whether the information lines are known to be dropped, asked once for
    // the row's whole rule loop instead of at each of its lines.
    const bool quiet = detail::Dropped(kLogInformation);
    RowTime rowTime(row);
    // The rules' heads are shared by the computers with the same rules: a
    // row reads its computer's rule evaluator only for a rule that takes it
    // (or whose threshold counts it).
    const RuleHeads& allHeads = HeadsOf(evaluator);
    const std::vector<RuleHead>& heads = allHeads.rules;
    LeadingVerdicts leading(allHeads.leadingSlots);
    for (size_t i = 0; i < heads.size(); ++i) {
      if (!quiet) LogMessage(kLogInformation, u"Start process row");
      const RuleHead& head = heads[i];

      rowTime.ForRule(quiet);

      if (!quiet) LogMessage(kLogInformation, u"Check NOT match");
      const int32_t notMode = head.notMode;
      if (notMode == kNotModeInSchedule && !rowTime.InSchedule(evaluator.dayStrings)) continue;
      if (notMode == kNotModeOutsideSchedule && rowTime.InSchedule(evaluator.dayStrings)) continue;

      if (!quiet) LogMessage(kLogInformation, u"Evaluating rule");
      const bool verdict = leading.Passes(head, row) && head.filter->Evaluate(&row) > 0;
      if (!quiet) LogMessage(kLogInformation, u"Checking if threshold enabled.");
      if (!verdict && !(head.thresholdEnabled && head.countsEveryRow)) continue;
      RuleEvaluator& ruleEvaluator = *evaluator.ruleEvaluators[i];
      if (head.thresholdEnabled) {
        ruleEvaluator.rowThreshold = nullptr;
        const int64_t time = rowTime.Time();
        if (!ThresholdStep(row, ruleEvaluator, verdict, &time)) continue;
      }

      LogMessage(kLogInformation, u"Rule matched");
      RuleDefinition& rule = *ruleEvaluator.rule;
      row.SetFieldTextByName(rule.GetName(), kRuleNameField);
      row.SetFieldIntegerByName(rule.GetAlertLevel(), kAlertLevelField);
      row.SetFieldTextByName(NewEventId().c_str(), kEventIdField);

      if (!ruleEvaluator.thresholdEnabled) {
        LogMessage(kLogInformation, u"No threshold enabled.");
        FireRule(ruleEvaluator, rowset, row, rowIndex, rowTime.Time(), counters, evaluator.alerts, evaluator.pendingCommands,
                 evaluator.commandTally);
        return;
      }
      if (TakeSendAlerts(ruleEvaluator)) {
        FireRule(ruleEvaluator, rowset, row, rowIndex, rowTime.Time(), counters, evaluator.alerts, evaluator.pendingCommands,
                 evaluator.commandTally);
      } else {
        MarkFiring(row, kFiringHeld);
        HoldRow(ruleEvaluator, rowset, rowIndex, counters);
      }
      return;
    }
    Discard(counters, rowset, rowIndex);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception processing events");
  }
}

}  // namespace lp
