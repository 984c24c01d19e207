/*
 * Starts the program's `listen` command on loopback ports, sends it syslog messages over UDP and
 * TCP, and compares the SQLite archive with what was sent. The fixture starts the process, waits
 * for its ready file and takes the port numbers from there, so a test must call Start before it
 * sends anything. The archive is polled while the process runs, or read once after SIGTERM and a
 * clean exit. One test covers delivery and both TCP framings, the other a configuration reload by
 * SIGHUP.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "Fixture.h"

namespace lp::e2e {
namespace {

// The ports `listen` wrote to its ready file, once it is there.
std::map<std::string, int> ReadyPorts(const fs::path& file) {
  std::map<std::string, int> ports;
  std::istringstream in(ReadFile(file));
  std::string kind;
  // Each pair is a word and a number split by whitespace. An empty file leaves the map empty, and
  // `ports["udp"]` then reads as 0, which the ASSERT_GT checks catch.
  int port = 0;
  while (in >> kind >> port) ports[kind] = port;
  return ports;
}

// Port and address are stored in network byte order, hence htons and htonl.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void SendDatagram(int port, const std::string& message) {
  // ASSERT_ macros return from the enclosing void function, so a failure here leaves this helper
  // but not the test that called it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = Loopback(port);
  EXPECT_EQ(sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(message.size()));
  close(fd);
}

void SendStream(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  size_t done = 0;
  // A stream write may take only part of the buffer, so the loop goes on from the bytes already
  // accepted.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  // Closing only the sending half tells the server that the stream has ended, while this side can
  // still read the server's own close.
  shutdown(fd, SHUT_WR);
  // The server closes its side once it has read everything.
  char c;
  EXPECT_TRUE(Eventually([&] { return read(fd, &c, 1) == 0; }));
  close(fd);
}

// The length counts bytes, an LF inside included: "abc" becomes "3 abc".
std::string Frame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

class ListenTest : public E2eTest {
 protected:
  // Starts listen on ephemeral loopback ports and waits until it is ready.
  std::unique_ptr<Program> Start(const fs::path& config) {
    // Port 0 lets the kernel pick free ports. The relative file names resolve in `work`, which is
    // the program's current folder.
    auto program = std::make_unique<Program>(
        std::vector<std::string>{"listen", "--config", config.string(), "--udp", "127.0.0.1:0", "--tcp",
                                 "127.0.0.1:0", "--ready-file", "ready.txt", "--alerts", "alerts.xml",
                                 "--batch", "50", "--batch-ms", "100"},
        work);
    // EXPECT rather than ASSERT, because an ASSERT_ macro cannot return from a function that has a
    // result.
    EXPECT_TRUE(Eventually([&] { return fs::exists(work / "ready.txt"); })) << program->Err();
    ports = ReadyPorts(work / "ready.txt");
    return program;
  }
  std::map<std::string, int> ports;
};

TEST_F(ListenTest, EveryMessageSentIsArchivedAfterSigterm) {
  fs::path config = Config("defaults:\n  archive_all: [syslog]\n");
  auto program = Start(config);
  ASSERT_GT(ports["udp"], 0);
  ASSERT_GT(ports["tcp"], 0);

  std::set<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string token = "udp-" + std::to_string(i);
    SendDatagram(ports["udp"], "<13>Dec 10 06:55:46 sender1 app[1]: " + token + "\n");
    sent.insert(token);
  }
  // Octet counting, with a frame holding an LF, then LF framing, on separate connections.
  std::string counted;
  for (int i = 0; i < 120; ++i) {
    std::string token = "tcp-counted-" + std::to_string(i);
    counted += Frame("<13>1 2026-12-10T06:55:46Z sender2 app 1 - - " + token + (i == 7 ? "\nsecond line" : ""));
    sent.insert(token);
  }
  SendStream(ports["tcp"], counted);
  std::string framed;
  for (int i = 0; i < 120; ++i) {
    std::string token = "tcp-lf-" + std::to_string(i);
    framed += "<13>Dec 10 06:55:46 sender3 app: " + token + "\r\n";
    sent.insert(token);
  }
  framed += "<13>Dec 10 06:55:46 sender3 app: tcp-lf-last";  // no LF: ends with the connection
  sent.insert("tcp-lf-last");
  SendStream(ports["tcp"], framed);

  // The signal follows the last send directly, so messages still waiting in a batch must be stored
  // before the exit with status 0.
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();

  auto rows = Query(Archive(), "SELECT MESSAGE, SOURCE_ADDRESS, SOURCE_COMPUTER FROM SYSLOG_MESSAGES");
  // A multiset keeps duplicates visible. Equal sizes (200 + 120 + 121 = 441) rule out extra rows,
  // and the count of one per token rules out lost or doubled messages.
  std::multiset<std::string> received;
  for (const auto& row : rows) {
    std::string message = row[0];
    // Cutting at the LF reduces the two-line message of frame 7 to its token; the full text is
    // checked by a query below.
    received.insert(message.substr(0, message.find('\n')));
    EXPECT_EQ(row[1], "127.0.0.1");
  }
  EXPECT_EQ(received.size(), sent.size());
  for (const std::string& token : sent) EXPECT_EQ(received.count(token), 1u) << token;
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE = 'tcp-counted-7\nsecond line'"), 1);
  // All rows share one source address, so the three computers can only come from the message
  // headers.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(DISTINCT SOURCE_COMPUTER) FROM SYSLOG_MESSAGES"), 3);
  const std::string summary = program->Err();
  EXPECT_EQ(SummaryValue(summary, "rows"), static_cast<long long>(sent.size())) << summary;
}

TEST_F(ListenTest, SighupReloadsAndRefusesABrokenFile) {
  const std::string first = "rules:\n  - name: first\n    kind: syslog\n    alert_level: 1\n"
                            "defaults:\n  rules: [first]\n";
  fs::path config = Config(first);
  auto program = Start(config);
  SendDatagram(ports["udp"], "<13>Dec 10 06:55:46 h app: one");
  // CountOrMinusOne gives -1 while the archive or its table does not exist, so polling simply goes
  // on.
  ASSERT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'first'") == 1;
  }));

  // A broken file is refused; the rules in force stay.
  Config("rules: [\n");
  // Config has overwritten the file the process was started with, and SIGHUP makes it read that
  // path again.
  program->Signal(SIGHUP);
  // Waiting for the refusal before sending proves that message two is handled after the failed
  // reload, not before it.
  ASSERT_TRUE(Eventually([&] { return program->Err().find("refused") != std::string::npos; })) << program->Err();
  SendDatagram(ports["udp"], "<13>Dec 10 06:55:47 h app: two");
  ASSERT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'first'") == 2;
  }));

  // A good file takes effect: processors are made again with the new rules.
  Config("rules:\n  - name: second\n    kind: syslog\n    alert_level: 2\n    actions:\n"
         "      email: {users: [alice]}\ndefaults:\n  rules: [second]\n");
  program->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return program->Err().find("configuration reloaded") != std::string::npos; }))
      << program->Err();
  SendDatagram(ports["udp"], "<13>Dec 10 06:55:48 h app: three");
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  // No polling is needed here, since the process has already ended.
  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE RULE_NAME = 'second' AND MESSAGE = 'three'"), 1);
  EXPECT_NE(ReadFile(work / "alerts.xml").find("<alert type=\"email\">"), std::string::npos);
}

}  // namespace
}  // namespace lp::e2e
