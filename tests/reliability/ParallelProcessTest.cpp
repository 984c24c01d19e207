// `process --threads N`: the rows of each computer go to one engine thread
// in the order of the input, so what a computer's rows leave (its archived
// rows and its alerts, thresholds included) is what one thread leaves; and a
// run killed mid-file goes on without losing or repeating a row, whatever
// the thread counts of the run killed and of the next. W3C files too: their
// directives decide how the entries after them are read, on any thread.
#include <map>

#include "Fixture.h"
#include "Spawn.h"

namespace lp::e2e {
namespace {

// A threshold per computer and single rules, every row kept (the last rule
// takes every row no other took), so each computer's rule state and order
// show in its rows and alerts. (archive_all would keep every row without
// trying a rule.)
constexpr const char* kRules = R"(rules:
  - {name: failures, kind: syslog, alert_level: 3, filter: 'MESSAGE contains "Failed password"',
     threshold: {count: 3, interval: 60}, actions: {email: {users: [ops]}}}
  - {name: disk, kind: syslog, alert_level: 4, filter: 'MESSAGE contains "I/O error"', actions: {sms: {users: [ops]}}}
  - {name: noise, kind: syslog, alert_level: 1, filter: 'PROGRAM == "cron"', actions: {archive: true}}
  - {name: every, kind: syslog, alert_level: 1, actions: {archive: true}}
recipients:
  users:
    ops: {email: ops@example.com, sms_gateway: 5550100@sms.example.net}
defaults:
  rules: [failures, disk, noise, every]
)";

// `count` lines from 37 hosts, two of them written two ways (upper case, a
// trailing dot) that resolve to one computer; each line's text is unique.
std::string MixedLines(int count) {
  static const char* const kTexts[] = {"sshd[1]: Failed password for root from 10.0.0.9 port 22",
                                       "kernel: sda: I/O error, sector 7", "cron[2]: (root) CMD (true)",
                                       "app: request served", "sshd[1]: Failed password for bob from 10.0.0.7"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int host = (i * 7919) % 37;
    std::string name = "h" + std::to_string(host);
    if (host == 3 && i % 2 == 0) name = "H3";
    if (host == 5 && i % 3 == 0) name = "h5.";
    const int second = i / 40;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Dec 10 %02d:%02d:%02d", (second / 3600) % 24, (second / 60) % 60, second % 60);
    text += std::string("<13>") + stamp + " " + name + " " + kTexts[(i / 3 + host) % 5] + " #" + std::to_string(i) + "\n";
  }
  return text;
}

class ParallelProcessTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    Config(std::string(kRules) + "computers:\n  - {name: h3, sources: [H3]}\n  - {name: h5, sources: [h5.]}\n");
  }

  // Each computer's archived rows in the order stored, as text.
  std::map<std::string, std::vector<std::string>> RowsByComputer(const fs::path& archive) {
    std::map<std::string, std::vector<std::string>> rows;
    for (auto& r : Query(archive, rowsQuery)) {
      std::string text;
      for (const std::string& field : r) text += field + "|";
      rows[r[0]].push_back(text);
    }
    return rows;
  }

  // Each computer's alerts (JSON lines) in the order written, without what
  // differs from run to run: the reception and sending times, the event id.
  std::map<std::string, std::vector<std::string>> AlertsByComputer(const fs::path& file) {
    std::map<std::string, std::vector<std::string>> alerts;
    for (std::string line : Lines(file)) {
      for (const std::string key : {"\"RECEIVED_AT\":\"", "\"VOQ_ID\":\"", "\"event_id\":\"", "\"time\":\""}) {
        for (size_t r = line.find(key); r != std::string::npos; r = line.find(key, r + 1)) {
          line.erase(r + key.size(), line.find('"', r + key.size()) - (r + key.size()));
        }
      }
      const size_t at = line.find("\"computer\":\"");
      EXPECT_NE(at, std::string::npos) << line;
      if (at == std::string::npos) continue;
      const size_t end = line.find('"', at + 12);
      alerts[line.substr(at + 12, end - at - 12)].push_back(line);
    }
    return alerts;
  }

  // Runs `process` on `inputs` with `threads` in a folder of its own; its archive and alerts.
  fs::path Run(const std::string& threads, const std::vector<std::string>& inputs) {
    const fs::path dir = work / ("threads-" + threads);
    fs::create_directories(dir);
    fs::copy_file(work / "config.yaml", dir / "config.yaml", fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {"process",   "--config",      "config.yaml", "--no-progress", "--threads",
                                     threads,     "--batch",       "200",         "--alerts",      "alerts.json",
                                     "--format",  "json"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Result run = RunProgram(args, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    return dir;
  }

  std::string rowsQuery =
      "SELECT SOURCE_COMPUTER, DATE, TIME, PROGRAM, MESSAGE, RULE_NAME, PC_ALERT_LEVEL FROM SYSLOG_MESSAGES ORDER BY ID";

  void ExpectSameAsOneThread(const std::vector<std::string>& inputs, size_t leastComputers) {
    const fs::path one = Run("1", inputs);
    const auto rows = RowsByComputer(one / "archive.db");
    const auto alerts = AlertsByComputer(one / "alerts.json");
    EXPECT_GE(rows.size(), leastComputers);
    for (const char* threads : {"3", "8"}) {
      SCOPED_TRACE(std::string("--threads ") + threads);
      const fs::path many = Run(threads, inputs);
      EXPECT_EQ(RowsByComputer(many / "archive.db"), rows);
      EXPECT_EQ(AlertsByComputer(many / "alerts.json"), alerts);
    }
  }

  // Kills a run once `table` holds a few thousand rows, runs again, and
  // expects each of the `lines` rows once (each row's MESSAGE is its own).
  void ExpectResumedWithoutLossOrRepeat(const std::string& table, int lines) {
    const struct {
      const char* first;
      const char* second;
    } cases[] = {{"4", "4"}, {"3", "1"}, {"1", "5"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second);
      fs::remove(work / "archive.db");
      fs::remove(work / "archive.db-wal");
      fs::remove(work / "archive.db-shm");
      const auto command = [&](const char* threads) {
        return std::vector<std::string>{"process", "--config", "config.yaml", "--no-progress", "--alerts", "/dev/null",
                                        "--batch", "300", "--threads", threads, "big.log"};
      };
      {
        Spawned first(command(c.first), work);
        ASSERT_TRUE(Eventually([&] { return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM " + table) >= 4000; }, 60s))
            << first.Err();
        first.Signal(SIGKILL);
        ASSERT_EQ(first.Wait(), 128 + SIGKILL);
      }
      const long long before = QueryNumber(Archive(), "SELECT COUNT(*) FROM " + table);
      ASSERT_LT(before, lines / 2) << "the run ended before it was killed";
      Result again = RunProgram(command(c.second), work);
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.err.find("going on after byte"), std::string::npos) << again.err;
      EXPECT_EQ(SummaryValue(again.err, "rows"), lines - before) << again.err;
      EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM " + table), lines);
      EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT MESSAGE) FROM " + table), lines);
    }
  }
};

TEST_F(ParallelProcessTest, EachComputerLeavesWhatOneThreadLeaves) {
  WriteFile(work / "a.log", MixedLines(6000));
  WriteFile(work / "b.log", MixedLines(1500));
  ExpectSameAsOneThread({(work / "a.log").string(), (work / "b.log").string()}, 35);
  EXPECT_GT(Lines(work / "threads-1" / "alerts.json").size(), 100u);
}

TEST_F(ParallelProcessTest, EachComputerOfTheCorpusLeavesWhatOneThreadLeaves) {
  if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  ExpectSameAsOneThread({CorpusDir().string()}, 3);
}

// Killed mid-file, then run again (with the same or another thread count, or
// one thread): every line is in the archive once.
TEST_F(ParallelProcessTest, ARunKilledMidFileGoesOnWithoutLossOrRepeat) {
  constexpr int kLines = 60000;
  WriteFile(work / "big.log", MixedLines(kLines));
  ExpectResumedWithoutLossOrRepeat("SYSLOG_MESSAGES", kLines);
}

// W3C entries of 23 web servers, two of them written two ways that resolve
// to one computer, in runs of `run` entries of one server; the #Fields
// change (other order, a field more) every `fieldsEvery` entries, the first
// time after an entry cut short; one value is quoted; each URI is unique.
std::string W3cLines(int count, int run, int fieldsEvery) {
  static const char* const kFields[] = {
      "#Fields: date time s-computername cs-method cs-uri-stem sc-status c-ip cs(User-Agent)",
      "#Fields: time s-computername c-ip cs-method sc-status cs-uri-stem time-taken date cs(User-Agent)"};
  static const int kStatus[] = {200, 401, 404, 500, 401, 200, 503};
  std::string text = "#Software: test\n#Date: 2026-12-10 00:00:00\n" + std::string(kFields[0]) + "\n";
  int fields = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % fieldsEvery == 0) {
      if (i == fieldsEvery) text += "2026-12-10 00:00:01 W1\n";  // too few values: not parsed
      fields = 1 - fields;
      text += std::string("\n#Date: 2026-12-10 00:00:00\n") + kFields[fields] + "\n";
    }
    const int server = ((i / run) * 7919) % 23;
    std::string name = "W" + std::to_string(server);
    if (server == 3 && i % 2 == 0) name = "w3-alias";
    const int second = i / 40;
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", (second / 3600) % 24, (second / 60) % 60, second % 60);
    const std::string status = std::to_string(kStatus[(i / 3 + server) % 7]);
    const std::string uri = "/p/" + std::to_string(i);
    const std::string agent = i % 10 == 0 ? "\"agent \"\"q\"\" " + std::to_string(i) + "\"" : "agent/" + std::to_string(i % 4);
    if (fields == 0) {
      text += "2026-12-10 " + std::string(time) + " " + name + " GET " + uri + " " + status + " 10.0.0.9 " + agent + "\n";
    } else {
      text += std::string(time) + " " + name + " 10.0.0.9 GET " + status + " " + uri + " 5 2026-12-10 " + agent + "\n";
    }
  }
  return text;
}

constexpr const char* kW3cRules = R"(rules:
  - {name: errors, kind: w3c, alert_level: 3, filter: 'SC_STATUS >= 500', threshold: {count: 3, interval: 60},
     actions: {email: {users: [ops]}}}
  - {name: denied, kind: w3c, alert_level: 2, filter: 'SC_STATUS == 401', actions: {email: {users: [ops]}}}
  - {name: unparsed, kind: w3c, alert_level: 1, filter: 'PARSED == 0', actions: {archive: true}}
  - {name: every, kind: w3c, alert_level: 1, actions: {archive: true}}
recipients:
  users:
    ops: {email: ops@example.com}
computers:
  - {name: W3, sources: [w3-alias]}
defaults:
  accept: [w3c]
  rules: [errors, denied, unparsed, every]
)";

