// Faults around the running program: the PostgreSQL server killed and
// restarted, the program killed mid-run, files it cannot write, a full disk,
// a broken configuration on SIGHUP, commands that fail, hang or end at once.
// The program keeps running on what it has, says what is wrong and loses no
// row it accepted. No test sleeps to wait: each polls with a deadline.
#include <atomic>
#include <set>
#include <thread>

#include "Fixture.h"
#include "Net.h"
#include "PgServer.h"
#include "Spawn.h"

namespace lp::e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

class FaultTest : public E2eTest {
 protected:
  // Syslog lines "... token-N", N from 0.
  static std::string SyslogLines(int count, int padding = 40) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "<13>Dec 10 06:55:46 host1 app: " + std::string(static_cast<size_t>(padding), 'p') + " token-" +
              std::to_string(i) + "\n";
    }
    return text;
  }
  // Opens the work folder to another user (the permission tests run the
  // program as nobody when the tests run as root).
  void OpenToAll(const fs::path& dir) { fs::permissions(dir, fs::perms::all); }
};

TEST_F(FaultTest, PostgresKilledAndRestartedWhileListening) {
  lp::testing::PgServer server;
  WriteFile(work / "config.yaml", "general:\n  log_directory: logs\n  database_url: '" + server.Url() + "'\n" +
                                      kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, work / "config.yaml", ports, {"--batch", "20", "--batch-ms", "20"});
  ASSERT_GT(ports["tcp"], 0) << program->Err();

  // A steady stream on one connection, about one message per millisecond.
  constexpr int kMessages = 3000;
  std::atomic<int> sent{0};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = Loopback(ports["tcp"]);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      sendFailed = true;
      return;
    }
    for (int i = 0; i < kMessages && !sendFailed; ++i) {
      const std::string frame = Frame("<13>1 2026-12-10T06:55:46Z sender app - - - steady-" + std::to_string(i));
      if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) sendFailed = true;
      sent = i + 1;
      std::this_thread::sleep_for(1ms);  // the pace of the stream, not a wait for anything
    }
    shutdown(fd, SHUT_WR);
    char c;
    Eventually([&] { return read(fd, &c, 1) == 0; });
    close(fd);
  });
  // Down for the middle third of the stream.
  EXPECT_TRUE(Eventually([&] { return sent >= kMessages / 3; }, 60s));
  server.Stop("immediate");
  EXPECT_TRUE(Eventually([&] { return sent >= 2 * kMessages / 3; }, 60s));
  server.Start();
  sender.join();
  ASSERT_FALSE(sendFailed);
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();

  // Exactly once each, the spool emptied.
  auto rows = server.Query("select message, count(*) from syslog_messages group by message");
  std::set<std::string> seen;
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "1") << row[0];
    seen.insert(row[0]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen.count("steady-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(QueryNumber(work / "logs" / "LogicProcessor-spool.db",
                        "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE ERROR IS NULL"),
            0);
}

