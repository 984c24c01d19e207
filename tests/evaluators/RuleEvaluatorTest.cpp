/*
 * Fills single rule evaluators from a rule definition and checks the copied settings, the order in
 * which the rule is read, and the lifetime of the compiled filter. Rule() makes a one-rule list
 * from a description, and Fill reads that rule, compiles its filter and puts recipients and
 * command line into a SharedRule. Passing SharedFilters and SharedRules to Fill lets evaluators of
 * the same rule reuse both, while their suppression and threshold keys stay separate. The fake
 * world's journal shows which reads took place, and its live count shows whether a filter outlived
 * its evaluators.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluators/RuleEvaluator.h"
#include "evaluators/SharedRules.h"
#include "fakes/FakeSettings.h"
#include "fakes/FakeWorld.h"

namespace lp {
namespace {

using fakes::TheWorld;

// Owns the rule list of the running test. Evaluators are locals of the test bodies, so they are
// destroyed before TearDown counts the filters.
class RuleEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheWorld().Reset();
    filtersBefore_ = TheWorld().Live("IFilter");
  }
  // The check for null covers tests that did not make a rule or have already released their list.
  void TearDown() override {
    if (rules_ != nullptr) rules_->Release();
    EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_) << "a filter was not released";
  }
  // The returned rule belongs to rules_ and is valid until that list is released. A test that
  // calls this repeatedly has to release the list and clear the pointer first, or the earlier list
  // is lost.
  RuleDefinition* Rule(fakes::RuleSpec wanted) {
    rules_ = fakes::MakeRuleList({std::move(wanted)});
    return rules_->GetRule(0);
  }

  // Released by TearDown unless the test did so itself and set it to null.
  RuleList* rules_ = nullptr;
  int filtersBefore_ = 0;
};

// A rule with a different text in each recipient field, so that a mix-up between users and groups
// or between channels shows up. The command line has a quoted program path containing a space, to
// exercise the splitting of program and arguments.
fakes::RuleSpec FullRule() {
  fakes::RuleSpec wanted;
  wanted.filterExpression = u"MESSAGE contains \"sshd\"";
  wanted.actions.archive = false;
  wanted.actions.emailAlert = false;  // the recipients are copied all the same
  wanted.actions.emailUsers = u"alice;bob";
  wanted.actions.emailGroups = u"ops";
  wanted.actions.smsAlert = true;
  wanted.actions.smsUsers = u"carol";
  wanted.actions.smsGroups = u"oncall";
  wanted.actions.networkAlert = true;
  wanted.actions.networkUsers = u"dave";
  wanted.actions.networkGroups = u"desk";
  wanted.actions.runCommand = true;
  wanted.actions.commandLine = u"\"/opt/run me\" --rule 7";
  return wanted;
}

// Before Fill there is no shared part at all, so code that reads evaluator.shared has to run after
// Fill.
TEST_F(RuleEvaluatorTest, StartsEmpty) {
  RuleEvaluator evaluator;
  EXPECT_EQ(evaluator.filter, nullptr);
  EXPECT_EQ(evaluator.rule, nullptr);
  EXPECT_FALSE(evaluator.archiveEvent || evaluator.emailAlert || evaluator.smsAlert ||
               evaluator.networkAlert || evaluator.runCommand || evaluator.sendAlerts);
  EXPECT_EQ(evaluator.thresholdTimes.Count(), 0u);
  EXPECT_EQ(evaluator.windowStart, 0);
  EXPECT_EQ(evaluator.shared, nullptr);
}

TEST_F(RuleEvaluatorTest, CopiesTheActionsOfTheRuleInOrder) {
  RuleDefinition* rule = Rule(FullRule());
  // Cleared after the rule is made, so the journal starts with the first read done by Fill. The
  // inner block ends the evaluator before the comparison, which puts the filter's release last in
  // the journal.
  TheWorld().journal.clear();
  {
    RuleEvaluator evaluator;
    evaluator.Fill(rule);
    EXPECT_EQ(evaluator.rule, rule);
    ASSERT_NE(evaluator.filter, nullptr);
    EXPECT_FALSE(evaluator.archiveEvent);
    EXPECT_FALSE(evaluator.emailAlert);
    EXPECT_TRUE(evaluator.smsAlert);
    EXPECT_TRUE(evaluator.networkAlert);
    EXPECT_TRUE(evaluator.runCommand);
    const SharedRule& shared = *evaluator.shared;
    EXPECT_EQ(shared.emailUsers, u"alice;bob");
    EXPECT_EQ(shared.emailGroups, u"ops");
    EXPECT_EQ(shared.smsUsers, u"carol");
    EXPECT_EQ(shared.smsGroups, u"oncall");
    EXPECT_EQ(shared.networkUsers, u"dave");
    EXPECT_EQ(shared.networkGroups, u"desk");
    EXPECT_EQ(shared.commandLine, u"\"/opt/run me\" --rule 7");
    // The quotes are removed from the program but stay in commandLine, which keeps the original
    // text.
    EXPECT_EQ(shared.command.program, u"/opt/run me");
    EXPECT_EQ(evaluator.thresholdTimes.Count(), 0u);
    EXPECT_EQ(evaluator.windowStart, 0);
    EXPECT_FALSE(evaluator.sendAlerts);
    EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_ + 1);
  }
  EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_);
  // The complete order is fixed here: filter first, then thresholds and suppression, then the
  // actions, with groups read before users in each channel. The e-mail lists are read even though
  // the e-mail flag is false.
  const std::vector<std::string> expected{
      "RuleDefinition.GetFilterDefinition",
      "IFilterDefinition.GetExpression",
      "CreateFilterFromFilterDefinition(MESSAGE contains \"sshd\")",
      "RuleDefinition.GetNotMode",
      "RuleDefinition.IsThresholdEnabled",
      "RuleDefinition.GetThresholdCounting",
      "RuleDefinition.KeepsHeldRows",
      "RuleDefinition.GetThresholdKeyFields",
      "RuleDefinition.GetSuppressInterval",
      "RuleDefinition.GetSuppressKeyFields",
      "RuleDefinition.HasActions",
      "RuleDefinition.GetActions",
      "RuleActions.GetArchive",
      "RuleActions.GetEmailAlert",
      "RuleActions.GetEmailGroups",
      "RecipientList.GetText",
      "RuleActions.GetEmailUsers",
      "RecipientList.GetText",
      "RuleActions.GetSmsAlert",
      "RuleActions.GetSmsGroups",
      "RecipientList.GetText",
      "RuleActions.GetSmsUsers",
      "RecipientList.GetText",
      "RuleActions.GetNetworkAlert",
      "RuleActions.GetNetworkGroups",
      "RecipientList.GetText",
      "RuleActions.GetNetworkUsers",
      "RecipientList.GetText",
      "RuleActions.GetRunCommand",
      "RuleActions.GetCommandLine",
      "RuleActions.GetCommandLimits",
      "IFilter.Release(MESSAGE contains \"sshd\")",
  };
  EXPECT_EQ(TheWorld().journal, expected);
}

// The evaluators of one rule (one a computer) read the rule once and share
// what it says; each keeps keys of its own, within the rule's bounds. What
// they shared goes with the last of them and is read again after that.
TEST_F(RuleEvaluatorTest, EvaluatorsOfOneRuleShareItsSettingsAndKeepTheirOwnKeys) {
  fakes::RuleSpec wanted = FullRule();
  wanted.suppressInterval = 60;
  wanted.suppressKeyFields = u"HOST";
  // A bound of one key makes the second key below exceed it.
  wanted.suppressMaxKeys = 1;
  RuleDefinition* rule = Rule(wanted);
  // Declared outside the block, so they outlive the first two evaluators. The filter count is back
  // at the baseline while they still exist, which shows that they do not keep a filter alive by
  // themselves.
  SharedFilters filters;
  SharedRules rules;
  {
    RuleEvaluator first;
    RuleEvaluator second;
    first.Fill(rule, &filters, &rules);
    // Cleared between the two calls, so any entry left afterwards was caused by the second Fill.
    TheWorld().journal.clear();
    second.Fill(rule, &filters, &rules);
    EXPECT_TRUE(TheWorld().journal.empty()) << "the rule was read again";
    EXPECT_EQ(first.shared, second.shared);
    EXPECT_EQ(second.filter, first.filter);
    EXPECT_TRUE(second.smsAlert && second.networkAlert && second.runCommand && !second.archiveEvent);
    second.suppressionKeys.Touch(u"web01", 10);
    second.suppressionKeys.Touch(u"web02", 11);
    // web01 fills the single place and web02 goes over the bound, which gives one dropped key. The
    // first evaluator, checked next, has seen neither.
    EXPECT_EQ(second.suppressionKeys.Dropped(), 1u) << "the bound of the rule applies to every computer";
    EXPECT_EQ(first.suppressionKeys.Size(), 0u);
    EXPECT_EQ(first.thresholdKeys.Size(), 0u);
    EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_ + 1);
  }
  EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_);
  TheWorld().journal.clear();
  RuleEvaluator again;
  again.Fill(rule, &filters, &rules);
  EXPECT_EQ(again.shared->smsUsers, u"carol");
  // A new read of the actions proves that the earlier shared settings were gone and were not
  // handed out again.
  EXPECT_FALSE(TheWorld().JournalOf("RuleActions").empty());
}

// A rule counts as having no actions in two ways: HasActions answers 0, or GetActions returns
// null. In the first case GetActions must not be called at all, hence the expected 0 calls; in the
// second it is called once.
TEST_F(RuleEvaluatorTest, RuleWithoutActionsGetsAFilterAndNothingElse) {
  struct Case {
    const char* name;
    int32_t hasActions;
    bool actionsNull;
    int actionsAsked;
  } cases[] = {
      {"HasActions answers 0", 0, false, 0},
      {"GetActions answers null", 1, true, 1},
      {"both", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a rule with every action text filled in, so anything copied by mistake would be
    // visible.
    fakes::RuleSpec wanted = FullRule();
    wanted.hasActions = c.hasActions;
    wanted.actionsNull = c.actionsNull;
    RuleDefinition* rule = Rule(wanted);
    TheWorld().Reset();
    RuleEvaluator evaluator;
    evaluator.Fill(rule);
    EXPECT_EQ(evaluator.rule, rule);
    EXPECT_NE(evaluator.filter, nullptr);
    EXPECT_FALSE(evaluator.archiveEvent || evaluator.emailAlert || evaluator.smsAlert ||
                 evaluator.networkAlert || evaluator.runCommand);
    const SharedRule& shared = *evaluator.shared;
    // The joined text is empty only if all seven parts are empty.
    EXPECT_EQ(shared.emailUsers + shared.emailGroups + shared.smsUsers + shared.smsGroups +
                  shared.networkUsers + shared.networkGroups + shared.commandLine,
              u"");
    EXPECT_EQ(TheWorld().faults.Count("RuleDefinition.GetActions"), c.actionsAsked);
    EXPECT_TRUE(TheWorld().JournalOf("RuleActions").empty());
    rules_->Release();
    rules_ = nullptr;
  }
}

// Filling may fail before, during or after the compilation of the filter; each time the exception
// has to reach the caller and the filter count has to return to the baseline.
TEST_F(RuleEvaluatorTest, FailuresWhileFillingRaiseAndLeakNoFilter) {
  struct Case {
    const char* name;
    const char* failing;  // operation made to raise, or null
    bool badFilter;
  } cases[] = {
      {"filter does not compile", nullptr, true},
      {"filter definition", "RuleDefinition.GetFilterDefinition", false},
      {"filter library", "CreateFilterFromFilterDefinition", false},
      {"actions after the filter was made", "RuleDefinition.GetActions", false},
      {"a recipient list", "RuleActions.GetSmsUsers", false},
      {"a recipient text", "RecipientList.GetText", false},
      {"the command line", "RuleActions.GetCommandLine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleDefinition* rule = Rule(FullRule());
    // Comes after Rule() and before the fault is planned, so calls made while building the list do
    // not use up the first occurrence.
    TheWorld().Reset();
    if (c.badFilter) TheWorld().badFilterExpressions.insert(u"MESSAGE contains \"sshd\"");
    if (c.failing != nullptr) TheWorld().faults.FailOn(c.failing, 1);
    {
      // Lives in its own block so that a partly filled evaluator is destroyed before the filters
      // are counted.
      auto evaluator = std::make_unique<RuleEvaluator>();
      if (c.badFilter) {
        // A filter that does not compile and a failing call are told apart by type.
        // std::invalid_argument does not derive from std::runtime_error, so neither check accepts
        // the other's exception.
        EXPECT_THROW(evaluator->Fill(rule), std::invalid_argument);
      } else {
        EXPECT_THROW(evaluator->Fill(rule), std::runtime_error);
      }
    }
    EXPECT_EQ(TheWorld().Live("IFilter"), filtersBefore_);
    // Needed in each round, because the next Rule() call overwrites rules_.
    rules_->Release();
    rules_ = nullptr;
  }
}

}  // namespace
}  // namespace lp
