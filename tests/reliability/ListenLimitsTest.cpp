// `listen` against senders that try to take it over: idle connections by the
// hundred, a second program on the same UDP port.
#include <set>

#include "Fixture.h"
#include "Net.h"

namespace lp::e2e {
namespace {

constexpr const char* kArchiveAll = "defaults:\n  archive_all: [syslog]\n";

// A connection to `port` on 127.0.0.1 from the loopback address `from`
// (127.0.0.0/8 is all loopback), left open; -1 on failure.
int ConnectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  const sockaddr_in to = Loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

class ListenLimitsTest : public E2eTest {};

TEST_F(ListenLimitsTest, IdleConnectionsOfOneSenderLockNoOtherOut) {
  Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, work / "config.yaml", ports);
  ASSERT_GT(ports["tcp"], 0) << program->Err();

  // More idle connections from one address than the old fixed limit of 512.
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    const int fd = ConnectFrom("127.0.0.2", ports["tcp"]);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendStream(ports["tcp"], Frame("<13>Dec 10 06:55:46 legit app: message-" + std::to_string(i))));
  }
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  for (int fd : idle) close(fd);

  EXPECT_EQ(QueryNumber(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE LIKE 'message-%'"), 5);
  const std::string err = program->Err();
  // 64 from one address at most: the other 536 were refused, and said so in
  // a line or two, not one line each.
  EXPECT_EQ(SummaryValue(err, "TCP connections refused (a limit reached)"), 536) << err;
  EXPECT_LE(CountLines(err, "refused"), 3u) << err;
  EXPECT_NE(err.find("too many connections from 127.0.0.2"), std::string::npos) << err;
}

TEST_F(ListenLimitsTest, ASilentConnectionIsClosedAfterTheIdleTimeout) {
  Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto program = StartListen(work, work / "config.yaml", ports, {"--tcp-idle-timeout", "1"});
  ASSERT_GT(ports["tcp"], 0) << program->Err();
  const int fd = ConnectFrom("127.0.0.1", ports["tcp"]);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_TRUE(Eventually([&] { return read(fd, &c, 1) == 0; }));
  close(fd);
  program->Signal(SIGTERM);
  ASSERT_EQ(program->Wait(), 0) << program->Err();
  EXPECT_EQ(SummaryValue(program->Err(), "TCP connections closed after the idle timeout"), 1) << program->Err();
  // The rate is over the time the engine worked, not over the idle second.
  EXPECT_NE(program->Err().find(" (over the "), std::string::npos) << program->Err();
}

TEST_F(ListenLimitsTest, AUdpPortInUseIsAnError) {
  Config(kArchiveAll);
  std::map<std::string, int> ports;
  auto first = StartListen(work, work / "config.yaml", ports);
  ASSERT_GT(ports["udp"], 0) << first->Err();
  // A second program on the same address must not share the feed.
  Program second({"listen", "--config", "config.yaml", "--udp", "127.0.0.1:" + std::to_string(ports["udp"])}, work);
  EXPECT_EQ(second.Wait(20s), 1) << second.Err();
  EXPECT_NE(second.Err().find("Address already in use"), std::string::npos) << second.Err();

  ASSERT_TRUE(SendDatagrams(ports["udp"], {"<13>Dec 10 06:55:46 h app: for-the-first"}));
  EXPECT_TRUE(Eventually([&] {
    return CountOrMinusOne(Archive(), "SELECT COUNT(*) FROM SYSLOG_MESSAGES WHERE MESSAGE = 'for-the-first'") == 1;
  }));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Err();
}

}  // namespace
}  // namespace lp::e2e
