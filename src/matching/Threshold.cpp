#include "matching/Threshold.h"

#include "log/Log.h"
#include "matching/EventTime.h"

namespace lp {
namespace {

// Adds `t` to one threshold list: drops the entries more than the interval
// before it, and sets `sendAlerts` (emptying the list) once the count is
// reached. Raises when a negative interval empties the list.
void Record(ThresholdList& times, int64_t& windowStart, bool& sendAlerts, int64_t t,
            RuleDefinition& rule) {
  if (times.Count() == 0) windowStart = t;
  LogMessage(kLogInformation, u"Adding timestamp");
  times.Append(t);

  LogMessage(kLogInformation, u"Checking if span exceeded");
  if (t - windowStart > rule.GetThresholdInterval()) {
    LogMessage(kLogInformation, u"Removing extra timestamps");
    do {
      times.RemoveFirst();
      windowStart = times.First();  // raises once a negative interval emptied the list
    } while (t - windowStart > rule.GetThresholdInterval());
  }

  LogFormat(kLogInformation, u"Dates remaining: %d, interval: %d", static_cast<int32_t>(times.Count()),
            rule.GetThresholdInterval());
  if (static_cast<int64_t>(times.Count()) >= rule.GetThresholdCount()) {
    LogMessage(kLogInformation, u"Setting send alerts to true and removing time stamps");
    sendAlerts = true;
    times.Clear();
  }
}

}  // namespace

bool ThresholdStep(EventRow& row, RuleEvaluator& ruleEvaluator, bool verdict, const int64_t* known) {
  try {
    RuleDefinition& rule = *ruleEvaluator.rule;
    SharedRule& shared = *ruleEvaluator.shared;
    // Only the rows the rule matches count, unless the rule asks for every
    // row that reaches it.
    if (!verdict && shared.thresholdCounting != RuleDefinition::kThresholdCountsReached) {
      return verdict;
    }

    LogMessage(kLogInformation, u"Creating timestamp");
    int64_t t = 0;
    if (known != nullptr) {
      t = *known;
    } else {
      const EventDate date = row.GetFieldDateByName(u"DATE");
      const EventTime time = row.GetFieldTimeByName(u"TIME");
      t = MakeLocalTime(date.year, date.month, date.day, time.hour, time.minute, time.second);
    }
    LogMessage(kLogInformation, u"Created timestamp");

    if (shared.thresholdKey.Empty()) {
      Record(ruleEvaluator.thresholdTimes, ruleEvaluator.windowStart, ruleEvaluator.sendAlerts, t,
             rule);
      return verdict;
    }
    shared.thresholdKey.Build(row, shared.keyBuffer);
    ThresholdState& state = ruleEvaluator.thresholdKeys.Touch(shared.keyBuffer, t);
    ruleEvaluator.rowThreshold = &state;
    Record(state.thresholdTimes, state.windowStart, state.sendAlerts, t, rule);
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when processing threshold information.");
  }
  return verdict;
}

bool EvaluateRule(EventRow& row, RuleEvaluator& ruleEvaluator) {
  const bool verdict = ruleEvaluator.filter->Evaluate(&row) > 0;
  ruleEvaluator.rowThreshold = nullptr;
  LogMessage(kLogInformation, u"Checking if threshold enabled.");
  if (!ruleEvaluator.thresholdEnabled) return verdict;
  return ThresholdStep(row, ruleEvaluator, verdict, nullptr);
}

bool TakeSendAlerts(RuleEvaluator& ruleEvaluator) {
  bool* flag = &ruleEvaluator.sendAlerts;
  if (!ruleEvaluator.shared->thresholdKey.Empty()) {
    // A keyed threshold whose step failed for this row reached nothing.
    if (ruleEvaluator.rowThreshold == nullptr) return false;
    flag = &ruleEvaluator.rowThreshold->sendAlerts;
  }
  const bool reached = *flag;
  *flag = false;
  return reached;
}

}  // namespace lp