class ParallelW3cTest : public ParallelProcessTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    Config(kW3cRules);
    rowsQuery = "SELECT SOURCE_COMPUTER, DATE, TIME, CS_URI_STEM, SC_STATUS, CS_USER_AGENT, TIME_TAKEN, PARSED, "
                "RULE_NAME, PC_ALERT_LEVEL, MESSAGE FROM W3CELF_ENTRIES ORDER BY ID";
  }
};

TEST_F(ParallelW3cTest, EachServerLeavesWhatOneThreadLeaves) {
  // Fields that change within chunks and across them; servers that change
  // every few entries and every few thousand; and a file of its own.
  WriteFile(work / "mixed.log", W3cLines(4000, 7, 1500));
  WriteFile(work / "runs.log", W3cLines(8000, 3000, 3000));
  WriteFile(work / "site.log", "#Fields: date time cs-uri-stem sc-status\n2026-12-10 00:00:01 /a 500\n"
                               "2026-12-10 00:00:02 /b 500\n2026-12-10 00:00:03 /c 500 extra\n");
  ExpectSameAsOneThread({(work / "mixed.log").string(), (work / "runs.log").string(), (work / "site.log").string()}, 23);
  const fs::path one = work / "threads-1" / "archive.db";
  EXPECT_GT(QueryNumber(one, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE RULE_NAME = 'errors'"), 100);
  EXPECT_GT(Lines(work / "threads-1" / "alerts.json").size(), 100u);
  EXPECT_EQ(QueryNumber(one, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE SOURCE_COMPUTER = 'site'"), 3);
  EXPECT_EQ(QueryNumber(one, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE PARSED = 0"), 3);  // two cut, one too long
  EXPECT_EQ(QueryNumber(one, "SELECT COUNT(*) FROM W3CELF_ENTRIES WHERE TIME_TAKEN = 5"), 1500 + 3000);
}

TEST_F(ParallelW3cTest, ARunKilledMidFileGoesOnWithoutLossOrRepeat) {
  constexpr int kLines = 60000;
  WriteFile(work / "big.log", W3cLines(kLines, 50, 7000));
  ExpectResumedWithoutLossOrRepeat("W3CELF_ENTRIES", kLines + 1);  // and the entry cut short
}

}  // namespace
}  // namespace lp::e2e
