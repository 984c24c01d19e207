// `test` and `check`'s warnings run as a user runs them, on the example rules.
#include <algorithm>
#include <cctype>

#include "Fixture.h"

namespace lp::e2e {
namespace {

// Steps one character past each hit, not past the whole match, so overlapping occurrences count
// separately. The patterns used here cannot overlap themselves, which makes the result a plain
// count of occurrences.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The case file is its own yardstick: the number of cases is counted from its text and has to
// match both the PASS lines and the summary, so a case added to the examples needs no change here.
TEST_F(E2eTest, TheExampleCasesPassOnTheExampleRules) {
  fs::copy_file(SourceDir() / "examples" / "config.yaml", work / "config.yaml");
  const fs::path cases = SourceDir() / "examples" / "cases.yaml";
  Result r = RunProgram({"test", cases.string(), "--config", (work / "config.yaml").string()}, work);
  // A case is recognised by its line break, two-space indent and dash, so the count depends on the
  // layout of cases.yaml.
  const size_t count = CountOf(ReadFile(cases), "\n  - name: ");
  // If the layout changed, the count would drop to 0 and the checks below would compare against
  // nothing meaningful; the test stops here instead.
  ASSERT_GT(count, 10u);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.out, "PASS "), count) << r.out;
  EXPECT_NE(r.out.find(std::to_string(count) + " passed, 0 failed\n"), std::string::npos) << r.out;
  // Nothing was stored: the dry run has no archive.
  EXPECT_FALSE(fs::exists(work / "archive.db"));
}

