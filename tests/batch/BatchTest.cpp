// ProcessEvents end to end through the exports: resolution, rule order,
// schedules, thresholds, archiving, counters, commands and the alert string.
#include <algorithm>
#include <iterator>
#include <string>

#include "batch/BatchTestSupport.h"
#include "fakes/QuickProgram.h"

namespace lp::fakes {
namespace {

// Runs batches of fake rows through ProcessEvents and checks the traces they leave: marks and
// discards in the rowset, and stores, totals, monitor reports and filter calls recorded in the
// shared world. A test first sets up computers, faults and the database state in the world, then
// creates a processor, then feeds it rowsets. The processor keeps its evaluators, name cache and
// threshold counts between batches, so several tests send a second batch to see what carries over.
// A log mark taken just before a batch limits the counted lines to that batch. Loops over cases
// reload the core so that no case sees another's records.
constexpr int kError = 0;
// These are the levels LogLinesSince pairs with each text. The progress lines checked further down
// carry level 2, written out there.
constexpr int kWarning = 1;

// The size test is needed as well as the character test, because all_of is true for an empty
// string and a row without an id would pass. Lowercase digits and hyphens are refused.
bool IsEventId(std::u16string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char16_t c) {
           return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
         });
}

TEST_F(BatchTest, SyslogSourcesResolveThroughTheCacheToSharedEvaluators) {
  world.resolvedNames = {{u"10.0.0.1", u"web"}, {u"web.example", u"web"}};
  const int32_t id = Create(1, u"syslog");

  FakeRowset first(SyslogColumns());
  AddSyslogRow(first, u"10.0.0.1", u"a");
  AddSyslogRow(first, u"10.0.0.1", u"b");
  AddSyslogRow(first, u"web.example", u"c");
  AddSyslogRow(first, u"unknown", u"d");
  const size_t mark = LogMark();
  core->ProcessEvents(id, &first);

  EXPECT_EQ(CountLogged(u"Looking up computer name ...", mark), 3);
  EXPECT_EQ(CountLogged(u"Computer name is web", mark), 2);
  // The source that does not resolve logs an empty name. The counts 2 and 1 fit together only if
  // CountLogged compares whole texts, since this text is also the start of the "web" lines.
  EXPECT_EQ(CountLogged(u"Computer name is ", mark), 1);
  EXPECT_EQ(first.Text(0, u"SOURCE_COMPUTER"), u"web");
  EXPECT_EQ(first.Text(2, u"SOURCE_COMPUTER"), u"web");
  // With no resolved name the source text itself serves as the computer name.
  EXPECT_EQ(first.Text(3, u"SOURCE_COMPUTER"), u"unknown");

  ILogicProcessor* processor = core->GetLogicProcessor(id);
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(processor->GetComputerCount(), 2);
  EXPECT_EQ(std::u16string(processor->GetComputerNameAt(0)), u"web");
  EXPECT_EQ(std::u16string(processor->GetComputerNameAt(1)), u"unknown");

  // One settings object per batch, one per evaluator made.
  EXPECT_EQ(world.faults.Count("CreateRulesSettings"), 3);

  // "unknown" is in the cache from the first batch although it did not resolve, so just "new" is
  // looked up here. It becomes the third computer, read through the processor pointer fetched
  // before this batch.
  FakeRowset second(SyslogColumns());
  AddSyslogRow(second, u"unknown", u"e");
  AddSyslogRow(second, u"new", u"f");
  const size_t mark2 = LogMark();
  core->ProcessEvents(id, &second);
  EXPECT_EQ(CountLogged(u"Looking up computer name ...", mark2), 1);
  EXPECT_EQ(processor->GetComputerCount(), 3);
}

// A row's SOURCE_COMPUTER ends as its computer's name: rewritten where the
// source resolves to another name or holds more than the name (a text with
// U+0000 is looked up up to it), left alone where it is the name already.
TEST_F(BatchTest, SourceComputerEndsAsTheComputerName) {
  world.resolvedNames = {{u"10.0.0.1", u"web"}};
  const int32_t id = Create(1, u"syslog");
  // The length is given because a string built from the bare literal would end at the U+0000 and
  // hold just "pc". The seven units are "pc", the zero and "tail".
  const std::u16string withZero(u"pc\0tail", 7);
  // The last two cases repeat earlier sources, so the stored name is checked for a source met
  // before as well as for a new one.
  const struct {
    std::u16string source;
    std::u16string stored;
  } cases[] = {{u"10.0.0.1", u"web"}, {u"pc", u"pc"}, {withZero, u"pc"}, {u"10.0.0.1", u"web"}, {u"pc", u"pc"}};
  FakeRowset rowset(SyslogColumns());
  for (const auto& c : cases) AddSyslogRow(rowset, c.source, u"m");
  core->ProcessEvents(id, &rowset);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rowset.Text(static_cast<int32_t>(i), u"SOURCE_COMPUTER"), cases[i].stored) << "row " << i;
  }
}

