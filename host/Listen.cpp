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
#include <memory>

#include "CommandLog.h"
#include "Commands.h"
#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"
#include "net/Framing.h"
#include "net/Sockets.h"
#include "net/TcpServer.h"

namespace lp::host {
namespace {

constexpr size_t kMaxDatagram = 65536;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// "udp PORT" and "tcp PORT" lines, written beside and renamed so that the
// file appears whole. Raises when it cannot be written: whoever waits for it
// would wait forever.
void WriteReadyFile(const std::string& path, int udpPort, int tcpPort) {
  const std::string temporary = path + ".part";
  {
    std::ofstream ready(temporary);
    if (udpPort >= 0) ready << "udp " << udpPort << "\n";
    if (tcpPort >= 0) ready << "tcp " << tcpPort << "\n";
    ready.flush();
    if (!ready) Fail("cannot write the ready file " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot write the ready file " + path);
}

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
    if (!args.tcp.empty()) {
      RaiseDescriptorLimit();
      tcp = std::make_unique<TcpServer>(Bind(args.tcp, SOCK_STREAM, tcpPort), args.tcpLimits,
                                        [this](std::string_view frame, const std::string& address) {
                                          Message(frame, address);
                                        });
    }
    std::cerr << "logicprocessor: listening";
    if (udp.get() >= 0) std::cerr << " on UDP " << args.udp << " (port " << udpPort << ")";
    if (udp.get() >= 0 && tcp) std::cerr << " and";
    if (tcp) {
      std::cerr << " on TCP " << args.tcp << " (port " << tcpPort << ", at most " << tcp->Capacity()
                << " connections)";
    }
    std::cerr << std::endl;
    if (!args.readyFile.empty()) {
      WriteReadyFile(args.readyFile, udp.get() >= 0 ? udpPort : -1, tcp ? tcpPort : -1);
    }

    bool running = true;
    while (running) {
      fds.clear();
      fds.push_back({signalFd.get(), POLLIN, 0});
      if (udp.get() >= 0) fds.push_back({udp.get(), POLLIN, 0});
      const size_t firstConnection = tcp ? tcp->AddPollFds(fds) : fds.size();
      const size_t polledConnections = fds.size() - firstConnection;
      int timeout = tcp ? tcp->MillisecondsToNextDeadline() : -1;
      if (pipeline.HasPending()) {
        auto due = pipeline.OldestPending() + std::chrono::milliseconds(args.batchMilliseconds);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        const int batchTimeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        timeout = timeout < 0 ? batchTimeout : std::min(timeout, batchTimeout);
      }
      int ready = poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) Fail("poll");
      if (ready > 0) {
        if (fds[0].revents != 0) running = HandleSignals();
        ReadDatagrams(false);
      }
      if (tcp) {
        if (ready > 0) tcp->Accept();
        tcp->Read(fds.data() + firstConnection, polledConnections, false);
      }
      FlushIfDue();
    }
    // What already arrived is read before the end, all of it.
    ReadDatagrams(true);
    if (tcp) {
      tcp->Accept();
      tcp->Read(nullptr, 0, true);
    }
    pipeline.Flush();
    if (tcp) {
      const TcpCounters& counters = tcp->Counters();
      stats.tcpConnections = counters.connections;
      stats.tcpMessages = counters.messages;
      stats.tcpRefused = counters.refused;
      stats.tcpIdleClosed = counters.idleClosed;
    }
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
  Fd signalFd, udp;
  std::unique_ptr<TcpServer> tcp;
  std::vector<pollfd> fds;
  uint64_t reportedDrops = 0;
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