// Both cases carry the same log line and differ only in what they expect, so the failure can only
// come from the expectations. Status 1 means that a case failed, status 2 that the case file could
// not be used.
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
  // One failing case reports each of its mismatches, rule, alert and command, instead of stopping
  // at the first.
  EXPECT_NE(r.out.find("rule: expected sudo-failure, got su-failure"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("alerts: expected an alert of type sms, none was queued"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("command: expected \"/bin/true\", got none"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 passed, 1 failed\n"), std::string::npos) << r.out;

  WriteFile(work / "broken.yaml", "cases:\n  - name: x\n    line: a\n    expect: {rul: none}\n");
  r = RunProgram({"test", "broken.yaml", "--config", "config.yaml"}, work);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("broken.yaml:4:14: unknown key 'rul'"), std::string::npos) << r.err;
}

// A case states the command with its placeholders filled, as the engine would
// launch it: a field's text stays the one argument its placeholder is in,
// whatever it holds, and the comparison is by arguments, not by spelling.
TEST_F(E2eTest, ACaseSeesTheCommandWithItsPlaceholdersFilled) {
  // The command has two kinds of placeholder: one standing alone as an argument and two inside a
  // quoted argument. The field text used below contains spaces and a semicolon, which would break
  // it into several arguments if the filled command were split again.
  WriteFile(work / "config.yaml", R"(rules:
  - name: block-offender
    kind: syslog
    alert_level: 3
    filter: PROGRAM == "guard"
    actions:
      command: /usr/sbin/block-address %OFFENDER% --reason "seen by %PROGRAM% at %SEVERITY%"
rule_sets:
  guard:
    rules: [block-offender]
    extract: {pattern: 'offender (?P<OFFENDER>.*)$'}
defaults:
  rules: [guard]
)");
  // The priority 38 is 4 * 8 + 6, and severity 6 is what %SEVERITY% renders as info. The first two
  // cases spell the same four arguments with different quoting and pass; the third splits into
  // seven arguments and fails.
  WriteFile(work / "cases.yaml", R"(cases:
  - name: one argument
    line: "<38>Dec 14 09:17:01 db01 guard[1]: offender 1.2.3.4; rm -rf /"
    expect: {command: "/usr/sbin/block-address '1.2.3.4; rm -rf /' --reason 'seen by guard at info'"}
  - name: spelt otherwise
    line: "<38>Dec 14 09:17:01 db01 guard[1]: offender 1.2.3.4; rm -rf /"
    expect: {command: "/usr/sbin/block-address \"1.2.3.4; rm -rf /\" --reason seen\\ by\\ guard\\ at\\ info"}
  - name: split apart
    line: "<38>Dec 14 09:17:01 db01 guard[1]: offender 1.2.3.4; rm -rf /"
    expect: {command: "/usr/sbin/block-address 1.2.3.4; rm -rf / --reason 'seen by guard at info'"}
  - name: unclosed
    line: "<38>Dec 14 09:17:01 db01 guard[1]: offender x"
    expect: {command: "/usr/sbin/block-address 'x"}
)");
  Result r = RunProgram({"test", "cases.yaml", "--config", "config.yaml"}, work);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS one argument\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS spelt otherwise\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAIL split apart (cases.yaml:8:5)\n"), std::string::npos) << r.out;
  // The actual command is printed with quotes around arguments that hold spaces, so the report
  // shows where each argument begins and ends.
  EXPECT_NE(r.out.find("got \"/usr/sbin/block-address '1.2.3.4; rm -rf /' --reason 'seen by guard at info'\""),
            std::string::npos)
      << r.out;
  // An expected command that cannot be split into arguments fails its own case only: the run still
  // ends with status 1 and the other cases are still judged.
  EXPECT_NE(r.out.find("command: \"/usr/sbin/block-address 'x\" has a quote that is not closed"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2 passed, 2 failed\n"), std::string::npos) << r.out;
}

// The second filter is the first one with a further condition, and the first rule is listed
// earlier in the defaults, so it takes each row that the second could match.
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
  // The same file and the same warning: only --strict turns it into a failing status.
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

namespace lp::e2e {
namespace {

TEST_F(E2eTest, ReplayShowsWhatARuleChangeDoesToTheExampleLogs) {
  const std::string example = ReadFile(SourceDir() / "examples" / "config.yaml");
  WriteFile(work / "old.yaml", example);
  // su-failure ("su" starts "sudo" too) now comes first, and the brute force
  // needs three failures and fires every time (no suppression).
  std::string changed = example;
  const std::string order = "[ssh-brute-force, sudo-failure, su-failure]";
  // Each edit first asserts that its text is still in the example, since replace with a position
  // of npos would throw instead of failing with a readable message.
  ASSERT_NE(changed.find(order), std::string::npos);
  changed.replace(changed.find(order), order.size(), "[ssh-brute-force, su-failure, sudo-failure]");
  const std::string threshold = "{count: 5, interval: 120,";
  ASSERT_NE(changed.find(threshold), std::string::npos);
  changed.replace(changed.find(threshold), threshold.size(), "{count: 3, interval: 120,");
  const std::string suppress = "suppress: {for: 3600, by: [SRC_IP]}";
  ASSERT_NE(changed.find(suppress), std::string::npos);
  changed.replace(changed.find(suppress), suppress.size(), "suppress: none");
  WriteFile(work / "new.yaml", changed);
  const std::string logs = (SourceDir() / "examples" / "logs").string();

  Result r = RunProgram({"replay", "--config", "old.yaml", "--against", "new.yaml", logs}, work);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The moved row also explains two of the alert changes below: sudo-failure goes from 3 to 2 and
  // su-failure from 2 to 3. The brute-force change comes from the threshold and suppression edits
  // alone.
  EXPECT_NE(r.out.find("rows whose rule changes: 1\n  sudo-failure -> su-failure: 1\n      db01: pam_unix(sudo:auth)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  email of su-failure on db01: 2 -> 3 (+1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  email of sudo-failure on db01: 3 -> 2 (-1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  email of ssh-brute-force on db01: 1 -> 11 (+10)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(ssh-brute-force on db01): 1 -> 11 (+10)"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(work / "archive.db"));  // nothing stored

  r = RunProgram({"replay", "--config", "old.yaml", "--against", "new.yaml", "--format", "json", logs}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"old_rule": "sudo-failure", "new_rule": "su-failure", "rows": 1, "examples": ["db01: )"),
            std::string::npos)
      << r.out;
  // Alerts are compared per type, so the sms alerts of the rule have an entry separate from its
  // emails, with the same 1 and 11.
  EXPECT_NE(r.out.find(R"({"rule": "ssh-brute-force", "computer": "db01", "type": "sms", "old": 1, "new": 11})"),
            std::string::npos)
      << r.out;

  // The same configuration on both sides changes nothing.
  r = RunProgram({"replay", "--config", "old.yaml", "--against", "old.yaml", logs}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  // Matched as one piece, so an extra entry in any of the three sections would break it.
  EXPECT_NE(r.out.find("rows whose rule changes: 0\nalerts gained and lost:\n  none\ncommands gained and lost:\n  none\n"),
            std::string::npos)
      << r.out;
  // A dash instead of a log path is refused with status 2 when two configurations are compared.
  EXPECT_EQ(RunProgram({"replay", "--config", "old.yaml", "--against", "new.yaml", "-"}, work).status, 2);
}

}  // namespace
}  // namespace lp::e2e

namespace lp::e2e {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lines of the corpus files whose name starts with `prefix` that hold any of
// `keywords` (without regard to case), W3C directives left out.
long long LinesHolding(const std::string& prefix, const std::vector<std::string>& keywords, std::vector<std::string>& files) {
  long long count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    // A file also qualifies when its folder is named exactly `prefix`: for "w3c", both w3c_a.log
    // and w3c/a.log are taken.
    if (entry.path().filename().string().rfind(prefix, 0) != 0 && entry.path().parent_path().filename() != prefix) continue;
    files.push_back(entry.path().string());
    for (const std::string& line : Lines(entry.path())) {
      if (line.empty() || line[0] == '#') continue;
      const std::string lower = Lower(line);
      // Adds a bool, so a line counts once however many keywords it holds: "Failed password for
      // invalid user bob" has two of them and adds 1, just as it is one archived row.
      count += std::any_of(keywords.begin(), keywords.end(),
                           [&](const std::string& k) { return lower.find(Lower(k)) != std::string::npos; });
    }
  }
  return count;
}

// Conversion and loading are checked first and need no corpus. After that, the rows archived under
// a converted rule are compared with a plain text search for the same keywords.
TEST_F(E2eTest, PublicSigmaRulesConvertAndRunOverTheCorpus) {
  const fs::path sigma = SourceDir() / "tests" / "tools" / "sigma";
  Result r = RunProgram({"sigma", sigma.string(), "--output", "sigma-rules.yaml"}, work);
  EXPECT_EQ(r.status, 1) << r.err;  // one rule is refused, the others are converted
  EXPECT_NE(r.err.find("Sudo Privilege Escalation CVE-2019-14287 - Builtin: NOT converted: the field 'USER' has no "
                       "column for syslog rows"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("8 converted, 1 not converted\n"), std::string::npos) << r.err;
  // The output file is written despite status 1; the refused rule is just left out of it.
  const std::string rules = ReadFile(work / "sigma-rules.yaml");
  // The author and licence of a source rule must be carried into the generated file.
  EXPECT_NE(rules.find("by Florian Roth (Nextron Systems); Detection Rule License 1.1"), std::string::npos);

  // The converted rules load as they are.
  const fs::path all = Config(rules + "defaults:\n  accept: [syslog, w3c]\n  rules: [buffer-overflow-attempts, "
                                      "modifying-crontab, suspicious-openssh-daemon-error, "
                                      "ssh-brute-force-authentication-attempts, suspicious-named-error, "
                                      "java-payload-strings, path-traversal-exploitation-attempts, "
                                      "source-code-enumeration-detection-by-keyword]\n",
                              "all.yaml");
  // The configuration names all eight converted rules, and --strict also fails if one of them
  // could never fire behind the others.
  r = RunProgram({"check", "--strict", "--config", all.string()}, work);
  EXPECT_EQ(r.status, 0) << r.out;

  // Must come before LinesHolding, whose directory iterator throws when the folder does not exist.
  if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  struct Expectation {
    const char* rule;
    const char* files;  // prefix of the corpus files it reads
    std::vector<std::string> keywords;
  };
  // The keywords are restated here instead of being read from the converted rules, so a conversion
  // that lost one would show up as a lower count. Encoded and plain spellings are both listed
  // because the search compares text without decoding it.
  const Expectation expectations[] = {
      {"ssh-brute-force-authentication-attempts", "syslog3164",
       {"Failed password", "Invalid user", "authentication failure", "PAM authentication failure"}},
      {"java-payload-strings", "w3c",
       {"%24%7B%28%23a%3D%40", "${(#a=@", "%24%7B%40java", "${@java", "u0022java", "%2F%24%7B%23", "/${#",
        "new+java.", "getRuntime().exec(", "getRuntime%28%29.exec%28"}},
  };
  for (const Expectation& e : expectations) {
    std::vector<std::string> files;
    // Has to run before the arguments are built, because it also fills `files`.
    const long long expected = LinesHolding(e.files, e.keywords, files);
    ASSERT_FALSE(files.empty()) << e.files;
    // Only the rule under test is active, so no other rule can claim a row first and lower its
    // count.
    const fs::path config =
        Config(rules + "defaults:\n  accept: [syslog, w3c]\n  rules: [" + e.rule + "]\n", std::string(e.rule) + ".yaml");
    std::vector<std::string> args = {"process", "--config", config.string(), "--alerts", "alerts.xml"};
    args.insert(args.end(), files.begin(), files.end());
    // Each run starts without an archive, so the rows counted are its own. Removing a file that is
    // not there is no error, which covers the first round.
    fs::remove(Archive());
    r = RunProgram(args, work);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = std::string(e.files) == "w3c" ? "W3CELF_ENTRIES" : "SYSLOG_MESSAGES";
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM " + table + " WHERE RULE_NAME = '" + e.rule + "'"), expected)
        << e.rule;
    // Two zeros would satisfy the comparison above without showing that the rule ever matched.
    EXPECT_GT(expected, 0) << e.rule;
  }
}

}  // namespace
}  // namespace lp::e2e
