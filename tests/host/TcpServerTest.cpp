/*
 * Checks how listen addresses are read and how the server behaves when the process runs out of
 * descriptors. The server test works in one thread over loopback: a client connects, the test
 * calls Accept itself, then looks at the counters, the reports and both sockets. It lowers the
 * descriptor limit of the whole process for a moment, so the order of its steps matters.
 */
#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lp::host {
namespace {

// Returns a connected descriptor that the caller closes, or -1. The kernel completes the
// connection while it waits in the listen queue, so this returns before the server calls Accept.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Asks without waiting; for a listening socket, ready means that a connection is queued.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(ListenAddressTest, PortsOutsideTheirRangeAreRefused) {
  const struct {
    const char* text;
    bool ok;
    // Compared only for accepted addresses.
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:514", true, 514}, {":0", true, 0},           {"[::1]:65535", true, 65535},
      {"127.0.0.1:99999", false, 0}, {"127.0.0.1:65536", false, 0}, {"127.0.0.1:-1", false, 0},
      {"127.0.0.1:", false, 0},      {"127.0.0.1", false, 0},        {"[::1]514", false, 0},
      {"h:0x10", false, 0},          {"h:000001234", false, 0},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(ParseListenAddress(c.text).port, c.port) << c.text;
    } else {
      EXPECT_THROW(ParseListenAddress(c.text), std::invalid_argument) << c.text;
    }
  }
}

// With no descriptor left, a waiting connection is still taken off the queue
// (and closed), so the listening socket does not stay ready and spin the loop.
TEST(TcpServerTest, AConnectionWaitingWhenNoDescriptorIsLeftIsTakenAndClosed) {
  uint16_t port = 0;
  std::vector<std::string> reports;  // kept, as writing needs no descriptor then
  reports.reserve(4);
  TcpLimits limits;
  limits.report = [&](const std::string& line) { reports.push_back(line); };
  TcpServer server(Bind("127.0.0.1:0", SOCK_STREAM, port), limits, [](std::string_view, const std::string&) {});
  // Connected before the limit drops, because the client needs a descriptor too.
  const int client = Connect(port);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filling;
  rlimit low = saved;
  // The limit is one above the highest descriptor allowed. With client 5 it is 13, so the loop
  // below stops after a few copies.
  low.rlim_cur = static_cast<rlim_t>(client + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = dup(0)) >= 0;) filling.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  server.Accept();
  for (int fd : filling) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(server.Counters().refused, 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("refused 1 TCP connection: no descriptor left"), std::string::npos) << reports[0];
  EXPECT_EQ(server.Open(), 0u);
  char c;
  // 0 is an orderly close and -1 a reset; either shows that the server let go.
  EXPECT_LE(read(client, &c, 1), 0);  // closed by the server
  close(client);
  // Nothing waits any more, and the next connection is admitted.
  std::vector<pollfd> fds;
  server.AddPollFds(fds);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_FALSE(Readable(fds[0].fd));
  const int next = Connect(port);
  ASSERT_GE(next, 0);
  server.Accept();
  EXPECT_EQ(server.Open(), 1u);
  close(next);
}

}  // namespace
}  // namespace lp::host
