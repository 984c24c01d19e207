/*
 * Builds computer evaluators into a log processor and checks what they read, own, log and release.
 * A fixture test describes computers and rules in the shared fake world, gets a processor from the
 * fixture, and calls CreateComputerEvaluator, which reads the settings and registers the result in
 * both the processor's name map and its ordered list. The fakes record calls, log texts and counts
 * of live objects, so ownership is checked by comparing those counts with a baseline taken in
 * SetUp. The world is shared between tests, so it has to be reset before anything is described in
 * it. Planned faults drive the error paths, and the last tests cover bounds checking and counter
 * overflow.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluators/ComputerEvaluator.h"
#include "evaluators/ElementAt.h"
#include "matching/RowEvaluation.h"
#include "fakes/FakeMonitor.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeSettings.h"
#include "fakes/FakeWorld.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

using fakes::TheWorld;

// Seven groups, each closed by a comma. The trailing comma must not produce an eighth group: the
// tests expect exactly seven day strings from this value.
const std::u16string kEveryHour = u"ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,";

// Fields other than the name and the filter keep the defaults of RuleSpec; tests that need actions
// set them afterwards.
fakes::RuleSpec NamedRule(std::u16string name, std::u16string filter) {
  fakes::RuleSpec wanted;
  wanted.name = std::move(name);
  wanted.filterExpression = std::move(filter);
  return wanted;
}

// A processor of the given kind, as the spine makes it; the evaluators are
// created into it and destroyed with it.
class ComputerEvaluatorTest : public ::testing::Test {
 protected:
  // Takes the baseline after the reset. The order of the names is the index order that
  // ExpectNothingLive relies on. Tests that loop call this again by hand, which appends four more
  // entries, while indexes 0 to 3 go on holding the first baseline.
  void SetUp() override {
    TheWorld().Reset();
    for (const char* name : {"IRulesSettings", "RuleList", "IFilter", "IFieldExtractor"}) {
      liveBefore_.push_back(TheWorld().Live(name));
    }
  }
  // The processor is released before the count, because its evaluators hold rule lists and
  // filters. Setting the pointer to null lets this run twice in one test, and lets a test release
  // the processor itself, without a second Release.
  void TearDown() override {
    if (processor_ != nullptr) processor_->Release();
    processor_ = nullptr;
    ExpectNothingLive();
  }

  // Call this once between SetUp and TearDown: another call overwrites processor_, and the earlier
  // processor would then not be released. The fixture keeps ownership; the reference is valid
  // until the Release.
  LogicProcessorInst& Processor(int32_t kind = kProcessorKindSyslog) {
    processor_ = new LogicProcessorInst(u"Processor");
    processor_->kind = static_cast<ProcessorKind>(kind);
    return *processor_;
  }

  // The arguments are how many objects may be alive above the baseline. For example (0, 1, 3)
  // expects no settings object, one rule list and three filters. Field extractors have no
  // allowance, so they must be back at the baseline at every call.
  void ExpectNothingLive(int rulesSettings = 0, int ruleLists = 0, int filters = 0) {
    EXPECT_EQ(TheWorld().Live("IRulesSettings"), liveBefore_[0] + rulesSettings);
    EXPECT_EQ(TheWorld().Live("RuleList"), liveBefore_[1] + ruleLists);
    EXPECT_EQ(TheWorld().Live("IFilter"), liveBefore_[2] + filters);
    EXPECT_EQ(TheWorld().Live("IFieldExtractor"), liveBefore_[3]);
  }

  // The log texts written since `mark` entries.
  static std::vector<std::u16string> LogSince(size_t mark) {
    std::vector<std::u16string> texts = TheWorld().LogTexts();
    // The clamp keeps the start iterator within the vector: a mark beyond the end gives an empty
    // result.
    return {texts.begin() + static_cast<std::ptrdiff_t>(std::min(mark, texts.size())), texts.end()};
  }

  // Owned through Release; null while no processor exists.
  LogicProcessorInst* processor_ = nullptr;
  // Live counts by index: 0 IRulesSettings, 1 RuleList, 2 IFilter, 3 IFieldExtractor.
  std::vector<int> liveBefore_;
};

// The evaluator takes over the rule list but only borrows the monitor manager. The list disappears
// with the inner block although the test does not release it, while the manager has to be
// destroyed by the test, after the evaluator.
TEST_F(ComputerEvaluatorTest, ConstructionStoresItsValuesAndDestructionReleasesTheList) {
  AlertTemplates templates;
  RuleList* rules = fakes::MakeRuleList({NamedRule(u"A", u"")});
  IMonitorDataManager* monitor = CreateMonitorDataManager();
  {
    ComputerEvaluator evaluator(u"PC1", rules, &templates, kW3cProcessor, monitor);
    EXPECT_EQ(evaluator.computerName, u"PC1");
    EXPECT_EQ(evaluator.ruleList, rules);
    EXPECT_EQ(evaluator.alerts.Templates(), &templates);
    EXPECT_EQ(evaluator.monitorDataManager, monitor);
    EXPECT_EQ(evaluator.processorKind, 2);
    EXPECT_TRUE(evaluator.ruleEvaluators.empty() && evaluator.pendingCommands.empty() &&
                evaluator.alerts.Empty() && evaluator.dayStrings.empty());
    EXPECT_TRUE(evaluator.notString.empty());
    EXPECT_FALSE(evaluator.archiveAll || evaluator.disabled || evaluator.notAccepted);
    const BatchCounters& counters = evaluator.counters;
    // The counters are unsigned, so a single comparison of the sum covers all nine new counters.
    EXPECT_EQ(counters.received + counters.archived + counters.discarded + counters.level1 + counters.level2 +
                  counters.level3 + counters.level4 + counters.level5 + counters.otherLevel,
              0u);
    // The list is still alive here, held by the evaluator; no filter exists because no rule
    // evaluator was made from it.
    ExpectNothingLive(0, 1, 0);
  }
  ExpectNothingLive();
  DestroyMonitorDataManager(monitor);
}

TEST_F(ComputerEvaluatorTest, ComputerWithoutRulesIsReadAndRegistered) {
  TheWorld().computers[u"PC1"].notString = kEveryHour;
  LogicProcessorInst& processor = Processor();
  // Cleared once the processor exists, so that the exact comparison below covers only the creation
  // of the evaluator. The log mark serves the same purpose for the log.
  TheWorld().journal.clear();
  const size_t logMark = TheWorld().LogTexts().size();

  CreateComputerEvaluator(processor, u"PC1");

  // Stops the test here if the name is missing, since at() below would throw.
  ASSERT_EQ(processor.evaluatorsByName.count(u"PC1"), 1u);
  ComputerEvaluator* evaluator = processor.evaluatorsByName.at(u"PC1").get();
  EXPECT_EQ(processor.evaluators, std::vector<ComputerEvaluator*>{evaluator});
  EXPECT_EQ(evaluator->computerName, u"PC1");
  EXPECT_TRUE(evaluator->ruleEvaluators.empty());
  EXPECT_NE(evaluator->ruleList, nullptr);
  EXPECT_EQ(evaluator->alerts.Templates(), &processor.alertTemplates);
  EXPECT_EQ(evaluator->monitorDataManager, processor.monitorDataManager);
  EXPECT_EQ(evaluator->processorKind, kProcessorKindSyslog);
  EXPECT_EQ(evaluator->notString, kEveryHour);
  EXPECT_EQ(evaluator->dayStrings, std::vector<std::u16string>(7, u"ffffff"));

  // The whole sequence is compared, so an added, dropped or reordered settings call fails the
  // test. GetNotString is expected twice, and the settings object is released at the end, once
  // everything has been read.
  EXPECT_EQ(TheWorld().JournalOf("IRulesSettings"),
            (std::vector<std::string>{
                "IRulesSettings.GetRules(PC1,1)", "IRulesSettings.GetArchiveAll(PC1,1)",
                "IRulesSettings.IsComputerEnabled(PC1)", "IRulesSettings.IsAccepted(PC1,1)",
                "IRulesSettings.GetNotString(PC1)", "IRulesSettings.GetNotString(PC1)",
                "IRulesSettings.GetExtractors(PC1,1)",
                "IRulesSettings.Release"}));
  // The NOT string is logged as an entry of its own, after its announcement.
  EXPECT_EQ(LogSince(logMark),
            (std::vector<std::u16string>{
                u"Init computer evaluator for PC1 ...", u"Getting rules for computer ...",
                u"Getting flags for computer ...", u"Getting archive all for computer ...",
                u"Getting disabled for computer ...", u"Getting accept for computer ...",
                u"Getting NOT for computer ...", u"Setting NOT string", kEveryHour,
                u"Creating rule evaluators ..."}));
  // The settings object is gone, but the evaluator keeps its rule list even when that list has no
  // rules.
  ExpectNothingLive(0, 1, 0);
}

// The settings answer in positive terms and the evaluator stores the opposite: enabled = false
// becomes disabled = true, and accepted = false becomes notAccepted = true. archiveAll is copied
// as it is.
TEST_F(ComputerEvaluatorTest, FlagsAreTheSettingsAnswersAndTheirNegations) {
  struct Case {
    int32_t kind;
    bool archiveAll, enabled, accepted;
  } cases[] = {
      {kProcessorKindSyslog, false, true, true},
      {kProcessorKindSyslog, true, false, true},
      {kProcessorKindW3c, false, true, false},
      {kProcessorKindW3c, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " archiveAll " << c.archiveAll
                                    << " enabled " << c.enabled << " accepted " << c.accepted);
    // Filled in before the creation, because the flags are read while the evaluator is being made.
    fakes::ComputerSpec& wanted = TheWorld().computers[u"WEB"];
    wanted.archiveAll = c.archiveAll;
    wanted.enabled = c.enabled;
    wanted.accepted = c.accepted;
    LogicProcessorInst& processor = Processor(c.kind);
    CreateComputerEvaluator(processor, u"WEB");
    ASSERT_EQ(processor.evaluators.size(), 1u);
    const ComputerEvaluator& evaluator = *processor.evaluators[0];
    EXPECT_EQ(evaluator.archiveAll, c.archiveAll);
    EXPECT_EQ(evaluator.disabled, !c.enabled);
    EXPECT_EQ(evaluator.notAccepted, !c.accepted);
    EXPECT_EQ(evaluator.processorKind, c.kind);
    // Two is the count for one creation; it holds in every round because the world is reset
    // between rounds.
    EXPECT_EQ(TheWorld().faults.Count("IRulesSettings.GetNotString"), 2);
    // Ends the round as the framework would: releases this processor, checks for leftovers, and
    // starts the next case with a fresh world.
    TearDown();
    SetUp();
  }
}

TEST_F(ComputerEvaluatorTest, OneRuleEvaluatorPerRuleInOrderAndAllEndWithTheProcessor) {
  fakes::RuleSpec quiet = NamedRule(u"Quiet", u"B");
  // A rule without actions must still get its evaluator and filter, so that positions in
  // ruleEvaluators match positions in the rule list.
  quiet.hasActions = 0;
  TheWorld().computers[u"PC1"].rules = {NamedRule(u"First", u"A"), quiet, NamedRule(u"Third", u"C")};
  TheWorld().computers[u"PC1"].rules[0].actions.emailAlert = true;
  TheWorld().computers[u"PC1"].rules[0].actions.emailUsers = u"ops";
  LogicProcessorInst& processor = Processor();
  CreateComputerEvaluator(processor, u"PC1");

  ASSERT_EQ(processor.evaluators.size(), 1u);
  ComputerEvaluator& evaluator = *processor.evaluators[0];
  ASSERT_EQ(evaluator.ruleEvaluators.size(), 3u);
  const char16_t* names[] = {u"First", u"Quiet", u"Third"};
  for (int64_t i = 0; i < 3; ++i) {
    RuleEvaluator& ruleEvaluator = *ElementAt(evaluator.ruleEvaluators, i);
    // Compares pointers: the rule evaluator refers to the rule inside the computer's list and
    // holds no copy, which is why the list has to outlive it.
    EXPECT_EQ(ruleEvaluator.rule, evaluator.ruleList->GetRule(static_cast<uint32_t>(i)));
    EXPECT_EQ(std::u16string(ruleEvaluator.rule->GetName()), names[i]);
    EXPECT_NE(ruleEvaluator.filter, nullptr);
  }
  EXPECT_TRUE(evaluator.ruleEvaluators[0]->emailAlert);
  EXPECT_EQ(evaluator.ruleEvaluators[0]->shared->emailUsers, u"ops");
  // Three rules give four calls: three that let a step go ahead and a last one that ends the loop.
  EXPECT_EQ(TheWorld().faults.Count("RuleList.GetCount"), 4);  // asked before every step
  ExpectNothingLive(0, 1, 3);

  TheWorld().journal.clear();
  // Released by hand so that the order of destruction can be read from the journal; the null
  // pointer then tells TearDown that nothing is left to release.
  processor_->Release();
  processor_ = nullptr;
  ExpectNothingLive();
  std::vector<std::string> ends;
  for (const std::string& entry : TheWorld().journal) {
    // Collects every filter and rule list call, not just releases, so any other use of them during
    // destruction would also fail the comparison.
    if (entry.starts_with("IFilter.") || entry.starts_with("RuleList.")) ends.push_back(entry);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"IFilter.Release(A)", "IFilter.Release(B)",
                                                          "IFilter.Release(C)", "RuleList.Release"}))
      << "rule evaluators end before the list that owns their rules";
}

// The computers of one processor share one compiled filter per expression;
// a filter ends with the last rule evaluator that holds it, and is compiled
// again when a rule needs it after that.
TEST_F(ComputerEvaluatorTest, ComputersShareOneCompiledFilterPerExpression) {
  TheWorld().computers[u"PC1"].rules = {NamedRule(u"R1", u"A"), NamedRule(u"R2", u"B")};
  TheWorld().computers[u"PC2"].rules = {NamedRule(u"R1", u"A"), NamedRule(u"R3", u"C")};
  LogicProcessorInst& processor = Processor();
  CreateComputerEvaluator(processor, u"PC1");
  CreateComputerEvaluator(processor, u"PC2");
  ASSERT_EQ(processor.evaluators.size(), 2u);
  EXPECT_EQ(processor.evaluators[0]->ruleEvaluators[0]->filter, processor.evaluators[1]->ruleEvaluators[0]->filter);
  EXPECT_NE(processor.evaluators[0]->ruleEvaluators[1]->filter, processor.evaluators[1]->ruleEvaluators[1]->filter);
  // Four rules name the expressions A, B, A and C, which makes three filters; each computer still
  // has a rule list of its own.
  ExpectNothingLive(0, 2, 3);

  // PC2 made again without C: C ends with the old PC2, A stays.
  TheWorld().journal.clear();
  // The new description takes effect only through the next creation; the evaluator already
  // registered keeps its old rules until it is replaced.
  TheWorld().computers[u"PC2"].rules = {NamedRule(u"R1", u"A")};
  CreateComputerEvaluator(processor, u"PC2");
  // Still two lists, as the old PC2 list went when the new one came. The filters drop from three
  // to two, A and B.
  ExpectNothingLive(0, 2, 2);
  std::vector<std::string> released;
  for (const std::string& entry : TheWorld().journal) {
    if (entry.starts_with("IFilter.Release")) released.push_back(entry);
  }
  EXPECT_EQ(released, (std::vector<std::string>{"IFilter.Release(C)"}));
  TheWorld().computers[u"PC3"].rules = {NamedRule(u"R3", u"C")};
  CreateComputerEvaluator(processor, u"PC3");
  // Three computers have three lists, and C has been compiled again, so A, B and C are alive.
  ExpectNothingLive(0, 3, 3);
  EXPECT_NE(processor.evaluators.back()->ruleEvaluators[0]->filter, nullptr);
}

// Makes one call fail at a time, from opening the settings to creating the second field extractor.
// The later occurrences matter most: a failure at RuleList.GetCount call 3 comes when two rules
// have already been handled, so finished parts have to be undone as well. The error is caught and
// logged inside CreateComputerEvaluator, and the processor stays without an entry.
TEST_F(ComputerEvaluatorTest, FailurePartWayReleasesEverythingAndRegistersNothing) {
  struct Case {
    const char* failing;
    int nth;
  } cases[] = {
      {"CreateRulesSettings", 1},
      {"IRulesSettings.GetRules", 1},
      {"IRulesSettings.GetArchiveAll", 1},
      {"IRulesSettings.IsComputerEnabled", 1},
      {"IRulesSettings.IsAccepted", 1},
      {"IRulesSettings.GetNotString", 1},
      {"IRulesSettings.GetNotString", 2},
      {"RuleList.GetCount", 1},
      {"RuleList.GetCount", 3},
      {"RuleList.GetRule", 2},
      {"CreateFilterFromFilterDefinition", 3},
      {"RuleDefinition.GetActions", 2},
      {"RecipientList.GetText", 5},
      {"RuleActions.GetCommandLine", 3},
      {"IRulesSettings.GetExtractors", 1},
      {"CreateFieldExtractor", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failing << " call " << c.nth);
    // Three rules and two extractors supply enough calls for the higher occurrence numbers in the
    // table to be reached.
    TheWorld().computers[u"PC1"].rules = {NamedRule(u"A", u"a"), NamedRule(u"B", u"b"),
                                          NamedRule(u"C", u"c")};
    TheWorld().computers[u"PC1"].extractors = {{u"MESSAGE", u"from "}, {u"MESSAGE", u"user "}};
    LogicProcessorInst& processor = Processor();
    // Reset after the processor is made, so that occurrences are counted from the start of the
    // evaluator's creation.
    TheWorld().faults.Reset();
    TheWorld().faults.FailOn(c.failing, c.nth);

    CreateComputerEvaluator(processor, u"PC1");

    // Without this check a case would pass for the wrong reason if the code stopped making the
    // call often enough.
    EXPECT_GE(TheWorld().faults.Count(c.failing), c.nth) << "the planned failure was not reached";
    EXPECT_TRUE(processor.evaluatorsByName.empty());
    EXPECT_TRUE(processor.evaluators.empty());
    EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception on init computer evaluator", 0));
    // The clean-up after the failure must not raise an error of its own.
    EXPECT_FALSE(TheWorld().Logged(u"Unexpected exception when destroying comp evaluator"));
    ExpectNothingLive();
    TearDown();
    SetUp();
  }
}

TEST_F(ComputerEvaluatorTest, FilterThatDoesNotCompileFailsTheCreation) {
  // The good rule comes first, so a compiled filter already exists when the second rule fails, and
  // it has to be released too.
  TheWorld().computers[u"PC1"].rules = {NamedRule(u"A", u"good"), NamedRule(u"B", u"bad (")};
  TheWorld().badFilterExpressions.insert(u"bad (");
  LogicProcessorInst& processor = Processor();
  CreateComputerEvaluator(processor, u"PC1");
  EXPECT_TRUE(processor.evaluators.empty());
  EXPECT_TRUE(TheWorld().Logged(u"Unexpected exception on init computer evaluator", 0));
  ExpectNothingLive();
}

TEST_F(ComputerEvaluatorTest, EvaluatorsAreListedInCreationOrder) {
  LogicProcessorInst& processor = Processor();
  // The names are out of alphabetical order on purpose: a list sorted by name would fail the
  // checks below.
  for (const char16_t* name : {u"PC2", u"PC1", u"PC3"}) CreateComputerEvaluator(processor, name);
  ASSERT_EQ(processor.evaluators.size(), 3u);
  EXPECT_EQ(processor.evaluators[0]->computerName, u"PC2");
  EXPECT_EQ(processor.evaluators[1]->computerName, u"PC1");
  EXPECT_EQ(processor.evaluators[2]->computerName, u"PC3");
  for (ComputerEvaluator* evaluator : processor.evaluators) {
    // The list holds plain pointers to the same objects that the map owns.
    EXPECT_EQ(processor.evaluatorsByName.at(evaluator->computerName).get(), evaluator);
  }
}

// The map owns the evaluators; a second creation for a name replaces the first
// evaluator everywhere, so the list never keeps a destroyed one.
TEST_F(ComputerEvaluatorTest, CreationForATakenNameReplacesTheEvaluator) {
  TheWorld().computers[u"PC1"].rules = {NamedRule(u"A", u"a")};
  LogicProcessorInst& processor = Processor();
  CreateComputerEvaluator(processor, u"PC2");
  CreateComputerEvaluator(processor, u"PC1");
  // This pointer dangles after the next creation, so it is not used again. Comparing it with the
  // new one would prove nothing either, since an allocator may hand out the same address twice.
  ComputerEvaluator* first = processor.evaluatorsByName.at(u"PC1").get();
  CreateComputerEvaluator(processor, u"PC1");
  ComputerEvaluator* second = processor.evaluatorsByName.at(u"PC1").get();
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(processor.evaluatorsByName.size(), 2u);
  ASSERT_EQ(processor.evaluators.size(), 2u);
  EXPECT_EQ(processor.evaluators[0]->computerName, u"PC2");
  EXPECT_EQ(processor.evaluators[1], second);
  (void)first;
  // PC2 and the new PC1 have one list each, and the single filter belongs to PC1's rule; nothing
  // of the replaced evaluator remains.
  ExpectNothingLive(0, 2, 1);
}

// The index is signed and 64 bits wide, so negative values reach the check as they are. With three
// items the accepted range is 0 to 2, and an index equal to the size is already refused.
TEST(ElementAt, RaisesInvalidArgumentOutsideTheArray) {
  std::vector<int> items{10, 20, 30};
  EXPECT_EQ(ElementAt(items, 0), 10);
  EXPECT_EQ(ElementAt(items, 2), 30);
  // The result is a reference, so the assignment changes the vector itself.
  ElementAt(items, 1) = 21;
  EXPECT_EQ(items[1], 21);
  for (int64_t index : {int64_t{-1}, int64_t{3}, int64_t{INT32_MIN}, int64_t{INT32_MAX}}) {
    EXPECT_THROW(ElementAt(items, index), std::invalid_argument) << index;
  }
  std::vector<int> empty;
  EXPECT_THROW(ElementAt(empty, 0), std::invalid_argument);
}

// The counters are unsigned 32-bit: past INT32_MAX they are reported as the
// monitor contract's int32_t reads them, and reports that keep failing (so
// the counters are never reset) wrap them past UINT32_MAX without harm.
TEST_F(ComputerEvaluatorTest, CountersPastTheMaximumWrapAndAreReportedAsTheContractsType) {
  // Makes the row below count as archived without any rule.
  TheWorld().computers[u"PC1"].archiveAll = true;
  LogicProcessorInst& processor = Processor();
  CreateComputerEvaluator(processor, u"PC1");
  ASSERT_EQ(processor.evaluators.size(), 1u);
  ComputerEvaluator& evaluator = *processor.evaluators[0];
  fakes::FakeRowset rowset({{u"VOQ_ID", FieldTypeText}});
  EventRow& row = rowset.AddRow();

  // One more row takes each of these counters from 2147483647 to 2147483648, which read as int32_t
  // is -2147483648, the INT32_MIN expected in both reports.
  evaluator.counters.received = evaluator.counters.archived = evaluator.counters.otherLevel = INT32_MAX;
  EvaluateRow(evaluator, rowset, row, 0);
  SendComputerMonitorMessages(evaluator);
  ASSERT_EQ(TheWorld().syslogTotals.size(), 1u);
  EXPECT_EQ(TheWorld().syslogTotals[0].received, INT32_MIN);
  EXPECT_EQ(TheWorld().syslogTotals[0].archived, INT32_MIN);
  ASSERT_EQ(TheWorld().monitorData.size(), 1u);
  EXPECT_EQ(TheWorld().monitorData[0].rows, INT32_MIN);
  EXPECT_EQ(TheWorld().monitorData[0].archivedOtherLevel, INT32_MIN);
  EXPECT_EQ(evaluator.counters.received, 0u);  // reset after the report

  TheWorld().faults.FailOn("IMonitorDataManager.SendSyslogTotals", 1, true);
  // Here one more row goes from 4294967295 to 0, which is well defined for unsigned counters.
  evaluator.counters.received = evaluator.counters.archived = evaluator.counters.otherLevel = UINT32_MAX;
  EvaluateRow(evaluator, rowset, row, 0);
  SendComputerMonitorMessages(evaluator);  // fails and is logged: nothing is reset
  // These zeros come from the wrap, not from a reset, as the report failed. The next row then
  // counts on from zero.
  EXPECT_EQ(evaluator.counters.received, 0u);
  EXPECT_EQ(evaluator.counters.archived, 0u);
  EvaluateRow(evaluator, rowset, row, 0);
  EXPECT_EQ(evaluator.counters.received, 1u);
  EXPECT_EQ(evaluator.counters.otherLevel, 1u);
}

}  // namespace
}  // namespace lp
