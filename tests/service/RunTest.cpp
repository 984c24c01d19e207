// `logicprocessor run` as systemd runs it: the configuration's inputs, the
// metrics endpoint and the console in one process, readiness and stopping
// told on NOTIFY_SOCKET, root given up for `user`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>


#include "Fixture.h"
#include "ServiceSupport.h"

namespace lp::e2e {
namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // The socket is bound before a program starts, so a message sent early waits in the kernel's
  // queue until Next reads it. A failed bind throws and so ends the test.
  explicit NotifySocket(const fs::path& path) : path(path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path.string());
    }
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { close(fd); }
  // The next message, or "" after 30 s without one.
  std::string Next() {
    char buffer[4096];
    // A datagram socket gives one whole message per call, so two notifications sent close together
    // are not joined. A timeout gives -1, which becomes the empty text, and the caller's search in
    // it then fails.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  const fs::path path;

 private:
  int fd = -1;
};

class RunTest : public E2eTest {
 protected:
  // Adds top-level keys to the example file, so the example must not have inputs, metrics or
  // console itself. Port 0 lets the system pick free ports, which the tests learn from the ready
  // file; extra is more top-level YAML.
  fs::path ServiceConfig(const std::string& extra = "") {
    std::string config = ReadFile(SourceDir() / "examples" / "config.yaml");
    config += "\ninputs:\n  syslog:\n    udp: 127.0.0.1:0\n    tcp: 127.0.0.1:0\nmetrics:\n  listen: 127.0.0.1:0\n"
              "console:\n  listen: 127.0.0.1:0\n" + extra;
    WriteFile(work / "config.yaml", config);
    return work / "config.yaml";
  }
};

TEST_F(RunTest, ServesInputsMetricsAndConsoleAndTellsSystemd) {
  ServiceConfig();
  NotifySocket notify(work / "notify.sock");
  setenv("NOTIFY_SOCKET", notify.path.c_str(), 1);
  Program run({"run", "--config", "config.yaml", "--ready-file", "ready"}, work);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_NE(notify.Next().find("READY=1"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
  std::map<std::string, int> ports = ReadyPorts(work / "ready");
  ASSERT_EQ(ports.size(), 4u);

  // Five failed logins from one address over TCP: the brute-force rule fires once.
  httplib::Client metrics("127.0.0.1", ports["metrics"]);
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ports["tcp"]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string lines;
    for (int i = 0; i < 6; ++i) {
      lines += "<86>Dec 14 09:17:0" + std::to_string(i) +
               " db01 sshd[5200]: Failed password for root from 203.0.113.9 port 51234 ssh2\n";
    }
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
  }
  std::map<std::string, double> samples;
  ASSERT_TRUE(Eventually([&] {
    auto answer = metrics.Get("/metrics");
    if (!answer || answer->status != 200) return false;
    samples = Samples(answer->body);
    return samples["logicprocessor_rows_total{state=\"archived\"}"] +
               samples["logicprocessor_rows_total{state=\"discarded\"}"] ==
           6;
  }, 60s));
  EXPECT_EQ(samples["logicprocessor_rule_hits_total{rule=\"ssh-brute-force\"}"], 6);
  EXPECT_EQ(samples["logicprocessor_lines_read_total"], 6);
  EXPECT_EQ(samples["logicprocessor_computer_rows_total{computer=\"db01\",kind=\"Syslog\",state=\"received\"}"], 6);
  EXPECT_GE(samples["logicprocessor_batch_duration_seconds_count"], 1);
  EXPECT_EQ(samples["logicprocessor_commands_total{state=\"launched\"}"] +
                samples["logicprocessor_commands_total{state=\"failed\"}"] +
                samples["logicprocessor_commands_total{state=\"refused\"}"],
            1);  // the brute-force rule's one command
  EXPECT_EQ(samples["logicprocessor_alerts_total{type=\"email\"}"], 1);  // its one firing
  EXPECT_EQ(samples["logicprocessor_alerts_total{type=\"sms\"}"], 1);
  EXPECT_EQ(metrics.Get("/healthz")->status, 200);

  // The console of the same process reads what the engine stored.
  httplib::Client console("127.0.0.1", ports["http"]);
  auto alerts = console.Get("/api/alerts?rule=ssh-brute-force");
  ASSERT_TRUE(alerts);
  EXPECT_NE(alerts->body.find("203.0.113.9"), std::string::npos) << alerts->body;

  run.Signal(SIGTERM);
  EXPECT_NE(notify.Next().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(QueryNumber(work / "archive.db", "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'ssh-brute-force'"),
            samples["logicprocessor_rows_total{state=\"archived\"}"]);
}

TEST_F(RunTest, RefusesAConfigurationWithoutInputsOrWithAnUnknownUser) {
  WriteFile(work / "empty.yaml", ReadFile(SourceDir() / "examples" / "config.yaml"));
  Result none = RunProgram({"run", "--config", "empty.yaml"}, work);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("names no input"), std::string::npos) << none.err;

  // This file has inputs, so the start gets as far as looking up the user and ends with 1, not
  // with the 2 above.
  ServiceConfig("user: no-such-user-here\n");
  Result unknown = RunProgram({"run", "--config", "config.yaml"}, work);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("there is no user 'no-such-user-here'"), std::string::npos) << unknown.err;
}