TEST_F(BatchTest, FirstMatchingRuleMarksTheRowAndLaterRulesAreNotTried) {
  FilterOnText();
  // Both rules have the same filter and would both match row 0, so the name and level found in the
  // row show which came first.
  world.computers[u"pc"].rules = {Rule(u"First", u"fail", 3), Rule(u"Second", u"fail", 4)};
  const int32_t id = Create(1, u"syslog");

  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"pc", u"login fail");
  AddSyslogRow(rowset, u"pc", u"all good");
  core->ProcessEvents(id, &rowset);

  EXPECT_EQ(rowset.Text(0, u"RULE_NAME"), u"First");
  EXPECT_EQ(rowset.Integer(0, u"PC_ALERT_LEVEL"), 3);
  EXPECT_TRUE(IsEventId(rowset.Text(0, u"VOQ_ID")));
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
  // Row 1 matches neither rule, so it is discarded and its RULE_NAME stays empty.
  EXPECT_TRUE(rowset.IsRowDiscarded(1));
  EXPECT_EQ(rowset.Text(1, u"RULE_NAME"), u"");

  // Row 0 stopped at the first rule; row 1 went through both.
  int secondRuleEvaluations = 0;
  // Each entry pairs a rule's expression with the row it was tried on, which lets the evaluations
  // be told apart by row pointer.
  for (const auto& [expression, row] : world.filterEvaluations) {
    if (row == rowset.GetRow(0)) {
      EXPECT_EQ(expression, u"fail");
    }
    secondRuleEvaluations += row == rowset.GetRow(1) ? 1 : 0;
  }
  EXPECT_EQ(secondRuleEvaluations, 2);
  ASSERT_EQ(world.stores.size(), 1u);
  EXPECT_EQ(world.stores[0].table, u"SYSLOG_MESSAGES");
  // The discarded row does not reach the store: of rows 0 and 1, just index 0 is listed.
  EXPECT_EQ(world.stores[0].storedRows, (std::vector<int32_t>{0}));
  EXPECT_EQ(rowset.archiveDoneCount, 1);
}

// The row is Monday 10:00 (hour number 11). Day strings: Monday has hour 10
// set in "set", nothing in "unset".
TEST_F(BatchTest, ScheduleModesDecideWhetherARuleIsTried) {
  // Mode 1 tries the rule when the row's hour is set in the day string, and mode 2 when it is not.
  // Modes 0 and 3 try it even with the hour unset. An empty string acts as one with no hour set,
  // so mode 1 skips the rule and mode 2 tries it.
  struct Case {
    int32_t mode;
    const char16_t* notString;
    bool tried;
  } cases[] = {
      {0, u"0,0,0,0,0,0,0,", true},     {1, u"400,0,0,0,0,0,0,", true},
      {1, u"0,0,0,0,0,0,0,", false},    {2, u"400,0,0,0,0,0,0,", false},
      {2, u"0,0,0,0,0,0,0,", true},     {3, u"0,0,0,0,0,0,0,", true},
      {1, u"", false},                  {2, u"", true},
  };
  for (const Case& c : cases) {
    Reload();
    // The fakes' default filter lets the row pass, so whether the row is kept depends on the
    // schedule alone.
    RuleSpec rule = Rule(u"R", u"");
    rule.notMode = c.mode;
    world.computers[u"pc"].rules = {rule};
    world.computers[u"pc"].notString = c.notString;
    const int32_t id = Create(1, u"syslog");
    FakeRowset rowset(SyslogColumns());
    AddSyslogRow(rowset, u"pc", u"x", 10);
    core->ProcessEvents(id, &rowset);
    // A rule outside its schedule is skipped before its filter runs. The row then has no rule to
    // match and is discarded, as the last check of the loop shows.
    EXPECT_EQ(world.filterEvaluations.size(), c.tried ? 1u : 0u)
        << "mode " << c.mode << " day strings " << Utf8(c.notString);
    EXPECT_EQ(rowset.IsRowDiscarded(0), !c.tried);
  }
}