// process into PostgreSQL, killed mid-file and run again: each batch's
// transaction holds the file's position, so the next run goes on after it.
// With the server away the batches wait in the spool with their positions:
// a run goes on after the last one spooled, and the replay stores the
// positions with the rows. Every line ends in the archive once.
TEST_F(FaultTest, ProcessIntoPostgresKilledAndRunAgainStoresEachLineOnce) {
  lp::testing::PgServer server;
  WriteFile(work / "config.yaml", "general:\n  log_directory: logs\n  database_url: '" + server.Url() + "'\n" +
                                      kArchiveAll);
  const auto command = [](const std::string& file) {
    return std::vector<std::string>{"process", "--config", "config.yaml", "--no-progress", "--batch", "500", file};
  };
  const auto stored = [&](const std::string& like) {
    return std::stoll(server.Value("SELECT COUNT(*) FROM syslog_messages WHERE message LIKE '" + like + "'"));
  };
  const auto distinct = [&](const std::string& like) {
    return std::stoll(
        server.Value("SELECT COUNT(DISTINCT message) FROM syslog_messages WHERE message LIKE '" + like + "'"));
  };
  constexpr int kLines = 60000;
  WriteFile(work / "a.log", SyslogLines(kLines));
  {
    Spawned first(command("a.log"), work);
    ASSERT_TRUE(Eventually([&] {
      try {
        return stored("%token-%") >= 2000;
      } catch (const std::exception&) {
        return false;  // the table is not there yet
      }
    }, 60s)) << first.Err();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
  }
  ASSERT_LT(stored("%token-%"), kLines) << "the run ended before it was killed";
  Result again = RunProgram(command("a.log"), work);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("going on after byte"), std::string::npos) << again.err;
  EXPECT_EQ(stored("%token-%"), kLines);
  EXPECT_EQ(distinct("%token-%"), kLines);

  // The server away: the batches and their positions wait in the spool.
  const fs::path spool = work / "logs" / "LogicProcessor-spool.db";
  std::string b;
  for (int i = 0; i < kLines; ++i) b += "<13>Dec 10 06:55:46 host1 app: spooled-" + std::to_string(i) + "\n";
  WriteFile(work / "b.log", b);
  server.Stop("immediate");
  {
    Spawned first(command("b.log"), work);
    ASSERT_TRUE(Eventually([&] {
      return CountOrMinusOne(spool, "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE TABLE_NAME = 'SYSLOG_MESSAGES'") >= 4;
    }, 60s)) << first.Err();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
  }
  Result spooled = RunProgram(command("b.log"), work);
  EXPECT_EQ(spooled.status, 3) << spooled.err;  // kept, waiting in the spool
  EXPECT_NE(spooled.err.find("going on after byte"), std::string::npos) << spooled.err;
  server.Start();
  // Lines added since: the first batch the server takes replays the spool first.
  std::string more;
  for (int i = kLines; i < kLines + 10; ++i) more += "<13>Dec 10 06:55:46 host1 app: spooled-" + std::to_string(i) + "\n";
  std::ofstream(work / "b.log", std::ios::app) << more;
  Result last = RunProgram(command("b.log"), work);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(SummaryValue(last.err, "rows"), 10) << last.err;
  EXPECT_EQ(stored("%spooled-%"), kLines + 10);
  EXPECT_EQ(distinct("%spooled-%"), kLines + 10);
  EXPECT_EQ(QueryNumber(spool, "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE ERROR IS NULL"), 0);
}

TEST_F(FaultTest, SigkillDuringProcessLeavesWholeBatchesOnly) {
  constexpr int kBatch = 1000;
  constexpr int kLines = 400000;
  WriteFile(work / "big.log", SyslogLines(kLines));
  fs::path config = Config(kArchiveAll);
  Spawned program({"process", "--config", config.string(), "--no-progress", "--batch", std::to_string(kBatch),
                   "big.log"},
                  work);
  // Killed once a few batches are in.
  ASSERT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES") >= 3 * kBatch;
  }, 60s)) << program.Err();
  program.Signal(SIGKILL);
  ASSERT_EQ(program.Wait(), 128 + SIGKILL);

  EXPECT_EQ(Query(Archive(), "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  const long long rows = QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES");
  EXPECT_LT(rows, kLines) << "the run ended before it was killed";
  EXPECT_EQ(rows % kBatch, 0) << rows;
  // The batches that are there are the first ones, whole and in order.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT MESSAGE) FROM SYSLOG_MESSAGES"), rows);
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE '% token-" +
                                       std::to_string(rows - 1) + "'"),
            1);
  // The archive takes rows again.
  Result again = RunProgram({"process", "--config", config.string(), "--no-progress", "--batch", "1000"}, work,
                            SyslogLines(10));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), rows + 10);
}

TEST_F(FaultTest, UnwritableLogDirectoryIsReportedAndTheRunGoesOn) {
  OpenToAll(work);
  fs::path config = Config(kArchiveAll);
  fs::create_directories(work / "logs");
  fs::permissions(work / "logs", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  WriteFile(work / "in.log", SyslogLines(50));
  Spawned program({"process", "--config", config.string(), "--no-progress", "in.log"}, work, {.asNobody = true});
  ASSERT_EQ(program.Wait(), 0) << program.Err();
  EXPECT_NE(program.Err().find("the diagnostic log cannot be written in " + (work / "logs").string()),
            std::string::npos)
      << program.Err();
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 50);
}

