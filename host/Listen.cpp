// `logicprocessor listen`: a syslog server. Datagrams (RFC 5426) and TCP
// streams (RFC 6587) become rows; a batch goes to the engine when it holds
// --batch rows or its oldest row has waited --batch-ms. SIGINT and SIGTERM
// read what has already arrived, hand the last batch over and end the engine;
// SIGHUP reloads the configuration (a file with mistakes is refused and the
// one in force stays) and makes the processors again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>

#include "CommandLog.h"
#include "Commands.h"
#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"
#include "net/Framing.h"

namespace lp::host {
namespace {

constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxDatagram = 65536;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  int get() const { return fd; }

 private:
  int fd;
};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// "ADDR:PORT", "[v6]:PORT" or ":PORT" (every address).
Fd Bind(const std::string& address, int type, uint16_t& port) {
  std::string host, service;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      throw std::runtime_error("not ADDR:PORT: " + address);
    }
    host = address.substr(1, close - 1);
    service = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("not ADDR:PORT: " + address);
    host = address.substr(0, colon);
    service = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error(address + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  Fd fd(socket(found->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail("socket for " + address);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (type == SOCK_DGRAM) {
    // Bursts of datagrams wait here while a batch runs. Beyond the system's
    // limit only a privileged process may go (SO_RCVBUFFORCE).
    int size = 8 << 20;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The system counts the datagrams it drops when the buffer is full anyway.
    setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  }
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) Fail("bind " + address);
  if (type == SOCK_STREAM && listen(fd.get(), 128) != 0) Fail("listen " + address);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

struct Connection {
  Fd fd;
  std::string address;
  StreamFramer framer;
};

class Server {
 public:
  Server(const ListenArguments& args, Pipeline& pipeline, Engine& engine, Stats& stats, LocalClock& clock)
      : args(args), pipeline(pipeline), engine(engine), stats(stats), parser(clock) {}

  int Run() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signalFd = Fd(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signalFd.get() < 0) Fail("signalfd");

    uint16_t udpPort = 0, tcpPort = 0;
    if (!args.udp.empty()) udp = Bind(args.udp, SOCK_DGRAM, udpPort);
    if (!args.tcp.empty()) tcp = Bind(args.tcp, SOCK_STREAM, tcpPort);
    std::cerr << "logicprocessor: listening";
    if (udp.get() >= 0) std::cerr << " on UDP " << args.udp << " (port " << udpPort << ")";
    if (tcp.get() >= 0) std::cerr << " on TCP " << args.tcp << " (port " << tcpPort << ")";
    std::cerr << std::endl;
    if (!args.readyFile.empty()) {
      const std::string temporary = args.readyFile + ".part";
      {
        std::ofstream ready(temporary);
        if (udp.get() >= 0) ready << "udp " << udpPort << "\n";
        if (tcp.get() >= 0) ready << "tcp " << tcpPort << "\n";
      }
      std::rename(temporary.c_str(), args.readyFile.c_str());  // appears whole
    }

    bool running = true;
    while (running) {
      std::vector<pollfd> fds;
      fds.push_back({signalFd.get(), POLLIN, 0});
      if (udp.get() >= 0) fds.push_back({udp.get(), POLLIN, 0});
      if (tcp.get() >= 0) fds.push_back({tcp.get(), POLLIN, 0});
      for (const auto& c : connections) fds.push_back({c->fd.get(), POLLIN, 0});
      int timeout = -1;
      if (pipeline.HasPending()) {
        auto due = pipeline.OldestPending() + std::chrono::milliseconds(args.batchMilliseconds);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      int ready = poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) Fail("poll");
      if (ready > 0) {
        if (fds[0].revents != 0) running = HandleSignals();
        ReadDatagrams(false);
        AcceptConnections();
        ReadConnections(false);
      }
      FlushIfDue();
    }
    // What already arrived is read before the end, all of it.
    ReadDatagrams(true);
    AcceptConnections();
    ReadConnections(true);
    pipeline.Flush();
    return 0;
  }

 private:
  bool HandleSignals() {
    signalfd_siginfo info{};
    bool keepRunning = true;
    while (read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        Reload();
      } else {
        std::cerr << "logicprocessor: " << (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM")
                  << ", finishing" << std::endl;
        keepRunning = false;
      }
    }
    return keepRunning;
  }

  void Reload() {
    std::vector<lp::settings::ConfigError> errors = lp::settings::ReloadConfiguration();
    if (!errors.empty()) {
      std::cerr << lp::settings::FormatConfigErrors(errors)
                << "logicprocessor: SIGHUP: the new configuration was refused; the one in force stays"
                << std::endl;
      return;
    }
    pipeline.Flush();  // rows received so far are judged by the rules they came under
    engine.ReleaseProcessors();
    pipeline.ForgetResolvedNames();
    std::cerr << "logicprocessor: SIGHUP: configuration reloaded" << std::endl;
  }

  // Reads waiting datagrams: a few thousand, then the other sockets get a
  // turn; `final`: every one waiting (up to a million, so a flood cannot hold
  // the shutdown forever).
  void ReadDatagrams(bool final) {
    if (udp.get() < 0) return;
    std::vector<char> buffer(kMaxDatagram);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    for (int i = 0; i < (final ? (1 << 20) : 4096); ++i) {
      sockaddr_storage from{};
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(udp.get(), &message, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          stats.datagramsDropped = dropped;  // a running count kept by the system
        }
      }
      ++stats.datagrams;
      if (message.msg_flags & MSG_TRUNC) ++stats.datagramsTruncated;
      Message(DatagramMessage(std::string_view(buffer.data(), static_cast<size_t>(n))), AddressText(from));
    }
    if (stats.datagramsDropped > reportedDrops) {
      std::cerr << "logicprocessor: " << stats.datagramsDropped
                << " UDP datagrams dropped by the system so far (its receive buffer was full)" << std::endl;
      reportedDrops = stats.datagramsDropped;
    }
  }

  void AcceptConnections() {
    if (tcp.get() < 0) return;
    while (true) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      int fd = accept4(tcp.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (connections.size() >= kMaxConnections) {
        std::cerr << "logicprocessor: too many connections, refusing " << AddressText(from) << std::endl;
        close(fd);
        continue;
      }
      ++stats.tcpConnections;
      auto c = std::make_unique<Connection>();
      c->fd = Fd(fd);
      c->address = AddressText(from);
      connections.push_back(std::move(c));
    }
  }

  // Reads every connection that has data; `final`: the connections are ended afterwards.
  void ReadConnections(bool final) {
    char buffer[65536];
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = **it;
      bool closed = false;
      // At the end: what is waiting, up to 1 GiB per connection (a sender that never
      // pauses cannot hold the shutdown forever).
      for (int round = 0; round < (final ? 16384 : 64); ++round) {
        ssize_t n = read(c.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          c.framer.Feed(std::string_view(buffer, static_cast<size_t>(n)),
                        [&](std::string_view frame) {
                          ++stats.tcpMessages;
                          Message(frame, c.address);
                        });
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (closed || final) {
        c.framer.Finish([&](std::string_view frame) {
          ++stats.tcpMessages;
          Message(frame, c.address);
        });
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Message(std::string_view message, const std::string& address) {
    ++stats.linesRead;
    stats.bytesRead += message.size();
    if (message.find_first_not_of(" \t\r") == std::string_view::npos) {
      ++stats.blankLines;
      return;
    }
    parser.Parse(message, record);
    pipeline.AddSyslog(record, address);
  }

  void FlushIfDue() {
    if (!pipeline.HasPending()) return;
    if (std::chrono::steady_clock::now() - pipeline.OldestPending() >=
        std::chrono::milliseconds(args.batchMilliseconds)) {
      pipeline.Flush();
    }
  }

  const ListenArguments& args;
  Pipeline& pipeline;
  Engine& engine;
  Stats& stats;
  SyslogParser parser;
  SyslogRecord record;
  Fd signalFd, udp, tcp;
  uint64_t reportedDrops = 0;
  std::list<std::unique_ptr<Connection>> connections;
};

}  // namespace

int RunListen(const ListenArguments& args) {
  if (!LoadConfigurationOrReport(args.config)) return 2;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> alertFile(nullptr, &std::fclose);
  if (!args.alerts.empty() && args.alerts != "-") {
    alertFile.reset(std::fopen(args.alerts.c_str(), "w"));
    if (!alertFile) {
      std::cerr << "logicprocessor: " << args.alerts << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }
  AlertSink sink(alertFile ? alertFile.get() : stdout);
  Stats stats;
  LocalClock clock;
  CommandLog commands(LogDirectory());
  int status = 0;
  {
    Engine engine(DefaultTemplates());
    PipelineOptions options;
    options.batchSize = args.batch;
    options.defaultSource = lp::text::ToUtf16(LocalHostName());
    options.sourceFromAddress = args.sourceFromAddress;
    Pipeline pipeline(engine, sink, stats, clock, options);
    Server server(args, pipeline, engine, stats, clock);
    status = server.Run();
  }
  commands.Count(stats.commandsLaunched, stats.commandsFailed);
  CollectComputerTotals(stats);
  PrintSummary(stats, std::cerr);
  return status == 0 && stats.rowsRefused > 0 ? 1 : status;
}

}  // namespace lp::host