TEST_F(BatchTest, ThresholdHoldsRowsBackUntilTheCountIsReachedAcrossBatches) {
  // Held rows stay in the archive as evidence, counted as archived, with no
  // alert; `held: discard` drops them as the first thresholds did.
  for (const bool keepHeld : {true, false}) {
    SCOPED_TRACE(keepHeld ? "held rows kept" : "held rows discarded");
    Reload();
    RuleSpec rule = Rule(u"Burst", u"");
    rule.thresholdEnabled = true;
    // Three matches within 60 seconds are needed. The rows at 10:00:00 and 10:00:30 make two, so
    // the whole first batch is held back.
    rule.thresholdCount = 3;
    rule.thresholdInterval = 60;
    rule.keepsHeldRows = keepHeld;
    rule.actions.emailAlert = true;
    world.computers[u"pc"].rules = {rule};
    const int32_t id = Create(1, u"syslog");

    FakeRowset first(SyslogColumns());
    AddSyslogRow(first, u"pc", u"x", 10, 0, 0);
    AddSyslogRow(first, u"pc", u"x", 10, 0, 30);
    core->ProcessEvents(id, &first);
    EXPECT_EQ(first.IsRowDiscarded(0), !keepHeld);
    EXPECT_EQ(first.IsRowDiscarded(1), !keepHeld);
    EXPECT_EQ(first.Text(1, u"RULE_NAME"), u"Burst");  // marked, then held back
    // The rule asks for an email alert, but a held row raises none, whether it is kept or
    // discarded.
    EXPECT_EQ(std::u16string(core->GetAlerterString(id)), u"");

    FakeRowset second(SyslogColumns());
    AddSyslogRow(second, u"pc", u"x", 10, 0, 50);
    AddSyslogRow(second, u"pc", u"x", 10, 2, 0);
    // The count carries over from the first batch: the row at 10:00:50 is the third within 60
    // seconds of 10:00:00 and passes. At 10:02:00 the earlier rows lie more than 60 seconds back,
    // so that row is held again.
    core->ProcessEvents(id, &second);
    EXPECT_FALSE(second.IsRowDiscarded(0));
    EXPECT_EQ(second.IsRowDiscarded(1), !keepHeld);
    const std::u16string alerts = core->GetAlerterString(id);
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(), u'<') > 0, true);

    ASSERT_EQ(world.monitorData.size(), 2u);
    // Held rows that are discarded are missing from this count, though they were received: the
    // first batch reports 0 and the second 1, for the row that passed.
    EXPECT_EQ(world.monitorData[0].rows, keepHeld ? 2 : 0);  // two received, held
    EXPECT_EQ(world.monitorData[0].archivedLevel1, keepHeld ? 2 : 0);
    EXPECT_EQ(world.monitorData[1].rows, keepHeld ? 2 : 1);
    EXPECT_EQ(world.monitorData[1].archivedLevel1, keepHeld ? 2 : 1);
    // Each batch's reports end with one ReportsDone, after the last report.
    EXPECT_EQ(world.reportsDone, 2);
    // The journal keeps the calls in order, so its last entry shows that no report followed the
    // closing call.
    const auto monitorCalls = world.JournalOf("IMonitorDataManager");
    ASSERT_FALSE(monitorCalls.empty());
    EXPECT_EQ(monitorCalls.back(), "IMonitorDataManager.ReportsDone");
  }
}

