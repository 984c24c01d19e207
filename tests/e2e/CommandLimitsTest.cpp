// Commands as a user meets them: a program that cannot be started is a
// warning of check and stops listen from starting; a flood of firings starts
// no more programs than the limits allow and says how many it refused.
#include <gtest/gtest.h>

#include <string>

#include "Fixture.h"
#include "Support.h"

namespace lp::e2e {
namespace {

TEST_F(E2eTest, ACommandThatCannotStartIsACheckWarningAndAListenError) {
  WriteFile(work / "plain.txt", "not a program\n");
  const fs::path config = Config(R"(rules:
  - name: missing
    kind: syslog
    alert_level: 1
    actions: {command: /nonexistent/lp-e2e/notify --rule missing}
  - name: not-executable
    kind: syslog
    alert_level: 1
    actions: {command: '"plain.txt" x'}
  - name: on-path
    kind: syslog
    alert_level: 1
    actions: {command: true}
defaults:
  rules: [missing, not-executable, on-path]
)");
  Result r = RunProgram({"check", "--config", config.string()}, work);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(config.string() +
                       ":6:5: warning: rule missing: the program /nonexistent/lp-e2e/notify does not exist"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(":10:5: warning: rule not-executable: the program plain.txt is not found on PATH"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rule on-path:"), std::string::npos) << r.out;

  r = RunProgram({"listen", "--config", config.string(), "--udp", "127.0.0.1:0"}, work);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(":6:5: error: rule missing: the program /nonexistent/lp-e2e/notify does not exist"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the service does not start while a rule's command cannot be started"), std::string::npos)
      << r.err;
}

TEST_F(E2eTest, AFloodOfFiringsStartsNoMoreProgramsThanTheLimitsAllow) {
  // Each program waits for a file that appears only after the run, so none
  // ends during it: two run, three wait, and the rest are refused.
  WriteFile(work / "wait.sh",
            "i=0\nwhile [ ! -e go ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\necho $$ >> started.txt\n");
  const fs::path config = Config(R"(rules:
  - name: flood
    kind: syslog
    alert_level: 1
    actions:
      command: {line: '"/bin/sh" wait.sh', max_running: 2, queue: 3, per_second: 0}
defaults:
  rules: [flood]
)");
  constexpr int kFirings = 300;
  std::string input;
  for (int i = 0; i < kFirings; ++i) {
    input += "<13>Dec 10 06:55:46 host1 app: flood " + std::to_string(i) + "\n";
  }
  WriteFile(work / "flood.log", input);
  Result r = RunProgram({"process", "--config", config.string(), "--no-progress", "flood.log"}, work);
  WriteFile(work / "go", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "commands launched"), 2) << r.err;
  EXPECT_EQ(SummaryValue(r.err, "commands refused by the limits"), kFirings - 2) << r.err;
  ASSERT_TRUE(Eventually([&] { return Lines(work / "started.txt").size() == 2; })) << ReadFile(work / "started.txt");
  const std::string log = ReadFile(work / "logs" / "LogicProcessor.csv");
  EXPECT_NE(log.find("Commands of rule flood refused (the rule's queue is full)"), std::string::npos);
  EXPECT_NE(log.find("Commands of rule flood refused (the engine stopped): 3 never launched"), std::string::npos);
}

}  // namespace
}  // namespace lp::e2e
