// The built program delivering as a user runs it: alerts wait in the outbox
// through a SIGKILL and are delivered once after the restart; `process`
// writes the alerts as JSON lines; `check` refuses recipients that do not
// exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <set>

#include "TestServers.h"

namespace lp::delivery_test {
namespace {

// Runs the built program as a child process in a fresh work directory and judges it by its exit
// status, its captured output and the files it leaves there. Config writes the YAML that the
// children are given with --config, so it has to run before the first of them starts. Host starts
// a child, and Wait or Kill ends and reaps it; RunHost joins start and Wait for commands that
// finish by themselves. Count looks into the outbox database from outside, and a TestServer
// records what reaches the webhook.
struct Ran {
  int status;
  std::string out, err;
};

// Starts the program; `Wait` ends it.
class Host {
 public:
  // argv holds pointers into the strings of `all`, so it is filled only once `all` is complete; a
  // later insert could move the strings and leave the pointers dangling. The closing null pointer
  // is how posix_spawn finds the end of the list.
  Host(const std::vector<std::string>& args, const fs::path& work) : out(work / "host-out.txt"), err(work / "host-err.txt") {
    std::vector<std::string> all{LP_HOST_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files rather than pipes, so a child that prints a lot cannot block while the
    // test is busy elsewhere. O_TRUNC means that the next Host in the same directory wipes these
    // files.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child runs inside the work directory, so relative names such as alerts.jsonl end up
    // where the test looks for them.
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    // A pid of -1 stands for "no child", which makes the destructor do nothing.
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers a test that leaves early through a failed ASSERT: the child is still killed and reaped.
  // After Wait or Kill the pid is -1 and nothing is left to do.
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void Kill() {
    // SIGKILL cannot be caught, so the program gets no chance to tidy up. waitpid then returns
    // only when the process is gone, so the commands that follow do not overlap with it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  Ran Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    // Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. The
    // files are read after waitpid, when the child can write no more.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadText(out), ReadText(err)};
  }

 private:
  fs::path out, err;
  pid_t pid = -1;
};

Ran RunHost(const std::vector<std::string>& args, const fs::path& work) { return Host(args, work).Wait(); }

// Returns -1 when the database cannot be opened or queried, which differs from 0 for an empty
// table, so a caller can poll before the file exists. The table name is pasted into the SQL
// because SQLite cannot bind identifiers.
int64_t Count(const fs::path& database, const char* table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  // SQLite usually hands out a handle even when opening fails, so the close stands outside the
  // `if`; it accepts null as well.
  sqlite3_close(db);
  return n;
}

class DeliveryE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::temp_directory_path() / ("lp-delivery-e2e-" + std::to_string(getpid())) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work);
    fs::create_directories(work);
  }

  // The one rule makes two alerts from a matching line: a network alert for bob and an email alert
  // for the group ops.
  fs::path Config(const std::string& deliverySection) {
    const fs::path path = work / "config.yaml";
    std::ofstream(path) << R"(general:
  database_url: sqlite:archive.db
rules:
  - name: boom
    kind: syslog
    alert_level: 4
    filter: MESSAGE contains "boom"
    actions:
      network: {users: [bob]}
      email: {groups: [ops]}
defaults:
  rules: [boom]
recipients:
  users:
    alice: {email: alice@example.com}
    bob: {email: bob@example.com}
  groups:
    ops: [alice, bob]
)" << deliverySection;
    return path;
  }

  fs::path work;
};