// Three ways around the rules, one row each. Rows of a disabled or refused computer are discarded.
// A computer that archives everything keeps its row and gives it an id without trying its rule.
TEST_F(BatchTest, DisabledNotAcceptedAndArchiveAllComputers) {
  world.computers[u"off"].enabled = false;
  world.computers[u"off"].rules = {Rule(u"R", u"")};
  world.computers[u"refused"].accepted = false;
  world.computers[u"keepall"].archiveAll = true;
  world.computers[u"keepall"].rules = {Rule(u"R", u"")};
  const int32_t id = Create(1, u"syslog");

  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"off", u"x");
  AddSyslogRow(rowset, u"refused", u"x");
  AddSyslogRow(rowset, u"keepall", u"x");
  // The field is filled beforehand so that the test can tell a name left alone from one cleared or
  // overwritten.
  rowset.Set(2, u"RULE_NAME", std::u16string(u"as it was"));
  core->ProcessEvents(id, &rowset);

  EXPECT_TRUE(rowset.IsRowDiscarded(0));
  EXPECT_TRUE(rowset.IsRowDiscarded(1));
  EXPECT_FALSE(rowset.IsRowDiscarded(2));
  EXPECT_TRUE(IsEventId(rowset.Text(2, u"VOQ_ID")));
  EXPECT_EQ(rowset.Text(2, u"RULE_NAME"), u"as it was");
  // "off" and "keepall" both have a rule that would match, so an empty list shows that their rules
  // were passed over.
  EXPECT_TRUE(world.filterEvaluations.empty());

  ASSERT_EQ(world.syslogTotals.size(), 3u);
  // Totals are reported per computer, also for the two whose row was dropped. Here received equals
  // archived plus discarded for each of them.
  for (const auto& totals : world.syslogTotals) {
    const bool kept = totals.computer == u"keepall";
    EXPECT_EQ(totals.received, 1);
    EXPECT_EQ(totals.archived, kept ? 1 : 0) << Utf8(totals.computer);
    EXPECT_EQ(totals.discarded, kept ? 0 : 1) << Utf8(totals.computer);
  }
  for (const auto& data : world.monitorData) {
    EXPECT_EQ(data.kind, u"Syslog");
    // A row kept by archive-all has no matching rule to give it a level, so it counts under the
    // other level, although the computer's rule has level 1.
    EXPECT_EQ(data.archivedOtherLevel, data.computer == u"keepall" ? 1 : 0);
  }
}

TEST_F(BatchTest, W3cArchiveAllStampsEveryRowAndSetsTheCounters) {
  world.computers[u"www"].archiveAll = true;
  RuleSpec rule = Rule(u"R", u"");
  rule.actions.runCommand = true;
  // The rule would launch a program if it were tried, so the missing launch line further down
  // shows that archive-all also skips the actions.
  rule.actions.commandLine = QuickProgram();
  world.computers[u"www"].rules = {rule};
  const int32_t id = Create(2, u"www");

  FakeRowset rowset(W3cColumns());
  for (int i = 0; i < 3; ++i) AddW3cRow(rowset, u"/index.html");
  const size_t mark = LogMark();
  core->ProcessEvents(id, &rowset);

  EXPECT_EQ(rowset.Text(0, u"VOQ_ID").size(), 32u);
  EXPECT_NE(rowset.Text(0, u"VOQ_ID"), rowset.Text(1, u"VOQ_ID"));
  EXPECT_NE(rowset.Text(1, u"VOQ_ID"), rowset.Text(2, u"VOQ_ID"));
  // No discard call was made at all, which is stricter than asking whether the rows ended up
  // discarded.
  EXPECT_TRUE(rowset.discardCalls.empty());
  EXPECT_TRUE(world.filterEvaluations.empty());
  EXPECT_EQ(CountLogged(u"Command: " + QuickProgram() + u" successfully launched", mark), 0);
  ASSERT_EQ(world.monitorData.size(), 1u);
  EXPECT_EQ(world.monitorData[0].kind, u"W3C");
  // These rows have no source column. The computer is the name given when the processor was
  // created.
  EXPECT_EQ(world.monitorData[0].computer, u"www");
  EXPECT_EQ(world.monitorData[0].rows, 3);
  EXPECT_EQ(world.monitorData[0].archivedOtherLevel, 3);
  // The syslog totals belong to the syslog kind. A W3C batch reports through the monitor data
  // alone.
  EXPECT_TRUE(world.syslogTotals.empty());
  ASSERT_EQ(world.stores.size(), 1u);
  EXPECT_EQ(world.stores[0].table, u"W3CELF_ENTRIES");
}

