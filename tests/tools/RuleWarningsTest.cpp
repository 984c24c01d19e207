// `check`'s warnings on configurations held in memory: what is warned about,
// where, and what is not (a rule with a schedule or a threshold takes no row
// for good, so it shadows nothing).
#include <gtest/gtest.h>

#include "CasesFile.h"
#include "RuleWarnings.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::tools {
namespace {

// Feeds configuration and case texts held in strings through the loader, the warning search and
// the case reader, and compares what comes out as whole lists, so an extra, missing or reordered
// entry fails. A configuration must load without errors before the settings are created, because
// CreateRulesSettings takes no argument and can only know the text through what the load left
// behind. Warnings become plain strings before the settings are released. Case texts go straight
// to ReadCases and need no configuration.
std::vector<std::string> WarningsOf(const std::string& text) {
  const auto errors = lp::settings::LoadConfigurationText(text, "rules.yaml", ".");
  EXPECT_TRUE(errors.empty()) << lp::settings::FormatConfigErrors(errors);
  IRulesSettings* settings = CreateRulesSettings();
  std::vector<std::string> lines;
  for (const Warning& w : FindRuleWarnings("rules.yaml", text, *settings)) lines.push_back(FormatWarning(w));
  settings->Release();
  return lines;
}

// Rule web has no filter and is reached only through defaults, and computer quiet has no rules but
// is disabled; neither may show up in the result. Rule never sits in two rule sets yet is warned
// about once.
TEST(RuleWarningsTest, ShadowedUnsatisfiableUnusedAndEmpty) {
  const std::string text = R"(rules:
  - name: any-sshd
    kind: syslog
    alert_level: 1
    filter: PROGRAM == "sshd"
  - name: sshd-failed
    kind: syslog
    alert_level: 3
    filter: PROGRAM == "sshd" and MESSAGE contains "Failed"
  - name: never
    kind: syslog
    alert_level: 2
    filter: PROGRAM == "a" and PROGRAM == "b"
  - name: web
    kind: w3c
    alert_level: 1
rule_sets:
  spare: [never]
  main: [any-sshd, sshd-failed, never]
computers:
  - name: db01
    rules: [main]
  - name: empty
    rules: []
  - name: quiet
    enabled: false
    rules: []
defaults:
  rules: [web]
)";
  const std::vector<std::string> expected = {
      "rules.yaml:6:5: warning: rule sshd-failed can never fire on db01: rule any-sshd (line 2) comes first, always "
      "in schedule and without a threshold, and takes every row this rule accepts",
      "rules.yaml:13:13: warning: rule never can never fire: no row can pass its filter",
      "rules.yaml:18:3: warning: rule set spare is used by no computer",
      "rules.yaml:23:5: warning: computer empty takes rows but has no rule for them: every row it sends is discarded",
  };
  EXPECT_EQ(WarningsOf(text), expected);
}

TEST(RuleWarningsTest, RulesThatDoNotTakeEveryRowShadowNothing) {
  // Rule `early` matches first, but with a schedule or a threshold it lets
  // rows through to the later rule; a regular expression cannot be judged.
  for (const char* extra : {"    schedule_mode: in\n", "    threshold: {count: 3, interval: 60}\n"}) {
    // Without the extra line, early would shadow late just as any-sshd shadows sshd-failed above,
    // so the silence comes from that line alone. It carries its own indentation and line break
    // because it is pasted into the middle of rule early.
    const std::string text = std::string("rules:\n  - name: early\n    kind: syslog\n    alert_level: 1\n") +
                             "    filter: PROGRAM == \"sshd\"\n" + extra +
                             "  - name: late\n    kind: syslog\n    alert_level: 2\n"
                             "    filter: PROGRAM == \"sshd\" and MESSAGE contains \"x\"\n"
                             "computers:\n  - name: a\n    schedule: {mon-sun: 00-23}\n    rules: [early, late]\n";
    EXPECT_EQ(WarningsOf(text), std::vector<std::string>{}) << extra;
  }
  // For this pair of filters Covers answers kCannotTell, and an undecided answer must end in
  // silence, not in a warning.
  const std::string regex = "rules:\n  - name: early\n    kind: syslog\n    alert_level: 1\n"
                            "    filter: MESSAGE matches \"fail(ed)?\"\n"
                            "  - name: late\n    kind: syslog\n    alert_level: 2\n"
                            "    filter: MESSAGE contains \"failed\"\n"
                            "defaults:\n  rules: [early, late]\n";
  EXPECT_EQ(WarningsOf(regex), std::vector<std::string>{});
}

TEST(CasesFileTest, MistakesAreReportedWithTheirPlace) {
  const std::string text = R"(cases:
  - name: one
    lnes: ["x"]
    expect: {rule: none, fird: true}
  - name: two
    kind: w3
    line: "x"
    expect: [1]
  - name: three
    lines: ["a", "b"]
    expect: {rules: [r], level: high, alerts: {pager: true}}
)";
  const CasesFile file = ReadCases(text);
  std::vector<std::string> seen;
  for (const CaseError& e : file.errors) {
    seen.push_back(std::to_string(e.place.line) + ":" + std::to_string(e.place.column) + " " + e.message);
  }
  const std::vector<std::string> expected = {
      "2:5 a case needs a 'line' or 'lines'",
      "3:5 unknown key 'lnes'; expected one of: name, kind, computer, fields, line, lines, expect",
      "4:26 unknown key 'fird'; expected one of: rule, rules, fired, level, archived, fields, alerts, command",
      "6:11 kind: expected syslog or w3c, not 'w3'",
      "8:13 expect: expected a mapping",
      "11:21 rules: expected one rule (or none) per line, 2 in all",
      "11:33 level: expected a number",
      "11:48 unknown key 'pager'; expected one of: email, sms, network",
  };
  EXPECT_EQ(seen, expected);
}

TEST(CasesFileTest, ACaseReadsWhole) {
  const CasesFile file = ReadCases(R"(cases:
  - name: brute force
    computer: db01
    lines: ["l1", "l2"]
    expect:
      rules: [ssh, none]
      fired: false
      fields: {PROGRAM: sshd}
      alerts: {email: [ssh, db01], sms: false}
      command: none
)");
  ASSERT_TRUE(file.errors.empty());
  ASSERT_EQ(file.cases.size(), 1u);
  const TestCase& c = file.cases[0];
  EXPECT_EQ(c.computer, "db01");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"l1", "l2"}));
  // The word none is stored as an empty name, in this list as well as for command. The list has
  // one entry per line, here two for l1 and l2.
  EXPECT_EQ(*c.rules, (std::vector<std::string>{"ssh", ""}));
  EXPECT_EQ(c.fired, false);
  EXPECT_EQ(c.fieldValues.at("PROGRAM"), "sshd");
  // Stops the test before the indexing below; the alerts keep the order in which they were
  // written, email and then sms.
  ASSERT_EQ(c.alerts.size(), 2u);
  EXPECT_EQ(c.alerts[0].contains, (std::vector<std::string>{"ssh", "db01"}));
  EXPECT_FALSE(c.alerts[1].queued);
  EXPECT_EQ(c.command, "");
}

}  // namespace
}  // namespace lp::tools
