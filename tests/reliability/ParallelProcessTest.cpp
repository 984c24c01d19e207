// `process --threads N`: the rows of each computer go to one engine thread
// in the order of the input, so what a computer's rows leave (its archived
// rows and its alerts, thresholds included) is what one thread leaves; and a
// run killed mid-file goes on without losing or repeating a row, whatever
// the thread counts of the run killed and of the next.
#include <map>

#include "Fixture.h"
#include "Spawn.h"

namespace lp::e2e {
namespace {

// A threshold per computer and single rules, every row kept (archive_all),
// so each computer's rule state and order show in its rows and alerts.
constexpr const char* kRules = R"(rules:
  - {name: failures, kind: syslog, alert_level: 3, filter: 'MESSAGE contains "Failed password"',
     threshold: {count: 3, interval: 60}, actions: {email: {users: [ops]}}}
  - {name: disk, kind: syslog, alert_level: 4, filter: 'MESSAGE contains "I/O error"', actions: {sms: {users: [ops]}}}
  - {name: noise, kind: syslog, alert_level: 1, filter: 'PROGRAM == "cron"', actions: {archive: false}}
recipients:
  users:
    ops: {email: ops@example.com, sms_gateway: 5550100@sms.example.net}
defaults:
  archive_all: [syslog]
  rules: [failures, disk, noise]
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
    for (auto& r : Query(archive, "SELECT SOURCE_COMPUTER, DATE, TIME, PROGRAM, MESSAGE, RULE_NAME, PC_ALERT_LEVEL "
                                  "FROM SYSLOG_MESSAGES ORDER BY ID")) {
      std::string text;
      for (const std::string& field : r) text += field + "|";
      rows[r[0]].push_back(text);
    }
    return rows;
  }

  // Each computer's alerts (JSON lines) in the order written, without the
  // reception time they carry.
  std::map<std::string, std::vector<std::string>> AlertsByComputer(const fs::path& file) {
    std::map<std::string, std::vector<std::string>> alerts;
    for (std::string line : Lines(file)) {
      const size_t at = line.find("\"computer\":\"");
      EXPECT_NE(at, std::string::npos) << line;
      if (at == std::string::npos) continue;
      const size_t end = line.find('"', at + 12);
      for (size_t r = line.find("\"RECEIVED_AT\":\""); r != std::string::npos; r = line.find("\"RECEIVED_AT\":\"", r + 1)) {
        line.erase(r + 15, line.find('"', r + 15) - (r + 15));
      }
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
};

TEST_F(ParallelProcessTest, EachComputerLeavesWhatOneThreadLeaves) {
  WriteFile(work / "a.log", MixedLines(6000));
  WriteFile(work / "b.log", MixedLines(1500));
  ExpectSameAsOneThread({(work / "a.log").string(), (work / "b.log").string()}, 35);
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
      ASSERT_TRUE(Eventually([&] {
        return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES") >= 4000;
      }, 60s)) << first.Err();
      first.Signal(SIGKILL);
      ASSERT_EQ(first.Wait(), 128 + SIGKILL);
    }
    const long long before = QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES");
    ASSERT_LT(before, kLines / 2) << "the run ended before it was killed";
    Result again = RunProgram(command(c.second), work);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("going on after byte"), std::string::npos) << again.err;
    EXPECT_EQ(SummaryValue(again.err, "rows"), kLines - before) << again.err;
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), kLines);
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT MESSAGE) FROM SYSLOG_MESSAGES"), kLines);
  }
}

}  // namespace
}  // namespace lp::e2e
