// A row's DATE and TIME are read and converted once, by the first rule that
// needs them, whatever the number of rules tried; each rule still logs the
// time step, and a date that cannot be converted fails the row at its first
// rule as before.
#include <string>

#include "batch/BatchTestSupport.h"
#include "fakes/LogLines.h"

namespace lp::fakes {
namespace {

TEST_F(BatchTest, ARowsTimeIsReadOnceForAllTheRulesItTries) {
  FilterOnText();
  RuleSpec threshold = Rule(u"Counted", u"never");
  threshold.thresholdEnabled = true;
  threshold.thresholdCount = 3;
  threshold.thresholdInterval = 60;
  RuleSpec inSchedule = Rule(u"In", u"never");
  inSchedule.notMode = 1;
  RuleSpec outside = Rule(u"Out", u"hit");  // would match, but the hour is in the schedule
  outside.notMode = 2;
  world.computers[u"pc"].rules = {Rule(u"A", u"never"), threshold, inSchedule, outside, Rule(u"B", u"never"),
                                  Rule(u"Hit", u"hit")};
  const int32_t id = Create(1, u"syslog");

  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"pc", u"a hit", 10, 0, 5);
  AddSyslogRow(rowset, u"nobody", u"a hit");  // a computer without rules reads nothing
  const size_t mark = LogMark();
  core->ProcessEvents(id, &rowset);
  EXPECT_EQ(rowset.Text(0, u"RULE_NAME"), u"Hit");
  // DATE and TIME of the first row, by column or by name.
  EXPECT_EQ(rowset.faults.Count("EventRow.GetFieldTimestamp") + rowset.faults.Count("EventRow.GetFieldTimestampByName"),
            2);
  EXPECT_EQ(rowset.faults.Count("EventRow.GetFieldDateByName"), 0);
  EXPECT_EQ(rowset.faults.Count("EventRow.GetFieldTimeByName"), 0);
  // Every rule reached logs the time step with the row's values.
  EXPECT_EQ(CountLogged(u"Creating row timestamp.", mark), 6);
  EXPECT_EQ(CountLogged(u"Getting date.", mark), 6);
  EXPECT_EQ(CountLogged(u"time: 2026,3,2-10,0,5", mark), 6);
  EXPECT_EQ(CountLogged(u"Day of week is: 0", mark), 6);
  EXPECT_EQ(CountLogged(u"Evaluating rule", mark), 5);  // "Out" is left out by the schedule
}

TEST_F(BatchTest, ADateThatCannotBeConvertedFailsTheRowAtItsFirstRule) {
  world.computers[u"pc"].rules = {Rule(u"A", u""), Rule(u"B", u""), Rule(u"C", u"")};
  const int32_t id = Create(1, u"syslog");
  FakeRowset rowset(SyslogColumns());
  rowset.AddRow({{u"SOURCE_COMPUTER", std::u16string(u"pc")},
                 {u"DATE", MakeTimestamp(1899, 12, 31)},
                 {u"TIME", MakeTimestamp(1899, 12, 31, 10)}});
  const size_t mark = LogMark();
  core->ProcessEvents(id, &rowset);
  EXPECT_EQ(CountLogged(u"Start process row", mark), 1);
  EXPECT_EQ(CountLogged(u"Creating ctime.", mark), 1);
  EXPECT_EQ(CountLogged(u"time: 1899,12,31-10,0,0", mark), 1);
  EXPECT_EQ(CountLogged(u"Getting day of week.", mark), 0);
  EXPECT_EQ(CountLogged(u"Unexpected exception processing events", mark), 1);
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
}

}  // namespace
}  // namespace lp::fakes
