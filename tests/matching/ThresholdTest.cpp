/*
 * Feeds rows with a set date and time to EvaluateRule and checks the verdict, the recorded times
 * and the alert flag that it leaves in the evaluator. The filter's answers are queued in the fake
 * world, and the answer decides the verdict whatever happens to the threshold. The threshold step
 * appends the row's time, drops entries from the front while the span exceeds the interval, and
 * then compares the number left with the count. State builds up in the evaluator from row to row,
 * so the order of calls matters within a test.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluators/RuleEvaluator.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeSettings.h"
#include "fakes/FakeWorld.h"
#include "matching/EventTime.h"
#include "matching/Threshold.h"
#include "matching/TimeZone.h"

namespace lp {
namespace {

using fakes::FakeRowset;
using fakes::MakeTimestamp;
using fakes::TheWorld;

constexpr int32_t kSecondsPerHour = 3600;

// Seconds since midnight, so At(10, 0, 30) is 36030.
int32_t At(int32_t hour, int32_t minute, int32_t second) {
  return hour * kSecondsPerHour + minute * 60 + second;
}

// A rule evaluator made from one rule of the fake settings, and a row whose
// DATE and TIME each step sets.
class Threshold : public ::testing::Test {
 protected:
  void SetUp() override { TheWorld().Reset(); }
  void TearDown() override {
    // The evaluator goes first because it was filled from a rule that belongs to the list released
    // next.
    evaluator_.reset();
    // Some tests call TearDown themselves before the framework does. The null check and the reset
    // to null keep a list from being released twice.
    if (rules_ != nullptr) rules_->Release();
    rules_ = nullptr;
  }

  // The list and evaluator made here last until TearDown. A second call without a TearDown in
  // between would lose the earlier list without releasing it.
  RuleEvaluator& Make(fakes::RuleSpec wanted) {
    rules_ = fakes::MakeRuleList({wanted});
    evaluator_ = std::make_unique<RuleEvaluator>();
    evaluator_->Fill(rules_->GetRule(0));
    return *evaluator_;
  }

  // The time value of 2024-05-06 (a summer-time Monday) at `secondOfDay`.
  static int64_t TimeOf(int32_t secondOfDay) {
    // Splits the second of the day back into fields: 36030 gives hour 10, minute 600 % 60 = 0 and
    // second 30.
    return MakeLocalTime(2024, 5, 6, secondOfDay / kSecondsPerHour, secondOfDay / 60 % 60, secondOfDay % 60);
  }

  // Writes over the same row 0 each time, so a row reference from an earlier call sees the new
  // values too.
  EventRow& RowAt(int32_t secondOfDay) {
    rowset_.Set(0, u"DATE", MakeTimestamp(2024, 5, 6));
    // The TIME field carries a date of its own, 1900-01-01, which must not show in the result: the
    // expected times combine the day from DATE with the clock time from here.
    rowset_.Set(0, u"TIME", MakeTimestamp(1900, 1, 1, secondOfDay / kSecondsPerHour,
                                          secondOfDay / 60 % 60, secondOfDay % 60));
    return *rowset_.GetRow(0);
  }

  // Keeps Berlin time in force for the whole life of the fixture, so TimeOf and the code under
  // test convert in the same zone.
  testing::ScopedTimeZone zone_{testing::kBerlin};
  FakeRowset rowset_{{{u"DATE", FieldTypeDateTime}, {u"TIME", FieldTypeDateTime}}};
  RuleList* rules_ = nullptr;
  std::unique_ptr<RuleEvaluator> evaluator_;

 public:
  // RowAt fills row 0 but does not create it. Adding it in the constructor means that it survives
  // the extra TearDown and SetUp calls inside tests.
  Threshold() { rowset_.AddRow(); }
};

// Counting matched rows is the default here; tests about rows that merely reach the rule pass the
// other mode.
fakes::RuleSpec Rule(bool thresholdEnabled, int32_t count, int32_t interval,
                     int32_t counting = RuleDefinition::kThresholdCountsMatched) {
  fakes::RuleSpec wanted;
  wanted.thresholdEnabled = thresholdEnabled;
  wanted.thresholdCount = count;
  wanted.thresholdInterval = interval;
  wanted.thresholdCounting = counting;
  return wanted;
}

struct Step {
  int32_t time;          // second of the day of the row
  int32_t filterAnswer;  // what the scripted filter answers
  size_t entries;        // thresholdTimes after the step
  bool sendAlerts;       // after the step (nothing clears it here)
  int32_t windowStart;   // second of the day
};

// Which counting modes a scenario holds for.
enum class Modes { Both, Matched, Reached };

// Matched rows alone, or all rows that reach the rule, can count. A scenario whose filter accepts
// each row gives the same result in both modes.
struct Scenario {
  const char* name;
  Modes modes;
  int32_t count;
  int32_t interval;
  std::vector<Step> steps;
};

TEST_F(Threshold, RecordsRowTimesAndSetsSendAlertsAtTheCount) {
  // Only the front entry is measured against the new row. In the scenario with an early row, the
  // list holds 10:00:30 and then 10:00:00; at 10:01:20 the front is 50 seconds old, so nothing
  // goes, although the second entry is 80 seconds old. At 10:01:31 the front is 61 seconds old and
  // is dropped, the next one follows it, and 10:01:20 becomes the window start.
  const Scenario scenarios[] = {
      {"count reached inside the interval, then a new window", Modes::Both, 3, 60,
       {{At(10, 0, 0), 1, 1, false, At(10, 0, 0)},
        {At(10, 0, 30), 1, 2, false, At(10, 0, 0)},
        {At(10, 0, 50), 1, 0, true, At(10, 0, 0)},
        {At(10, 2, 0), 1, 1, true, At(10, 2, 0)}}},
      {"an entry older than the interval is dropped", Modes::Both, 3, 60,
       {{At(10, 0, 0), 1, 1, false, At(10, 0, 0)},
        {At(10, 1, 30), 1, 1, false, At(10, 1, 30)}}},
      {"a span equal to the interval drops nothing", Modes::Both, 3, 60,
       {{At(10, 0, 0), 1, 1, false, At(10, 0, 0)},
        {At(10, 1, 0), 1, 2, false, At(10, 0, 0)}}},
      {"interval 0 keeps only rows of the same second", Modes::Both, 10, 0,
       {{At(10, 0, 0), 1, 1, false, At(10, 0, 0)},
        {At(10, 0, 0), 1, 2, false, At(10, 0, 0)},
        {At(10, 0, 1), 1, 1, false, At(10, 0, 1)},
        {At(10, 0, 1), 1, 2, false, At(10, 0, 1)}}},
      {"count 1 fires on every row", Modes::Both, 1, 0,
       {{At(10, 0, 0), 1, 0, true, At(10, 0, 0)}, {At(11, 0, 0), 1, 0, true, At(11, 0, 0)}}},
      {"count 0 fires on every row", Modes::Both, 0, 5, {{At(10, 0, 0), 1, 0, true, At(10, 0, 0)}}},
      {"a negative count fires on every row it counts", Modes::Reached, -1, 0,
       {{At(10, 0, 0), 0, 0, true, At(10, 0, 0)}}},
      {"a row earlier than the window start is appended", Modes::Both, 5, 60,
       {{At(10, 0, 30), 1, 1, false, At(10, 0, 30)},
        {At(10, 0, 0), 1, 2, false, At(10, 0, 30)},
        {At(10, 1, 20), 1, 3, false, At(10, 0, 30)},
        {At(10, 1, 31), 1, 2, false, At(10, 1, 20)}}},
      {"rows the filter rejects leave no trace", Modes::Matched, 2, 60,
       {{At(10, 0, 0), 1, 1, false, At(10, 0, 0)},
        {At(10, 0, 10), 0, 1, false, At(10, 0, 0)},
        {At(10, 0, 20), -4, 1, false, At(10, 0, 0)},
        {At(10, 0, 30), 1, 0, true, At(10, 0, 0)}}},
      {"rows the filter rejects count when every row reaching the rule counts", Modes::Reached, 2, 60,
       {{At(10, 0, 0), 0, 1, false, At(10, 0, 0)}, {At(10, 0, 10), -4, 0, true, At(10, 0, 0)}}},
      // Four cron lines and one failed password within two minutes.
      {"one match after four other rows does not reach a count of five", Modes::Matched, 5, 120,
       {{At(10, 0, 0), 0, 0, false, 0},
        {At(10, 0, 1), 0, 0, false, 0},
        {At(10, 0, 2), 0, 0, false, 0},
        {At(10, 0, 3), 0, 0, false, 0},
        {At(10, 0, 4), 1, 1, false, At(10, 0, 4)}}},
      {"one match after four other rows reaches five when every row counts", Modes::Reached, 5, 120,
       {{At(10, 0, 0), 0, 1, false, At(10, 0, 0)},
        {At(10, 0, 1), 0, 2, false, At(10, 0, 0)},
        {At(10, 0, 2), 0, 3, false, At(10, 0, 0)},
        {At(10, 0, 3), 0, 4, false, At(10, 0, 0)},
        {At(10, 0, 4), 1, 0, true, At(10, 0, 0)}}},
  };
  for (const Scenario& scenario : scenarios) {
    for (const int32_t counting : {RuleDefinition::kThresholdCountsMatched, RuleDefinition::kThresholdCountsReached}) {
      const bool matched = counting == RuleDefinition::kThresholdCountsMatched;
      // Skips the mode that a scenario does not hold for; those marked Both run twice.
      if ((scenario.modes == Modes::Matched && !matched) || (scenario.modes == Modes::Reached && matched)) continue;
      SCOPED_TRACE(std::string(scenario.name) + (matched ? " (matched rows count)" : " (reached rows count)"));
      // Starts each run with a new evaluator and an empty world. Otherwise recorded times, a set
      // alert flag or log lines would carry over from the run before.
      TearDown();
      SetUp();
      RuleEvaluator& evaluator = Make(Rule(true, scenario.count, scenario.interval, counting));
      for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // One answer is queued just before its row, so answers and rows stay in step.
        TheWorld().filterVerdicts.push_back(step.filterAnswer);
        // The verdict follows the filter alone, also on a row that reaches the count or is not
        // counted.
        EXPECT_EQ(EvaluateRule(RowAt(step.time), evaluator), step.filterAnswer > 0);
        EXPECT_EQ(evaluator.thresholdTimes.Count(), step.entries);
        EXPECT_EQ(evaluator.sendAlerts, step.sendAlerts);
        // A window start of 0 in the table means that no window has begun. It is compared as plain
        // 0, since TimeOf(0) would be midnight of the test day.
        EXPECT_EQ(evaluator.windowStart, step.windowStart == 0 ? 0 : TimeOf(step.windowStart));
      }
      // A failure inside the threshold step is caught and logged, so without this check it could
      // pass unnoticed behind matching state.
      EXPECT_FALSE(TheWorld().Logged(u"Unexpected exception when processing threshold information."));
    }
  }
}

TEST_F(Threshold, LogsEveryStepInOrder) {
  // No answers are queued in this test; the fake filter then accepts the rows, as the recorded
  // times show.
  RuleEvaluator& evaluator = Make(Rule(true, 2, 60));
  EvaluateRule(RowAt(At(10, 0, 0)), evaluator);
  EvaluateRule(RowAt(At(10, 5, 0)), evaluator);  // drops the first entry
  EvaluateRule(RowAt(At(10, 5, 1)), evaluator);  // reaches the count
  // The second row comes 300 seconds after the first, beyond the 60 allowed, so one entry is
  // removed and one remains. The third comes a second later, which leaves two entries and reaches
  // the count of 2.
  const std::vector<std::u16string> expected{
      u"Checking if threshold enabled.", u"Creating timestamp", u"Created timestamp",
      u"Adding timestamp", u"Checking if span exceeded", u"Dates remaining: 1, interval: 60",

      u"Checking if threshold enabled.", u"Creating timestamp", u"Created timestamp",
      u"Adding timestamp", u"Checking if span exceeded", u"Removing extra timestamps",
      u"Dates remaining: 1, interval: 60",

      u"Checking if threshold enabled.", u"Creating timestamp", u"Created timestamp",
      u"Adding timestamp", u"Checking if span exceeded", u"Dates remaining: 2, interval: 60",
      u"Setting send alerts to true and removing time stamps"};
  EXPECT_EQ(TheWorld().LogTexts(), expected);
  EXPECT_TRUE(evaluator.sendAlerts);
}

TEST_F(Threshold, FilterVerdictIsAboveZero) {
  // The threshold is off, so the verdict can come from the filter alone.
  RuleEvaluator& evaluator = Make(Rule(false, 0, 0));
  const struct {
    int32_t answer;
    bool verdict;
  } cases[] = {{1, true}, {7, true}, {0, false}, {-1, false}, {INT32_MIN, false}};
  for (const auto& c : cases) {
    TheWorld().filterVerdicts.push_back(c.answer);
    EXPECT_EQ(EvaluateRule(RowAt(At(10, 0, 0)), evaluator), c.verdict) << c.answer;
  }
}

TEST_F(Threshold, WithoutThresholdNothingIsRecorded) {
  RuleEvaluator& evaluator = Make(Rule(false, 1, 0));
  // A count of 1 would fire at once if the threshold were enabled, which makes the unchanged state
  // below meaningful.
  EXPECT_TRUE(EvaluateRule(RowAt(At(10, 0, 0)), evaluator));
  EXPECT_EQ(evaluator.thresholdTimes.Count(), 0u);
  EXPECT_EQ(evaluator.windowStart, 0);
  EXPECT_FALSE(evaluator.sendAlerts);
  // The row's date is not even read when the threshold is off, so a bad date could do no harm
  // there.
  EXPECT_EQ(rowset_.faults.Count("EventRow.GetFieldDateByName"), 0);
  EXPECT_EQ(TheWorld().LogTexts(), std::vector<std::u16string>{u"Checking if threshold enabled."});
}

TEST_F(Threshold, NegativeIntervalEmptiesTheListAndNeverFires) {
  // Even a span of 0 exceeds an interval of -1, so the time just appended is removed again. The
  // emptied list then makes the step fail before the alert flag is set, although a count of 1
  // would otherwise fire.
  RuleEvaluator& evaluator = Make(Rule(true, 1, -1, RuleDefinition::kThresholdCountsReached));
  for (int32_t answer : {1, 0, 1}) {
    // Clears the log lines so that the checks below see this row's alone; the evaluator is kept
    // from pass to pass.
    TheWorld().Reset();
    TheWorld().filterVerdicts.push_back(answer);
    // The answer also serves as the second of the row's time, so neighbouring rows differ in time.
    EXPECT_EQ(EvaluateRule(RowAt(At(10, 0, answer)), evaluator), answer > 0);
    EXPECT_EQ(evaluator.thresholdTimes.Count(), 0u);
    EXPECT_FALSE(evaluator.sendAlerts);
    // The window start has already moved to this row when the step fails, and it is not put back.
    EXPECT_EQ(evaluator.windowStart, TimeOf(At(10, 0, answer)));
    const std::vector<std::u16string> log = TheWorld().LogTexts();
    // Must stop the test if it fails, because size() - 2 would wrap around on a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], u"Removing extra timestamps");
    EXPECT_EQ(log.back(), u"Unexpected exception when processing threshold information.");
    EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception when processing threshold information.", 0));
  }
}

TEST_F(Threshold, FailureInTheThresholdStepKeepsStateAndVerdict) {
  struct Case {
    const char* name;
    EventTimestamp date;
    const char* failingGetter;  // of the row, or null
  } cases[] = {
      {"year 1899", MakeTimestamp(1899, 5, 6), nullptr},
      {"month 0", MakeTimestamp(2024, 0, 6), nullptr},
      {"day 32", MakeTimestamp(2024, 5, 32), nullptr},
      {"date getter raises", MakeTimestamp(2024, 5, 6), "EventRow.GetFieldDateByName"},
      {"time getter raises", MakeTimestamp(2024, 5, 6), "EventRow.GetFieldTimeByName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    RuleEvaluator& evaluator = Make(Rule(true, 2, 60));
    // A good row first leaves one entry and a window start, which the failing row must not
    // disturb.
    EvaluateRule(RowAt(At(10, 0, 0)), evaluator);
    ASSERT_EQ(evaluator.thresholdTimes.Count(), 1u);
    EventRow& row = RowAt(At(10, 0, 10));
    // Has to come after RowAt, which writes a valid date into the same row.
    rowset_.Set(0, u"DATE", c.date);
    // The good row has already used the getters, so the call counts are cleared before a fault is
    // set for the first call.
    rowset_.faults.Reset();
    if (c.failingGetter != nullptr) rowset_.faults.FailOn(c.failingGetter, 1, true);
    TheWorld().filterVerdicts.push_back(0);
    EXPECT_FALSE(EvaluateRule(row, evaluator));
    TheWorld().filterVerdicts.push_back(5);
    // The row matches but its time cannot be recorded. Had it been, the count of 2 would be
    // reached, the list emptied and the alert flag set, which the checks below rule out.
    EXPECT_TRUE(EvaluateRule(row, evaluator));
    EXPECT_EQ(evaluator.thresholdTimes.Count(), 1u);
    EXPECT_EQ(evaluator.windowStart, TimeOf(At(10, 0, 0)));
    EXPECT_FALSE(evaluator.sendAlerts);
    EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception when processing threshold information.", 0));
    // The rowset belongs to the fixture and outlives the next case's TearDown and SetUp, so its
    // fault is removed here.
    rowset_.faults.Reset();
  }
}

TEST_F(Threshold, FilterFailureReachesTheCaller) {
  // With a count of 1, a single recorded row would set the alert flag.
  RuleEvaluator& evaluator = Make(Rule(true, 1, 0));
  TheWorld().faults.FailOn("IFilter.Evaluate", 1);
  // Unlike a failure in the threshold step, one in the filter is not caught, since there is no
  // verdict to return.
  EXPECT_THROW(EvaluateRule(RowAt(At(10, 0, 0)), evaluator), std::runtime_error);
  EXPECT_EQ(evaluator.thresholdTimes.Count(), 0u);
  EXPECT_FALSE(evaluator.sendAlerts);
  // Not even the first threshold line is logged, which shows that the filter runs before the
  // threshold step begins.
  EXPECT_TRUE(TheWorld().LogTexts().empty());
}

}  // namespace
}  // namespace lp