TEST_F(FaultTest, ReadOnlyArchiveIsReportedAndNoRowIsCountedArchived) {
  OpenToAll(work);
  fs::path config = Config(kArchiveAll);
  WriteFile(work / "first.log", SyslogLines(5));
  Result first = RunProgram({"process", "--config", config.string(), "--no-progress", "first.log"}, work);
  ASSERT_EQ(first.status, 0) << first.err;
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path().filename().string().rfind("archive.db", 0) == 0) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
  }
  fs::permissions(work / "logs", fs::perms::all);
  for (const auto& entry : fs::directory_iterator(work / "logs")) fs::permissions(entry.path(), fs::perms::all);
  WriteFile(work / "second.log", SyslogLines(30));
  // The stores handed to the archive's writer thread, and each waited for
  // inside the engine: the same ending and counts either way.
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--wait-for-store" : "stores handed over");
    std::vector<std::string> args = {"process", "--config", config.string(), "--no-progress", "second.log"};
    if (wait) args.push_back("--wait-for-store");
    Spawned program(args, work, {.asNobody = true});
    // The run ends, says the archive is read-only, counts the rows it could
    // not archive and fails.
    EXPECT_EQ(program.Wait(), 1) << program.Err();
    EXPECT_NE(program.Err().find("read-only"), std::string::npos) << program.Err();
    EXPECT_EQ(SummaryValue(program.Err(), "rows the archive refused"), 30) << program.Err();
    EXPECT_EQ(SummaryValue(program.Err(), "rows archived"), 0) << program.Err();
    EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), 5);
  }
  // A store that waits is said in the engine's own log too.
  EXPECT_NE(ReadFile(work / "logs" / "LogicProcessor.csv").find("Error storing syslog events into database"),
            std::string::npos);
}

TEST_F(FaultTest, FullDiskFailsWholeBatchesAndTheRunEndsWithItsSummary) {
  constexpr int kBatch = 1000;
  constexpr int kLines = 60000;
  WriteFile(work / "big.log", SyslogLines(kLines, 200));
  fs::path config = Config(kArchiveAll);
  Spawned program({"process", "--config", config.string(), "--no-progress", "--batch", std::to_string(kBatch),
                   "big.log"},
                  work, {.fileSizeLimit = 4 << 20});
  // No signal ends it: writes past the limit fail and are reported.
  EXPECT_EQ(program.Wait(), 1) << program.Err();
  const std::string err = program.Err();
  const long long refused = SummaryValue(err, "rows the archive refused");
  const long long archived = SummaryValue(err, "rows archived");
  EXPECT_GT(refused, 0) << err;
  EXPECT_EQ(refused % kBatch, 0) << err;
  EXPECT_EQ(archived + refused, kLines) << err;
  EXPECT_EQ(Query(Archive(), "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES"), archived);
}

TEST_F(FaultTest, BrokenConfigurationOnSighupKeepsTheOneInForce) {
  fs::path config = Config("rules:\n  - name: kept\n    kind: syslog\n    alert_level: 1\ndefaults:\n  rules: [kept]\n");
  std::map<std::string, int> ports;
  auto program = StartListen(work, config, ports);
  ASSERT_GT(ports["udp"], 0) << program->Err();
  const std::string good = ReadFile(config);
  int sent = 0;
  auto send = [&] {
    ASSERT_TRUE(SendDatagrams(ports["udp"], {"<13>Dec 10 06:55:46 h app: m-" + std::to_string(sent++)}));
  };
  // Each broken form is refused with its reason; rows keep coming in under
  // the rules in force.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"rules:\n  - name: [unclosed\n", "config.yaml:"},
      {"\x7F" "ELF\x02\x01\x01\0\0\0"s + std::string(64, '\xFF'), "config.yaml"},
      {"", "config.yaml"},
  };
  size_t refusals = 0;
  for (const auto& [text, reason] : broken) {
    send();
    WriteFile(config, text);
    program->Signal(SIGHUP);
    ++refusals;
    ASSERT_TRUE(Eventually([&] {
      const std::string err = program->Err();
      size_t n = 0;
      for (size_t at = err.find("refused"); at != std::string::npos; at = err.find("refused", at + 1)) ++n;
      return n >= refusals;
    })) << program->Err();
    EXPECT_NE(program->Err().find(reason), std::string::npos) << program->Err();
    send();
  }
  // A file that cannot be read at all.
  fs::remove(config);
  program->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return program->Err().find("refused", program->Err().rfind("SIGHUP") - 200) != std::string::npos; }))
      << program->Err();
  send();
  ASSERT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'kept'") == sent;
  })) << program->Err();
  WriteFile(config, good);
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'kept'"), sent);
}

