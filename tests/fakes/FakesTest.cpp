// The fakes answer, record and fail as their headers promise; the other tests
// rely on it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/FakeDatabase.h"
#include "fakes/FakeFilter.h"
#include "fakes/FakeLog.h"
#include "fakes/FakeMonitor.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeSettings.h"

namespace lp::fakes {
namespace {

// The world is one object for the whole process, so plans and counts of one test would reach the
// next without the reset. live survives it, so the checks for a Live of 0 also depend on earlier
// tests having released their objects.
class FakesTest : public ::testing::Test {
 protected:
  void SetUp() override { TheWorld().Reset(); }
  World& world = TheWorld();
};

// Follows one rule from the world through settings, list and definition to a filter, and checks on
// the way that failures and releases show in the records.
TEST_F(FakesTest, SettingsAnswerFromTheWorldAndFailOnTheNthCall) {
  RuleSpec rule;
  rule.name = u"Disk";
  rule.alertLevel = 4;
  rule.filterExpression = u"SEVERITY < 3";
  rule.actions.emailUsers = u"ops";
  world.computers[u"PC1"].rules = {rule};
  world.computers[u"PC1"].enabled = false;
  world.resolvedNames[u"10.0.0.1"] = u"PC1";
  world.faults.FailOn("IRulesSettings.GetRules", 2);

  IRulesSettings* settings = CreateRulesSettings();
  EXPECT_EQ(std::u16string(settings->ResolveComputerName(u"10.0.0.1")), u"PC1");
  EXPECT_EQ(std::u16string(settings->ResolveComputerName(u"other")), u"");
  EXPECT_FALSE(settings->IsComputerEnabled(u"PC1"));
  // PC2 is not in the world, so the default spec answers.
  EXPECT_TRUE(settings->IsComputerEnabled(u"PC2"));
  RuleList* rules = settings->GetRules(u"PC1", 1);
  EXPECT_THROW(settings->GetRules(u"PC1", 1), std::runtime_error);
  // Released before the list is read, which works because the list has its own copy of the rules.
  settings->Release();

  ASSERT_EQ(rules->GetCount(), 1u);
  RuleDefinition* definition = rules->GetRule(0);
  EXPECT_EQ(std::u16string(definition->GetName()), u"Disk");
  EXPECT_EQ(definition->GetAlertLevel(), 4);
  EXPECT_EQ(std::u16string(definition->GetActions()->GetEmailUsers()->GetText()), u"ops");
  EXPECT_THROW(rules->GetRule(1), std::out_of_range);

  // The first Evaluate uses up this single verdict; the second falls through to the function,
  // which answers 7 because it is handed the rule's own expression.
  world.filterVerdicts = {0};
  world.filterFunction = [](std::u16string_view expression, EventRow*) {
    return expression == u"SEVERITY < 3" ? 7 : 0;
  };
  IFilter* filter = CreateFilterFromFilterDefinition(definition->GetFilterDefinition());
  EXPECT_EQ(filter->Evaluate(nullptr), 0);  // scripted first
  EXPECT_EQ(filter->Evaluate(nullptr), 7);  // then the function
  filter->Release();
  rules->Release();

  EXPECT_EQ(world.Live("RuleList"), 0);
  EXPECT_EQ(world.Live("IRulesSettings"), 0);
  EXPECT_EQ(world.Live("IFilter"), 0);
  // Two entries, as the failed call was journaled before it raised.
  EXPECT_EQ(world.JournalOf("IRulesSettings.GetRules"),
            (std::vector<std::string>{"IRulesSettings.GetRules(PC1,1)",
                                      "IRulesSettings.GetRules(PC1,1)"}));
  EXPECT_EQ(world.faults.Count("IFilter.Evaluate"), 2);

  // The same expression was accepted above; from here on making a filter from it raises.
  world.badFilterExpressions.insert(u"SEVERITY < 3");
  RuleList* again = MakeRuleList({rule});
  EXPECT_THROW(CreateFilterFromFilterDefinition(again->GetRule(0)->GetFilterDefinition()),
               std::invalid_argument);
  // The list still belongs to the test after the failed filter creation.
  again->Release();
}

TEST_F(FakesTest, DatabaseJournalsStoresAndSeesOverlap) {
  // IsConnected answers this flag, so it stays false although Connect is called.
  world.dbConnected = false;
  IDBAccess* db = CreateDbAccess();
  db->Connect();
  EXPECT_FALSE(db->IsConnected());
  ArchiveRecordset* syslog = db->OpenRecordset(u"SELECT TOP 1 * FROM SYSLOG_MESSAGES");

  FakeRowset rowset({{u"MESSAGE", FieldTypeText}});
  rowset.AddRow({{u"MESSAGE", std::u16string(u"a")}});
  rowset.AddRow();
  // Leaves row 1 as the one row to store, which storedRows must show as {1}.
  rowset.DiscardRow(0);
  // A store that starts a second store on the same recordset while it runs.
  bool nested = false;
  world.storeHook = [&](std::u16string_view) {
    // The inner store runs the hook again; the flag stops it there, or the stores would nest
    // without end.
    if (!nested) {
      nested = true;
      syslog->StoreRows(&rowset);
    }
  };
  EXPECT_EQ(syslog->StoreRows(&rowset), 1);
  // The outer store began alone and the inner one while it ran, so one of the two counts as
  // overlapping.
  EXPECT_EQ(world.overlappingStores, 1);
  ASSERT_EQ(world.stores.size(), 2u);
  EXPECT_EQ(world.stores[0].table, u"SYSLOG_MESSAGES");
  EXPECT_EQ(world.stores[0].storedRows, std::vector<int32_t>{1});

  // The hook refers to this test's locals, so it is taken out while they still exist.
  world.storeHook = nullptr;
  // The outer and inner stores were calls 1 and 2, so the next one is the third.
  world.faults.FailOn("ArchiveRecordset.StoreRows", 3);
  EXPECT_THROW(syslog->StoreRows(&rowset), std::runtime_error);
  syslog->Release();
  db->Disconnect();
  db->Release();
  // The prefix leaves out the factory's entry and those of the recordset.
  EXPECT_EQ(world.JournalOf("IDBAccess"),
            (std::vector<std::string>{"IDBAccess.Connect", "IDBAccess.IsConnected",
                                      "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM SYSLOG_MESSAGES)",
                                      "IDBAccess.Disconnect", "IDBAccess.Release"}));
  EXPECT_EQ(world.Live("IDBAccess"), 0);
  EXPECT_EQ(world.Live("ArchiveRecordset"), 0);
}

TEST_F(FakesTest, MonitorRecordsEveryArgument) {
  IMonitorDataManager* first = CreateMonitorDataManager();
  IMonitorDataManager* second = CreateMonitorDataManager();
  const EventTimestamp at = MakeTimestamp(2024, 2, 29, 23, 59, 58);
  // The second manager is used first, so the ids 2 and 1 checked below must come from the order of
  // creation, not of use. The level counts differ from one another, so a swap among the checked
  // ones would show.
  second->SendMonitorData(10, 4, 3, 2, 1, 6, 5, u"Syslog", u"PC1", 0, 0, at, 0, 1);
  first->SendSyslogTotals(7, u"PC2", 9, 2);
  ASSERT_EQ(world.monitorData.size(), 1u);
  const MonitorDataCall& call = world.monitorData[0];
  EXPECT_EQ(call.managerId, 2);
  EXPECT_EQ(call.archivedLevel4, 4);
  EXPECT_EQ(call.archivedOtherLevel, 6);
  EXPECT_EQ(call.archivedLevel5, 5);
  EXPECT_EQ(call.kind, u"Syslog");
  EXPECT_EQ(call.timestamp.second, 58);
  EXPECT_EQ(call.version, 1);
  ASSERT_EQ(world.syslogTotals.size(), 1u);
  EXPECT_EQ(world.syslogTotals[0].managerId, 1);
  EXPECT_EQ(world.syslogTotals[0].discarded, 2);
  DestroyMonitorDataManager(first);
  DestroyMonitorDataManager(second);
  // Null must be accepted and must leave the live count alone.
  DestroyMonitorDataManager(nullptr);
  EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
}

TEST_F(FakesTest, LogReadsOptionsAndKeepsByLevel) {
  int32_t handle = 0;
  // The arguments after the option list follow its names in order, texts and integers mixed: the
  // third name, CSV Log Path, gets the path and the fifth, CSV Limit, gets 5242880.
  EXPECT_EQ(OpenLog(&handle, u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;",
                    u"LogicProcessor", 1, u"/tmp/x/LogicProcessor.csv", 2, 5242880),
            1);
  EXPECT_EQ(handle, 42);
  ASSERT_EQ(world.openLogCalls.size(), 1u);
  const auto& values = world.openLogCalls[0].values;
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].first, u"Source");
  EXPECT_EQ(std::get<std::u16string>(values[2].second), u"/tmp/x/LogicProcessor.csv");
  EXPECT_EQ(std::get<int32_t>(values[4].second), 5242880);