TEST_F(BatchTest, AlertLevelsAndArchivingOffAreCountedApart) {
  std::vector<RuleSpec> rules;
  // Rule L0 matches "level0" and has level 0, and so on up to 6. The texts differ in their digit,
  // so each row matches exactly one rule.
  for (int level = 0; level <= 6; ++level) {
    rules.push_back(Rule(u"L" + std::u16string(1, static_cast<char16_t>(u'0' + level)),
                         u"level" + std::u16string(1, static_cast<char16_t>(u'0' + level)), level));
  }
  RuleSpec quiet = Rule(u"Quiet", u"quiet", 2);
  // Archiving is off but an SMS alert is on, so the test can show that a row left out of the
  // archive still raises its alert.
  quiet.actions.archive = false;
  quiet.actions.smsAlert = true;
  rules.push_back(quiet);
  FilterOnText();
  world.computers[u"pc"].rules = rules;
  const int32_t id = Create(1, u"syslog");

  FakeRowset rowset(SyslogColumns());
  for (int level = 0; level <= 6; ++level) {
    AddSyslogRow(rowset, u"pc", u"level" + std::u16string(1, static_cast<char16_t>(u'0' + level)));
  }
  AddSyslogRow(rowset, u"pc", u"quiet");
  core->ProcessEvents(id, &rowset);

  ASSERT_EQ(world.monitorData.size(), 1u);
  const MonitorDataCall& data = world.monitorData[0];
  EXPECT_EQ(data.archivedLevel1, 1);
  EXPECT_EQ(data.archivedLevel2, 1);
  EXPECT_EQ(data.archivedLevel3, 1);
  EXPECT_EQ(data.archivedLevel4, 1);
  EXPECT_EQ(data.archivedLevel5, 1);
  EXPECT_EQ(data.archivedOtherLevel, 2);  // levels 0 and 6
  ASSERT_EQ(world.syslogTotals.size(), 1u);
  EXPECT_EQ(world.syslogTotals[0].received, 8);
  // Of 8 rows received, 7 are archived and 0 are counted as discarded. The quiet row makes up the
  // difference, so these totals need not add up.
  EXPECT_EQ(world.syslogTotals[0].archived, 7);
  EXPECT_EQ(world.syslogTotals[0].discarded, 0);  // the quiet row is left out, not counted
  // The monitor count includes the quiet row, because a rule matched it, while the level counters
  // above add up to 7.
  EXPECT_EQ(data.rows, 8);
  EXPECT_TRUE(rowset.IsRowDiscarded(7));
  const std::u16string alerts = core->GetAlerterString(id);
  EXPECT_NE(alerts.find(u"<alert type=\"sms\">"), std::u16string::npos);
}

TEST_F(BatchTest, SyslogCommandsRunAfterTheirRowAndW3cCommandsAfterTheBatch) {
  auto commandRule = [](std::u16string name, std::u16string filter) {
    RuleSpec rule = Rule(std::move(name), std::move(filter));
    rule.actions.runCommand = true;
    // The filter text becomes the program's argument, so each launch line names the rule it came
    // from. It is read from the rule because the parameter has been moved from. The quotes keep a
    // program path with spaces in one piece.
    rule.actions.commandLine = u"\"" + QuickProgram() + u"\" " + rule.filterExpression;
    return rule;
  };
  FilterOnText();
  world.computers[u"pc"].rules = {commandRule(u"A", u"one"), commandRule(u"B", u"two")};
  world.computers[u"www"].rules = {commandRule(u"A", u"/one"), commandRule(u"B", u"/two")};

  const int32_t syslog = Create(1, u"syslog");
  FakeRowset rows(SyslogColumns());
  AddSyslogRow(rows, u"pc", u"one");
  AddSyslogRow(rows, u"pc", u"two");
  size_t mark = LogMark();
  core->ProcessEvents(syslog, &rows);
  std::vector<std::string> order;
  for (const auto& [text, level] : LogLinesSince(mark)) {
    // The "Archive flag" line is logged once per evaluated row and marks where that row begins.
    // Lines saying that a command ended are left out, because they come whenever the program exits
    // and could fall anywhere in the order.
    if (text == "Archive flag not set, processing all rows." ||
        (text.starts_with("Command:") && text.find(" ended ") == std::string::npos)) {
      order.push_back(text);
    }
  }
  const std::string program = "\"" + Utf8(QuickProgram()) + "\"";
  // For syslog each launch comes before the next row is evaluated.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Archive flag not set, processing all rows.",
                       "Command: " + program + " one successfully launched",
                       "Archive flag not set, processing all rows.",
                       "Command: " + program + " two successfully launched"}));

  const int32_t w3c = Create(2, u"www");
  FakeRowset entries(W3cColumns());
  AddW3cRow(entries, u"/one");
  AddW3cRow(entries, u"/two");
  AddW3cRow(entries, u"/one");
  mark = LogMark();
  core->ProcessEvents(w3c, &entries);
  order.clear();
  for (const auto& [text, level] : LogLinesSince(mark)) {
    if (text == "Archive flag not set, processing all rows." ||
        (text.starts_with("Command:") && text.find(" ended ") == std::string::npos)) {
      order.push_back(text);
    }
  }
  const std::string evaluated = "Archive flag not set, processing all rows.";
  // For W3C all three evaluations come first, then the launches in row order. The command for
  // "/one" runs twice, once for each matching row.
  EXPECT_EQ(order, (std::vector<std::string>{evaluated, evaluated, evaluated,
                                             "Command: " + program + " /one successfully launched",
                                             "Command: " + program + " /two successfully launched",
                                             "Command: " + program + " /one successfully launched"}));
}

