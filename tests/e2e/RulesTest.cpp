// Thresholds that count what their rule matches, per key, with suppression
// and fields extracted from the message, run through the program as a user
// runs it.
#include <algorithm>
#include <map>
#include <set>

#include "Fixture.h"

namespace lp::e2e {
namespace {

// The address is the one before " port": a user name is the client's text
// and may itself hold " from 1.2.3.4".
const char* const kSshExtractor =
    R"(  extract: {pattern: 'Failed password for (invalid user )?(?P<USER>.*) from (?P<SRC_IP>[0-9a-fA-F.:]+) port \d+'})";

// Four cron lines and one failed password within two minutes: a threshold of
// five matching rows is not reached, unless every row reaching it counts.
TEST_F(E2eTest, AThresholdCountsOnlyTheRowsItsRuleMatches) {
  const std::string input =
      "Dec 10 06:55:40 host1 CRON[1]: (root) CMD (run-parts /etc/cron.hourly)\n"
      "Dec 10 06:55:41 host1 CRON[2]: (root) CMD (run-parts /etc/cron.hourly)\n"
      "Dec 10 06:55:42 host1 CRON[3]: (root) CMD (run-parts /etc/cron.hourly)\n"
      "Dec 10 06:55:43 host1 CRON[4]: (root) CMD (run-parts /etc/cron.hourly)\n"
      "Dec 10 06:55:46 host1 sshd[5]: Failed password for root from 203.0.113.9 port 1 ssh2\n";
  for (const char* counts : {"matched", "reached"}) {
    SCOPED_TRACE(counts);
    fs::remove(Archive());
    fs::path config = Config(std::string(R"(rules:
  - name: ssh
    kind: syslog
    alert_level: 4
    filter: PROGRAM == "sshd" and MESSAGE contains "Failed password"
    threshold: {count: 5, interval: 120, counts: )") + counts + R"(}
    actions:
      email: {groups: [security]}
defaults:
  rules: [ssh]
)");
    Result r = RunProgram({"process", "--config", config.string(), "--alerts", "alerts.xml"}, work, input);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool everyRow = std::string(counts) == "reached";
    EXPECT_EQ(SummaryValue(r.err, "alerts"), everyRow ? 1 : 0) << r.err;
    // The one failure is archived either way, held back or fired.
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh'"), 1);
  }
}

// Seconds since midnight of a TIME text "YYYY-MM-DD hh:mm:ss...".
int SecondOfDay(const std::string& time) {
  return std::stoi(time.substr(11, 2)) * 3600 + std::stoi(time.substr(14, 2)) * 60 + std::stoi(time.substr(17, 2));
}

// "5 failures from one address within 120 s" on the real ssh sample: one
// alert per offending address (suppressed for the rest of the day after it
// fired), every failure archived with the address it came from.
TEST_F(E2eTest, BruteForceFiresOncePerOffendingAddressOnTheSshSample) {
  const fs::path sample = CorpusDir() / "syslog3164_loghub_openssh_2k.log";
  if (!fs::exists(sample)) GTEST_SKIP() << "no corpus at " << CorpusDir();
  fs::path config = Config(std::string(R"(rules:
  - name: ssh-brute-force
    kind: syslog
    alert_level: 4
    filter: PROGRAM istartswith "sshd" and MESSAGE contains "Failed password" and SRC_IP != ""
    threshold: {count: 5, interval: 120, by: [SRC_IP]}
    suppress: {for: 86400, by: [SRC_IP]}
    actions:
      email: {groups: [security]}
defaults:
  rules: [ssh-brute-force]
)") + kSshExtractor + "\n");
  Result r = RunProgram({"process", "--config", config.string(), "--alerts", "alerts.xml", sample.string()}, work);
  ASSERT_EQ(r.status, 0) << r.err;

  // The offenders, found from the archived rows themselves: an address with
  // five failures within 120 seconds.
  std::map<std::string, std::vector<int>> times;
  for (const auto& row : Query(Archive(), "SELECT SRC_IP, TIME FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh-brute-force'")) {
    times[row[0]].push_back(SecondOfDay(row[1]));
  }
  std::set<std::string> offenders;
  for (auto& [address, seconds] : times) {
    std::sort(seconds.begin(), seconds.end());
    for (size_t i = 4; i < seconds.size(); ++i) {
      if (seconds[i] - seconds[i - 4] <= 120) offenders.insert(address);
    }
  }
  EXPECT_GE(offenders.size(), 5u);
  std::map<std::string, int> alerted;
  const std::string alerts = ReadFile(work / "alerts.xml");
  for (size_t at = alerts.find("<alert "); at != std::string::npos; at = alerts.find("<alert ", at + 1)) {
    const size_t from = alerts.find(" from ", alerts.find("Message: ", at));
    ASSERT_NE(from, std::string::npos);
    ++alerted[alerts.substr(from + 6, alerts.find(' ', from + 6) - from - 6)];
  }
  std::set<std::string> alertedAddresses;
  for (const auto& [address, count] : alerted) {
    EXPECT_EQ(count, 1) << address;
    alertedAddresses.insert(address);
  }
  EXPECT_EQ(alertedAddresses, offenders);
  // The offenders' later firings were suppressed, and the summary says how many.
  long long firings = 0;
  for (const auto& [address, seconds] : times) {
    if (offenders.count(address) == 0) continue;
    // Firings of a keyed threshold: every fifth row within the interval, the list starting over after each.
    std::vector<int> window;
    for (int second : seconds) {
      window.push_back(second);
      while (window.back() - window.front() > 120) window.erase(window.begin());
      if (window.size() == 5) {
        ++firings;
        window.clear();
      }
    }
  }
  EXPECT_EQ(SummaryValue(r.err, "alerts suppressed (rows archived, no alert or command)"),
            firings - static_cast<long long>(offenders.size()))
      << r.err;
  // Every failed password of the sample is archived (the rows held back by
  // the threshold included; "message repeated 5 times: [ Failed password
  // ...]" counts once), its address and user in columns of their own.
  long long failures = 0;
  for (const std::string& line : Lines(sample)) {
    if (line.find("sshd[") != std::string::npos && line.find("Failed password for ") != std::string::npos) ++failures;
  }
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh-brute-force'"),
            failures);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE USER = 'root' AND "
                                   "MESSAGE LIKE '%for root from ' || SRC_IP || ' %'"),
            QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '%Failed password for root %'"));

  // explain shows the key the line counts under and how far it counts.
  Result e = RunProgram({"explain", "--config", config.string(),
                         "Dec 10 09:12:48 LabSZ sshd[1]: Failed password for root from 187.141.143.180 port 5 ssh2"},
                        work);
  ASSERT_EQ(e.status, 0) << e.err;
  for (const char* expected : {"1. on MESSAGE: matched, USER=\"root\", SRC_IP=\"187.141.143.180\"",
                               "threshold key: SRC_IP=\"187.141.143.180\"; this line counts 1 of 5 for its key",
                               "suppress: once fired for SRC_IP=\"187.141.143.180\"", "row archived"}) {
    EXPECT_NE(e.out.find(expected), std::string::npos) << expected << "\n" << e.out;
  }
}

}  // namespace
}  // namespace lp::e2e
