// `test` and `check`'s warnings run as a user runs them, on the example rules.
#include "Fixture.h"

namespace lp::e2e {
namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(E2eTest, TheExampleCasesPassOnTheExampleRules) {
  fs::copy_file(SourceDir() / "examples" / "config.yaml", work / "config.yaml");
  const fs::path cases = SourceDir() / "examples" / "cases.yaml";
  Result r = RunProgram({"test", cases.string(), "--config", (work / "config.yaml").string()}, work);
  const size_t count = CountOf(ReadFile(cases), "\n  - name: ");
  ASSERT_GT(count, 10u);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.out, "PASS "), count) << r.out;
  EXPECT_NE(r.out.find(std::to_string(count) + " passed, 0 failed\n"), std::string::npos) << r.out;
  // Nothing was stored: the dry run has no archive.
  EXPECT_FALSE(fs::exists(work / "archive.db"));
}

TEST_F(E2eTest, AWrongExpectationFailsTheRun) {
  fs::copy_file(SourceDir() / "examples" / "config.yaml", work / "config.yaml");
  WriteFile(work / "cases.yaml", R"(cases:
  - name: right
    line: "<85>Dec 14 12:13:10 db01.example.com su[7781]: FAILED SU (to root) deploy on pts/3"
    expect: {rule: su-failure, alerts: {email: su-failure}}
  - name: wrong
    line: "<85>Dec 14 12:13:10 db01.example.com su[7781]: FAILED SU (to root) deploy on pts/3"
    expect: {rule: sudo-failure, alerts: {sms: true}, command: /bin/true}
)");
  Result r = RunProgram({"test", "cases.yaml", "--config", "config.yaml"}, work);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS right\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAIL wrong (cases.yaml:5:5)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rule: expected sudo-failure, got su-failure"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("alerts: expected an alert of type sms, none was queued"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("command: expected \"/bin/true\", got none"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 passed, 1 failed\n"), std::string::npos) << r.out;

  WriteFile(work / "broken.yaml", "cases:\n  - name: x\n    line: a\n    expect: {rul: none}\n");
  r = RunProgram({"test", "broken.yaml", "--config", "config.yaml"}, work);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("broken.yaml:4:14: unknown key 'rul'"), std::string::npos) << r.err;
}

TEST_F(E2eTest, CheckWarnsAboutRulesThatCannotFireAndStrictFails) {
  const fs::path config = Config(R"(rules:
  - name: any-sshd
    kind: syslog
    alert_level: 1
    filter: PROGRAM == "sshd"
  - name: sshd-failed
    kind: syslog
    alert_level: 3
    filter: PROGRAM == "sshd" and MESSAGE contains "Failed password"
defaults:
  rules: [any-sshd, sshd-failed]
)");
  Result r = RunProgram({"check", "--config", config.string()}, work);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(config.string() + ":10:5: warning: rule sshd-failed can never fire"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 warning\n"), std::string::npos) << r.out;
  r = RunProgram({"check", "--strict", "--config", config.string()}, work);
  EXPECT_EQ(r.status, 1) << r.out;
  // The example configuration has nothing to warn about.
  fs::copy_file(SourceDir() / "examples" / "config.yaml", work / "example.yaml");
  r = RunProgram({"check", "--strict", "--config", (work / "example.yaml").string()}, work);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lp::e2e