// Whether the store raises or there is no connection, the batch must still signal the rowset once
// and send its monitor report.
TEST_F(BatchTest, ArchiveFailuresAreLoggedAndTheBatchGoesOn) {
  struct Case {
    const char* what;
    bool connected;
    bool storeFails;
    const char16_t* expected;
  } cases[] = {
      {"store raises", true, true, u"Error storing syslog events into database: fake failure: ArchiveRecordset.StoreRows"},
      {"connection test answered false", false, false, u"Syslog recordset not initialized: a batch of 5 rows refused."},
  };
  for (const Case& c : cases) {
    Reload();
    // The connection state has to be set before Create, because the processor makes its first
    // attempt to open the archive there.
    world.dbConnected = c.connected;
    // The number says which call raises, here the first. The text of the fake failure then ends up
    // in the logged error.
    if (c.storeFails) world.faults.FailOn("ArchiveRecordset.StoreRows", 1);
    const int32_t id = Create(1, u"syslog");
    FakeRowset rowset(SyslogColumns());
    for (int i = 0; i < 5; ++i) AddSyslogRow(rowset, u"pc", u"x");
    const size_t mark = LogMark();
    core->ProcessEvents(id, &rowset);
    const LogLines lines = LogLinesSince(mark);
    // Text and level must both match, so an error logged at another level would not be found.
    auto has = [&](const std::string& text, int level) {
      return std::find(lines.begin(), lines.end(), std::pair<std::string, int>(text, level)) !=
             lines.end();
    };
    // Both progress lines are written before the outcome is known, so they appear in the refused
    // case too.
    EXPECT_TRUE(has("Storing 5 events to database", 2)) << c.what;
    EXPECT_TRUE(has("Storing 5 syslog events to database", 2)) << c.what;
    EXPECT_TRUE(has(Utf8(c.expected), kError)) << c.what;
    EXPECT_EQ(rowset.archiveDoneCount, 1) << c.what;
    EXPECT_EQ(world.monitorData.size(), 1u) << c.what;
  }
}

// A processor whose archive could not be opened connects again before a
// batch, so a database mended meanwhile takes the rows; while it stays away,
// each batch is refused with its size logged, and the attempts are spaced.
TEST_F(BatchTest, AnArchiveThatCouldNotBeOpenedIsTriedAgainBeforeABatch) {
  world.dbConnected = false;
  const int32_t id = Create(1, u"syslog");
  // Creating the processor already makes one attempt, and the limits below include it.
  EXPECT_EQ(world.JournalOf("CreateDbAccess").size(), 1u);
  for (int batch = 0; batch < 5; ++batch) {
    FakeRowset rowset(SyslogColumns());
    for (int i = 0; i < 3; ++i) AddSyslogRow(rowset, u"pc", u"x");
    core->ProcessEvents(id, &rowset);
    EXPECT_EQ(rowset.archiveDoneCount, 1);
  }
  EXPECT_TRUE(world.stores.empty());
  // The refusal is logged for each of the five batches, also for those that did not try to
  // connect.
  EXPECT_EQ(CountLogged(u"Syslog recordset not initialized: a batch of 3 rows refused."), 5);
  // The first batch tried at once; the next ones waited for the retry delay.
  const size_t attempts = world.JournalOf("CreateDbAccess").size();
  // One attempt at creation and one before the first batch make two. A third is allowed in case
  // the loop runs long enough for the retry delay to pass.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 3u);
  EXPECT_EQ(world.Live("IDBAccess"), 1);  // the failed ones were released

  // The database comes back after the processor was made: its first batch
  // connects and is stored.
  Reload();
  world.dbConnected = false;
  const int32_t again = Create(1, u"syslog");
  // The database is switched on after the processor's own attempt failed, so the store below can
  // succeed only through a new connection.
  world.dbConnected = true;
  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"pc", u"stored");
  core->ProcessEvents(again, &rowset);
  ASSERT_EQ(world.stores.size(), 1u);
  // The failed attempt at creation and the successful one before the batch make two.
  EXPECT_EQ(world.JournalOf("CreateDbAccess").size(), 2u);
}

