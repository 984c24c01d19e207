// A bounded syslog flood on loopback for `logicprocessor listen`.
//
//   flood udp PORT RATE SECONDS [SPOOF]
//   flood tcp PORT RATE SECONDS CONNECTIONS
//
// udp: RATE datagrams per second for SECONDS from one socket, sent every
// millisecond in batches (sendmmsg). SPOOF 1: each message names a host of
// its own ("spoof-N"), as a flood of forged senders would.
// tcp: CONNECTIONS connections at once sharing RATE messages per second,
// LF-framed, written by a few threads; each connection is closed at the end
// and the program waits (bounded) until the server has read everything.
//
// Only the loopback address is ever used; every loop ends by itself. Prints
// one line: "sent N in S s (R/s), send errors E".
// Message text: "<13>1 2026-12-10T06:55:46Z HOST flood - - - KIND-SEQ".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string Message(const char* kind, long long seq, bool spoof) {
  const std::string host = spoof ? "spoof-" + std::to_string(seq) : std::string("flood");
  return "<13>1 2026-12-10T06:55:46Z " + host + " flood - - - " + kind + "-" + std::to_string(seq);
}

// Sleeps until `deadline` (absolute, steady clock): the pace of the flood.
void PaceTo(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
}

int Udp(int port, long long rate, double seconds, bool spoof) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return perror("socket"), 2;
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const sockaddr_in to = Loopback(port);
  const long long total = static_cast<long long>(static_cast<double>(rate) * seconds);
  long long sent = 0, errors = 0;
  const auto start = Clock::now();
  std::vector<std::string> texts;
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  for (long long tick = 0; sent + errors < total; ++tick) {
    // Messages due by the end of this millisecond.
    const long long due = std::min(total, rate * (tick + 1) / 1000);
    const long long n = due - sent - errors;
    texts.clear();
    for (long long i = 0; i < n; ++i) texts.push_back(Message("udp", sent + errors + i, spoof));
    headers.assign(static_cast<size_t>(n), mmsghdr{});
    vectors.assign(static_cast<size_t>(n), iovec{});
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      vectors[i] = {texts[i].data(), texts[i].size()};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      headers[i].msg_hdr.msg_namelen = sizeof to;
    }
    size_t done = 0;
    while (done < headers.size()) {
      const int r = sendmmsg(fd, headers.data() + done, static_cast<unsigned>(headers.size() - done), 0);
      if (r > 0) {
        done += static_cast<size_t>(r);
        sent += r;
      } else if (errno != EINTR) {
        ++errors;  // this message is not sent (ENOBUFS, ...): counted, not retried
        ++done;
      }
    }
    PaceTo(start + std::chrono::milliseconds(tick + 1));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("sent %lld in %.2f s (%.0f/s), send errors %lld\n", sent, elapsed, static_cast<double>(sent) / elapsed,
              errors);
  return 0;
}

int Tcp(int port, long long rate, double seconds, int connections) {
  const sockaddr_in to = Loopback(port);
  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", c, std::strerror(errno));
      return 2;
    }
    fds.push_back(fd);
  }
  const long long total = static_cast<long long>(static_cast<double>(rate) * seconds);
  const int threads = std::min(8, connections);
  std::atomic<long long> sent{0}, errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // This thread's connections and its share of the messages.
      std::vector<int> mine;
      for (int c = t; c < connections; c += threads) mine.push_back(fds[static_cast<size_t>(c)]);
      const long long share = total / threads + (t < total % threads ? 1 : 0);
      const long long threadRate = std::max(1LL, rate / threads);
      std::vector<std::string> chunks(mine.size());
      std::vector<long long> counts(mine.size());
      size_t cursor = 0;
      long long done = 0;
      for (long long tick = 0; done < share; ++tick) {
        // The messages due by the end of this millisecond, round robin over
        // the connections.
        const long long due = std::min(share, threadRate * (tick + 1) / 1000);
        for (size_t c = 0; c < mine.size(); ++c) {
          chunks[c].clear();
          counts[c] = 0;
        }
        for (; done < due; ++done) {
          const size_t c = cursor++ % mine.size();
          chunks[c] += Message("tcp", done * threads + t, false);
          chunks[c] += '\n';
          ++counts[c];
        }
        for (size_t c = 0; c < mine.size(); ++c) {
          size_t off = 0;
          while (off < chunks[c].size()) {
            const ssize_t w = write(mine[c], chunks[c].data() + off, chunks[c].size() - off);
            if (w > 0) {
              off += static_cast<size_t>(w);
            } else if (errno != EINTR) {
              break;
            }
          }
          (off == chunks[c].size() ? sent : errors) += counts[c];
        }
        PaceTo(start + std::chrono::milliseconds(tick + 1));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Close the sending sides, then wait (at most 60 s) for the server to close.
  for (int fd : fds) shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int fd : fds) {
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    while (Clock::now() < deadline) {
      const ssize_t r = read(fd, &c, 1);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    close(fd);
  }
  std::printf("sent %lld in %.2f s (%.0f/s), send errors %lld\n", sent.load(), elapsed,
              static_cast<double>(sent.load()) / elapsed, errors.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: flood udp PORT RATE SECONDS [SPOOF] | flood tcp PORT RATE SECONDS CONNECTIONS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const long long rate = std::atoll(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (port <= 0 || rate <= 0 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "flood: bad arguments\n");
    return 2;
  }
  if (mode == "udp") return Udp(port, rate, seconds, argc > 5 && std::atoi(argv[5]) != 0);
  if (mode == "tcp") return Tcp(port, rate, seconds, argc > 5 ? std::max(1, std::min(1000, std::atoi(argv[5]))) : 1);
  std::fprintf(stderr, "flood: unknown mode %s\n", mode.c_str());
  return 2;
}