  world.faults.FailOn("OpenLog", 2);
  // Cleared so that the 42 of the first call can't pass for an answer of this one. The planned
  // failure comes back as result 0 with the handle untouched, not as an exception.
  handle = 0;
  EXPECT_EQ(OpenLog(&handle, u"%Source;", u"x"), 0);
  EXPECT_EQ(handle, 0);

  SetLogLevel(42, 1);
  EXPECT_EQ(IsLogEntryKept(42, 1), 1);
  EXPECT_EQ(IsLogEntryKept(42, 3), 0);
  SetLogLevel(42, 3);
  EXPECT_EQ(IsLogEntryKept(42, 3), 1);
  // Level 2 and severity 3 differ, so the checks below tell the two arguments apart.
  WriteLogEntry(42, 2, 3, 0, 0, u"50%%");
  ASSERT_EQ(world.logEntries.size(), 1u);
  EXPECT_EQ(world.logEntries[0].text, u"50%%");
  EXPECT_EQ(world.logEntries[0].severity, 3);
  EXPECT_TRUE(world.Logged(u"50%%", 2));
}

TEST_F(FakesTest, RowsetMarksDiscardsAndRaisesOnMisuse) {
  FakeRowset rowset(SyslogColumns());
  // Date and time sit in separate columns. The TIME value still needs some date part, here
  // 1899-12-30, and the test reads just its minute.
  rowset.AddRow({{u"SOURCE_COMPUTER", std::u16string(u"host")},
                 {u"DATE", MakeTimestamp(2024, 1, 2)},
                 {u"TIME", MakeTimestamp(1899, 12, 30, 13, 14, 15)}});
  EventRow* row = rowset.GetRow(0);
  EXPECT_EQ(std::u16string(row->GetFieldTextByName(u"SOURCE_COMPUTER")), u"host");
  EXPECT_EQ(row->GetFieldTimeByName(u"TIME").minute, 14);
  EXPECT_EQ(row->GetFieldDateByName(u"DATE").day, 2);
  // The setters take the value first and the column name second.
  row->SetFieldTextByName(u"R1", u"RULE_NAME");
  row->SetFieldIntegerByName(3, u"PC_ALERT_LEVEL");
  EXPECT_EQ(rowset.Text(0, u"RULE_NAME"), u"R1");
  EXPECT_EQ(rowset.Integer(0, u"PC_ALERT_LEVEL"), 3);
  // An unknown column and an integer for MESSAGE raise the same exception type; a row past the end
  // raises std::out_of_range.
  EXPECT_THROW(row->GetFieldTextByName(u"NOPE"), std::invalid_argument);
  EXPECT_THROW(row->SetFieldIntegerByName(1, u"MESSAGE"), std::invalid_argument);
  EXPECT_THROW(rowset.GetRow(1), std::out_of_range);
  // The id depends on the columns, not on the rowset object: a second rowset with the same columns
  // gives the same one.
  EXPECT_EQ(row->GetLayoutId(), FakeRowset(SyslogColumns()).layoutId());
  EXPECT_NE(row->GetLayoutId(), FakeRowset(W3cColumns()).layoutId());
  // The rowset has a fault plan of its own, apart from world.faults. The AddRow and GetRow calls
  // above do not count as GetRowCount, so the first count below still passes.
  rowset.faults.FailOn("EventRowset.GetRowCount", 2);
  EXPECT_EQ(rowset.GetRowCount(), 1);
  EXPECT_THROW(rowset.GetRowCount(), std::runtime_error);
  rowset.ArchiveDone();
  EXPECT_EQ(rowset.archiveDoneCount, 1);
}

}  // namespace
}  // namespace lp::fakes