TEST_F(BatchTest, EmptyBatchesArchiveNothingButStillReport) {
  const int32_t syslog = Create(1, u"syslog");
  FakeRowset none(SyslogColumns());
  size_t mark = LogMark();
  core->ProcessEvents(syslog, &none);
  // The batch's own settings object is made even without rows and is released by the time the call
  // returns.
  EXPECT_EQ(world.faults.Count("CreateRulesSettings"), 1);
  EXPECT_EQ(world.Live("IRulesSettings"), 0);
  EXPECT_TRUE(world.stores.empty());
  // With no rows there is nothing to archive, and the rowset gets no signal that archiving is
  // done.
  EXPECT_EQ(none.archiveDoneCount, 0);
  EXPECT_EQ(CountLogged(u"No events to archive...", mark), 1);

  const int32_t w3c = Create(2, u"www");
  FakeRowset empty(W3cColumns());
  mark = LogMark();
  core->ProcessEvents(w3c, &empty);
  const LogLines lines = LogLinesSince(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::pair<std::string, int>("Processing 0 w3c events", 2)),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::pair<std::string, int>("No events to archive...", kWarning)),
            lines.end());
  // A W3C processor has its one computer from its own name, so the evaluator exists even when no
  // row arrived.
  EXPECT_EQ(core->GetLogicProcessor(w3c)->GetComputerCount(), 1);
  // The single report is the W3C one. The empty syslog batch had met no computer and so had none
  // to report on.
  ASSERT_EQ(world.monitorData.size(), 1u);
  EXPECT_EQ(world.monitorData[0].rows, 0);
}

TEST_F(BatchTest, MonitorReportsCarryTheBatchCountersAndResetThem) {
  FilterOnText();
  world.computers[u"pc"].rules = {Rule(u"R", u"keep", 4)};
  const int32_t id = Create(1, u"syslog");
  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"pc", u"keep");
  AddSyslogRow(rowset, u"pc", u"drop");
  AddSyslogRow(rowset, u"pc", u"drop");
  core->ProcessEvents(id, &rowset);
  // An empty second batch would show any counts left over from the first.
  FakeRowset quiet(SyslogColumns());
  core->ProcessEvents(id, &quiet);

  ASSERT_EQ(world.syslogTotals.size(), 1u);  // the second batch brought no rows
  EXPECT_EQ(world.syslogTotals[0].archived, 1);
  EXPECT_EQ(world.syslogTotals[0].received, 3);
  EXPECT_EQ(world.syslogTotals[0].discarded, 2);
  ASSERT_EQ(world.monitorData.size(), 2u);
  // The references point into a vector that grows with each report, so they are taken after the
  // last batch has run.
  const MonitorDataCall& first = world.monitorData[0];
  // The monitor data counts the one row that matched, whereas the syslog totals count all three
  // received.
  EXPECT_EQ(first.rows, 1);
  EXPECT_EQ(first.archivedLevel4, 1);
  EXPECT_EQ(first.computer, u"pc");
  EXPECT_EQ(first.reserved1, 0);
  EXPECT_EQ(first.reserved2, 0);
  EXPECT_EQ(first.reserved3, 0);
  EXPECT_EQ(first.version, 2);
  EXPECT_GE(first.timestamp.year, 2024);
  // The report's time is in whole seconds.
  EXPECT_EQ(first.timestamp.fraction, 0u);
  const MonitorDataCall& second = world.monitorData[1];
  // A known computer is reported again with zeros, unlike the syslog totals, which skip a batch
  // without rows.
  EXPECT_EQ(second.rows, 0);
  EXPECT_EQ(second.archivedLevel4, 0);
}

