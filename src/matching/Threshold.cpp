#include "matching/Threshold.h"

#include "log/Log.h"
#include "matching/EventTime.h"

namespace lp {

bool EvaluateRule(EventRow& row, RuleEvaluator& ruleEvaluator) {
  const bool verdict = ruleEvaluator.filter->Evaluate(&row) > 0;
  try {
    RuleDefinition& rule = *ruleEvaluator.rule;
    ThresholdList& times = ruleEvaluator.thresholdTimes;
    LogMessage(kLogInformation, u"Checking if threshold enabled.");
    if (!rule.IsThresholdEnabled()) return verdict;

    LogMessage(kLogInformation, u"Creating timestamp");
    const EventDate date = row.GetFieldDateByName(u"DATE");
    const EventTime time = row.GetFieldTimeByName(u"TIME");
    const int64_t t = MakeLocalTime(date.year, date.month, date.day, time.hour, time.minute, time.second);
    LogMessage(kLogInformation, u"Created timestamp");

    if (times.Count() == 0) ruleEvaluator.windowStart = t;
    LogMessage(kLogInformation, u"Adding timestamp");
    times.Append(t);

    LogMessage(kLogInformation, u"Checking if span exceeded");
    if (t - ruleEvaluator.windowStart > rule.GetThresholdInterval()) {
      LogMessage(kLogInformation, u"Removing extra timestamps");
      do {
        times.RemoveFirst();
        ruleEvaluator.windowStart = times.First();  // raises once a negative interval emptied the list
      } while (t - ruleEvaluator.windowStart > rule.GetThresholdInterval());
    }

    LogFormat(kLogInformation, u"Dates remaining: %d, interval: %d", static_cast<int32_t>(times.Count()),
              rule.GetThresholdInterval());
    if (static_cast<int64_t>(times.Count()) >= rule.GetThresholdCount()) {
      LogMessage(kLogInformation, u"Setting send alerts to true and removing time stamps");
      ruleEvaluator.sendAlerts = true;
      times.Clear();
    }
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when processing threshold information.");
  }
  return verdict;
}

}  // namespace lp