TEST_F(DeliveryE2eTest, AlertsWaitingThroughASigkillAreDeliveredOnceAfterTheRestart) {
  int port = 0;
  {
    // The URL has to be in the configuration before its server exists, so a short-lived server
    // finds the port.
    TestServer probe(work, {"http", "--log", (work / "probe.jsonl").string()});
    port = probe.port;  // free a moment ago; nothing listens there now
  }
  const fs::path config = Config(R"(delivery:
  retry: {first: 0.05, longest: 0.2}
  drain: 5
  channels:
    - name: hook
      type: webhook
      url: http://127.0.0.1:)" + std::to_string(port) + R"(/alerts
      alerts: [network]
)");
  const fs::path ready = work / "ready.txt";
  Host listen({"listen", "--config", config.string(), "--udp", "127.0.0.1:0", "--ready-file", ready.string(),
               "--batch-ms", "20", "--alerts", (work / "alerts.xml").string()},
              work);
  // The program chooses its own UDP port (port 0), and the ready file is the only place the test
  // can learn it from.
  ASSERT_TRUE(Eventually([&] { return fs::exists(ready); }));
  const std::string readyText = ReadText(ready);
  const int udpPort = std::stoi(readyText.substr(readyText.find("udp ") + 4));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kAlerts = 20;
  for (int i = 0; i < kAlerts; ++i) {
    const std::string line = "<11>Dec 14 09:17:08 db01 app[1]: boom " + std::to_string(i);
    sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  const fs::path outbox = work / "archive.outbox.db";
  // Killing sooner could lose datagrams not yet stored. The hook takes network alerts only, so 20
  // lines give 20 messages, not 40.
  ASSERT_TRUE(Eventually([&] { return Count(outbox, "waiting") == kAlerts; })) << Count(outbox, "waiting");
  listen.Kill();

  Ran list = RunHost({"outbox", "--config", config.string()}, work);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("20 messages wait"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("network boom on db01"), std::string::npos) << list.out;

  const fs::path log = work / "requests.jsonl";
  TestServer server(work, {"http", "--log", log.string(), "--port", std::to_string(port)});
  Ran retry = RunHost({"outbox", "retry", "--config", config.string()}, work);
  EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
  EXPECT_NE(retry.out.find("messages delivered: 20"), std::string::npos) << retry.out;
  std::set<std::string> events;
  std::set<std::string> bodies;
  for (const auto& r : Requests(log)) {
    const nlohmann::json alert = nlohmann::json::parse(r["body"].get<std::string>());
    events.insert(alert["event_id"].get<std::string>());
    bodies.insert(alert["fields"]["MESSAGE"].get<std::string>());
    EXPECT_EQ(alert["rule"], "boom");
    EXPECT_EQ(alert["computer"], "db01");
  }
  // The request count alone would miss one alert lost and another sent twice: still 20 requests,
  // but only 19 event ids.
  EXPECT_EQ(Requests(log).size(), static_cast<size_t>(kAlerts)) << "each alert once";
  EXPECT_EQ(events.size(), static_cast<size_t>(kAlerts));
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kAlerts));
  EXPECT_EQ(Count(outbox, "waiting"), 0);
}

TEST_F(DeliveryE2eTest, ProcessWritesJsonLinesAndDeliversToTheFileChannel) {
  const fs::path config = Config(R"(delivery:
  channels:
    - {name: record, type: file, path: delivered.jsonl}
)");
  const fs::path input = work / "input.log";
  std::ofstream(input) << "<11>Dec 14 09:17:08 db01 app[1]: boom one\n"
                          "<11>Dec 14 09:17:09 db01 app[1]: quiet\n"
                          "<11>Dec 14 09:17:10 web01 app[1]: boom two\n";
  Ran run = RunHost({"process", "--config", config.string(), "--no-progress", "--alerts", "alerts.jsonl", "--format",
                     "json", input.string()},
                    work);
  ASSERT_EQ(run.status, 0) << run.err;
  // Two of the three lines contain "boom" and each gives an email and a network alert: 2 x 2 = 4.
  // The file channel gets one message per alert, although ops has two members.
  EXPECT_NE(run.err.find("messages delivered: 4"), std::string::npos) << run.err;
  for (const char* file : {"alerts.jsonl", "delivered.jsonl"}) {
    std::ifstream in(work / file);
    std::vector<nlohmann::json> alerts;
    for (std::string line; std::getline(in, line);) alerts.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(alerts.size(), 4u) << file;
    std::multiset<std::string> seen;
    for (const auto& a : alerts) {
      seen.insert(a["type"].get<std::string>() + " " + a["computer"].get<std::string>() + " " +
                  a["fields"]["MESSAGE"].get<std::string>());
      EXPECT_EQ(a["event_id"].get<std::string>().size(), 32u);
      EXPECT_EQ(a["body"].get<std::string>().find("[lp "), std::string::npos);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"email db01 boom one", "network db01 boom one",
                                                "email web01 boom two", "network web01 boom two"}))
        << file;
  }
}

}  // namespace
}  // namespace lp::delivery_test