TEST_F(FaultTest, CommandsThatFailHangOrEndAtOnceNeverHoldTheEngine) {
  // hang.sh records its pid, then waits far longer than any deadline here.
  WriteFile(work / "hang.sh", "echo $$ >> hung.txt\nexec sleep 600\n");
  // listen starts only when every command's program can be started: this
  // one goes away once it listens, so each of its launches fails.
  const fs::path vanishing = work / "vanishing";
  WriteFile(vanishing, "#!/bin/sh\n");
  fs::permissions(vanishing, fs::perms::owner_all);
  fs::path config = Config(R"(rules:
  - name: missing
    kind: syslog
    alert_level: 1
    filter: MESSAGE contains "missing"
    actions:
      command: {line: '"./vanishing" never', max_running: 20, queue: 20, per_second: 0}
  - name: hangs
    kind: syslog
    alert_level: 1
    filter: MESSAGE contains "hangs"
    actions:
      command: {line: '"/bin/sh" hang.sh', timeout: 0, max_running: 20, queue: 20, per_second: 0}
  - name: quick
    kind: syslog
    alert_level: 1
    filter: MESSAGE contains "quick"
    actions:
      command: {line: '"/bin/true"', max_running: 20, queue: 20, per_second: 0}
defaults:
  rules: [missing, hangs, quick]
)");
  std::map<std::string, int> ports;
  Spawned program({"listen", "--config", config.string(), "--udp", "127.0.0.1:0", "--ready-file", "ready.txt",
                   "--batch", "1", "--batch-ms", "10"},
                  work);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready.txt"); })) << program.Err();
  {
    std::istringstream in(ReadFile(work / "ready.txt"));
    std::string kind;
    in >> kind >> ports["udp"];
  }
  fs::remove(vanishing);
  constexpr int kEach = 10;
  std::vector<std::string> messages;
  for (int i = 0; i < kEach; ++i) {
    for (const char* what : {"missing", "hangs", "quick"}) {
      messages.push_back("<13>Dec 10 06:55:46 h app: " + std::string(what) + " " + std::to_string(i));
    }
  }
  ASSERT_TRUE(SendDatagrams(ports["udp"], messages));
  // Every row is archived while the hanging commands still run.
  ASSERT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES") == static_cast<long long>(messages.size());
  })) << program.Err();
  ASSERT_TRUE(Eventually([&] { return Lines(work / "hung.txt").size() == static_cast<size_t>(kEach); }));
  // Nothing launched is a child of the program, so nothing is left to reap.
  EXPECT_TRUE(Eventually([&] { return ChildrenOf(program.Pid()).empty(); })) << *ChildrenOf(program.Pid()).begin();
  std::vector<pid_t> hung;
  for (const std::string& line : Lines(work / "hung.txt")) hung.push_back(static_cast<pid_t>(std::stol(line)));
  for (pid_t p : hung) EXPECT_EQ(kill(p, 0), 0) << "hanging command " << p << " still runs";

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Err();
  for (pid_t p : hung) kill(p, SIGKILL);  // the commands this test started

  const std::string log = ReadFile(work / "logs" / "LogicProcessor.csv");
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Error executing the command: ./vanishing under the service user, error code 2"),
            static_cast<size_t>(kEach))
      << log;
  EXPECT_EQ(count("successfully launched"), static_cast<size_t>(2 * kEach)) << log;
  EXPECT_EQ(SummaryValue(program.Err(), "commands launched"), 2 * kEach) << program.Err();
}

}  // namespace
}  // namespace lp::e2e