// When no evaluator can be made, the rows are neither judged nor discarded, so they are stored
// rather than lost.
TEST_F(BatchTest, RowsOfAComputerWhoseEvaluatorCannotBeMadeStayInTheBatch) {
  world.computers[u"pc"].rules = {Rule(u"R", u"")};
  // The batch's own settings object is the first made; the evaluator's the second.
  world.faults.FailOn("IRulesSettings.GetRules", 1);
  const int32_t id = Create(1, u"syslog");
  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"pc", u"x");
  const size_t mark = LogMark();
  core->ProcessEvents(id, &rowset);
  EXPECT_EQ(CountLogged(u"Unexpected exception on init computer evaluator", mark), 1);
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
  ASSERT_EQ(world.stores.size(), 1u);
  EXPECT_EQ(world.stores[0].storedRows, (std::vector<int32_t>{0}));
  // The failed evaluator is not kept, so the computer does not appear in the list.
  EXPECT_EQ(core->GetLogicProcessor(id)->GetComputerCount(), 0);

  // The fakes count calls across batches. The syslog batch used the first GetRules call, so the
  // W3C evaluator's is the second.
  world.faults.FailOn("IRulesSettings.GetRules", 2);
  const int32_t w3c = Create(2, u"www");
  FakeRowset entries(W3cColumns());
  AddW3cRow(entries, u"/");
  core->ProcessEvents(w3c, &entries);
  EXPECT_FALSE(entries.IsRowDiscarded(0));
  EXPECT_EQ(entries.archiveDoneCount, 1);
}

TEST_F(BatchTest, ARowThatFailsEvaluationIsKeptAndCountedAsReceivedOnly) {
  world.computers[u"pc"].rules = {Rule(u"R", u"")};
  const int32_t id = Create(1, u"syslog");
  FakeRowset rowset(SyslogColumns());
  // Unlike the rows of AddSyslogRow, this one has no MESSAGE and is dated 1899. Its evaluation
  // raises, and the normal row after it must still be handled.
  rowset.AddRow({{u"SOURCE_COMPUTER", std::u16string(u"pc")},
                 {u"DATE", MakeTimestamp(1899, 12, 31)},
                 {u"TIME", MakeTimestamp(1899, 12, 31, 10)}});
  AddSyslogRow(rowset, u"pc", u"fine");
  core->ProcessEvents(id, &rowset);
  EXPECT_FALSE(rowset.IsRowDiscarded(0));
  EXPECT_FALSE(rowset.IsRowDiscarded(1));
  EXPECT_EQ(rowset.Text(1, u"RULE_NAME"), u"R");
  EXPECT_EQ(CountLogged(u"Unexpected exception processing events"), 1);
  ASSERT_EQ(world.syslogTotals.size(), 1u);
  // Two rows received, one archived, none discarded: the failed row is in neither of the last two
  // counts, though it stays in the rowset.
  EXPECT_EQ(world.syslogTotals[0].received, 2);
  EXPECT_EQ(world.syslogTotals[0].archived, 1);
  EXPECT_EQ(world.syslogTotals[0].discarded, 0);
}

// The batch's settings end in a destructor: a Release that raises is logged
// and ends neither the batch nor the host.
TEST_F(BatchTest, ABatchWhoseSettingsRaiseOnReleaseIsStoredAndReported) {
  world.computers[u"pc"].rules = {Rule(u"R", u"")};
  const int32_t id = Create(1, u"syslog");
  FakeRowset first(SyslogColumns());
  AddSyslogRow(first, u"pc", u"a");
  core->ProcessEvents(id, &first);  // makes the evaluator, whose settings end without fault

  // The next Release is made to raise by adding one to the calls so far. The evaluator for "pc"
  // already exists, so the second batch makes no settings but its own, and that is the object hit.
  world.faults.FailOn("IRulesSettings.Release", world.faults.Count("IRulesSettings.Release") + 1);
  FakeRowset second(SyslogColumns());
  AddSyslogRow(second, u"pc", u"b");
  const size_t mark = LogMark();
  core->ProcessEvents(id, &second);
  EXPECT_EQ(CountLogged(u"Unexpected exception when releasing rules settings", mark), 1);
  // The failure is handled where the settings end and does not reach the handler around the whole
  // batch.
  EXPECT_EQ(CountLogged(u"Unexpected exception on process events", mark), 0);
  ASSERT_EQ(world.stores.size(), 2u);
  // The second batch's row is stored as usual, and the evaluator made earlier still marks it with
  // its rule.
  EXPECT_EQ(world.stores[1].storedRows, (std::vector<int32_t>{0}));
  EXPECT_EQ(second.Text(0, u"RULE_NAME"), u"R");
  ASSERT_EQ(world.syslogTotals.size(), 2u);
  EXPECT_EQ(world.syslogTotals[1].received, 1);
}

}  // namespace
}  // namespace lp::fakes