// Once started, the service's messages (here: the SIGTERM and the summary)
// go to the diagnostic log; with --foreground, to standard error alone. The
// archive's own warnings go with them (its file cannot be opened: a folder
// stands there).
TEST_F(RunTest, ForegroundLogsToStandardErrorElseToTheDiagnosticLog) {
  fs::create_directories(work / "input");
  fs::create_directories(work / "archive.db");
  Config("inputs:\n  files:\n    - path: input/a.log\n");
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "--foreground" : "in the background");
    fs::remove_all(work / "logs");
    fs::remove(work / "ready");
    std::vector<std::string> args = {"run", "--config", "config.yaml", "--ready-file", "ready"};
    if (foreground) args.push_back("--foreground");
    Program run(args, work);
    ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
    run.Signal(SIGTERM);
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    const std::string log = ReadFile(work / "logs" / "LogicProcessor.csv");
    // Said while it starts: on standard error either way.
    EXPECT_NE(run.Err().find("logicprocessor: started"), std::string::npos) << run.Err();
    EXPECT_EQ(run.Err().find("SIGTERM, finishing") != std::string::npos, foreground) << run.Err();
    EXPECT_EQ(log.find(R"("logicprocessor run",)") != std::string::npos, !foreground) << log;
    EXPECT_EQ(log.find(R"(,"SIGTERM, finishing: what was received is stored")") != std::string::npos, !foreground)
        << log;
    EXPECT_EQ(log.find(R"(,"rows: 0 in 0 batches")") != std::string::npos, !foreground) << log;
    EXPECT_EQ(log.find("archive.db cannot take rows") != std::string::npos, !foreground) << log;
    EXPECT_NE(run.Err().find("archive.db cannot take rows"), std::string::npos) << run.Err();
  }
}

// Root gives itself up for the configured user once the ports are bound; any
// other user may not become someone else.
TEST_F(RunTest, BecomesTheConfiguredUser) {
  ServiceConfig("user: nobody\n");
  fs::permissions(work, fs::perms::all);  // the ready file is written after root is given up
  Program run({"run", "--config", "config.yaml", "--ready-file", "ready"}, work);
  if (geteuid() != 0) {
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(run.Err().find("only root may become 'nobody'"), std::string::npos) << run.Err();
    return;
  }
  ASSERT_TRUE(Eventually([&] { return fs::exists(work / "ready"); })) << run.Err();
  std::string status;
  ASSERT_TRUE(Eventually([&] {
    status = ReadFile("/proc/" + std::to_string(run.Pid()) + "/status");
    return status.find("\nUid:\t65534\t65534\t65534\t65534") != std::string::npos;
  })) << status;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // What root made before (the log directory and its files, the archive) is
  // the user's, who wrote to it afterwards without a refusal.
  const std::string said = ReadFile(work / "log" / "LogicProcessor.csv") + run.Err();
  EXPECT_EQ(said.find("read-only"), std::string::npos) << said;
  EXPECT_EQ(said.find("readonly"), std::string::npos) << said;
  for (const fs::path& made : {work / "log", work / "log" / "LogicProcessor.csv", work / "archive.db"}) {
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_uid, 65534u) << made;
  }
}

}  // namespace
}  // namespace lp::e2e
