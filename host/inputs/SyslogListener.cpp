/*
 * Receives syslog on one thread that polls a wake descriptor, the UDP socket and up to two stream
 * servers, and pushes what it reads into the message queue. Start sets up every socket and server
 * before the thread begins, since Run uses them without a lock. Stop sets a flag, wakes the poll
 * and joins; the thread then takes one last bounded turn. The thread counts in `counts` alone, and
 * Publish copies that under a lock so that Count can be called from elsewhere.
 */
#include "inputs/SyslogListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "net/Framing.h"

namespace lp::host {
namespace {

// More than a UDP datagram can normally carry (65507 bytes over IPv4), so whole ones fit.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read in one turn before the TCP connections get theirs; also what
// Stop reads at most of what had already arrived.
constexpr int kDatagramsPerTurn = 4096;

}  // namespace

SyslogListener::SyslogListener(SyslogListenerOptions options_) : options(std::move(options_)) {}

SyslogListener::~SyslogListener() { Stop(); }

void SyslogListener::Start(MessageQueue& queue_) {
  queue = &queue_;
  wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  uint16_t port = 0;
  if (!options.udp.empty()) {
    udp = Bind(options.udp, SOCK_DGRAM, port);
    udpPort = port;
  }
  const auto push = [this](std::string_view frame, const std::string& address) { queue->Push(frame, address); };
  if (!options.tls.empty()) {
    const auto warn = [](const std::string& line) { std::cerr << "logicprocessor: " << line << std::endl; };
    tlsContext = std::make_unique<TlsContext>(options.tlsOptions, warn);
  }
  if (!options.tcp.empty() || !options.tls.empty()) {
    RaiseDescriptorLimit();
    // Made before either server, because both are handed its address and draw on it together.
    budget = ConnectionBudget::FromDescriptorLimit(options.tcpLimits.reserve);
  }
  if (!options.tcp.empty()) {
    tcp = std::make_unique<TcpServer>(Bind(options.tcp, SOCK_STREAM, port), options.tcpLimits, push, SessionFactory(),
                                      &budget);
    // Bind has filled `port` by the end of the statement above; the variable is reused for each
    // socket, so it is copied out at once.
    tcpPort = port;
  }
  if (!options.tls.empty()) {
    // The session factory keeps this bare pointer, so the context has to live as long as the TLS
    // server.
    const TlsContext* context = tlsContext.get();
    tls = std::make_unique<TcpServer>(Bind(options.tls, SOCK_STREAM, port), options.tcpLimits, push,
                                      [context](int fd) { return context->NewSession(fd); }, &budget);
    tlsPort = port;
  }
  thread = std::thread([this] { Run(); });
}

void SyslogListener::Stop() {
  // Covers a listener never started and one already stopped, so the destructor can follow an
  // explicit Stop.
  if (!thread.joinable()) return;
  // Set before the wake is written, so the woken thread finds it true.
  stopping = true;
  const uint64_t one = 1;
  if (write(wake.get(), &one, sizeof one) < 0) {
    // The thread also looks at `stopping` after each poll timeout.
  }
  thread.join();
}

void SyslogListener::Run() {
  std::vector<pollfd> fds;
  TcpServer* const servers[] = {tcp.get(), tls.get()};
  struct Polled {
    size_t first = 0, count = 0;  // the server's connections' entries in fds
  } polled[2];
  while (!stopping) {
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    if (udp.get() >= 0) fds.push_back({udp.get(), POLLIN, 0});
    // A turn waits a second at most, less when a server has a nearer deadline: with 300 from one
    // and -1 (none) from the other, poll waits 300 ms.
    int timeout = 1000;
    for (size_t i = 0; i < 2; ++i) {
      if (!servers[i]) continue;
      // Kept as an index and not a pointer: the vector may still grow and move when the next
      // server adds its entries.
      polled[i].first = servers[i]->AddPollFds(fds);
      polled[i].count = fds.size() - polled[i].first;
      const int next = servers[i]->MillisecondsToNextDeadline();
      if (next >= 0 && next < timeout) timeout = next;
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    // A signal is no failure: `ready` stays -1, so datagrams and new connections wait for the next
    // turn. Another error leaves the loop, yet the last reads below still run.
    if (ready < 0 && errno != EINTR) {
      std::cerr << "logicprocessor: poll: " << std::strerror(errno) << std::endl;
      break;
    }
    if (stopping) break;
    if (ready > 0) ReadDatagrams(kDatagramsPerTurn);
    for (size_t i = 0; i < 2; ++i) {
      if (!servers[i]) continue;
      if (ready > 0) servers[i]->Accept();
      // Called after a timeout too, as the wait may have ended because of this server's deadline.
      servers[i]->Read(fds.data() + polled[i].first, polled[i].count, false);
    }
    Publish();
  }
  // What had already arrived is handed over, bounded: a sender that never
  // pauses cannot hold the end.
  ReadDatagrams(kDatagramsPerTurn);
  for (TcpServer* server : servers) {
    if (!server) continue;
    server->Accept();
    server->Read(nullptr, 0, true);
  }
  Publish();
}

void SyslogListener::ReadDatagrams(int most) {
  if (udp.get() < 0) return;
  std::vector<char> buffer(kMaxDatagram);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  for (int i = 0; i < most; ++i) {
    sockaddr_storage from{};
    iovec io{buffer.data(), buffer.size()};
    // Rebuilt on each pass, because recvmsg overwrites the name and control lengths with what it
    // used.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(udp.get(), &message, 0);
    if (n < 0) {
      // An interrupted call still uses up one of the `most` passes; any other error ends the turn.
      if (errno == EINTR) continue;
      break;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        // Assigned, not added: reports of 5 and then 8 mean 8 dropped in all, not 13.
        counts.datagramsDropped = dropped;  // a running count kept by the system
      }
    }
    ++counts.datagrams;
    // A truncated datagram is counted and its first part is still pushed.
    if (message.msg_flags & MSG_TRUNC) ++counts.datagramsTruncated;
    queue->Push(DatagramMessage(std::string_view(buffer.data(), static_cast<size_t>(n))), AddressText(from));
  }
  // Said only when the total has grown since the last report, and at most once a turn.
  if (counts.datagramsDropped > reportedDrops) {
    std::cerr << "logicprocessor: " << counts.datagramsDropped
              << " UDP datagrams dropped by the system so far (its receive buffer was full)" << std::endl;
    reportedDrops = counts.datagramsDropped;
  }
}

// Runs on the listener's thread, which asks the servers for their counters here, so Count never
// has to touch a server in use.
void SyslogListener::Publish() {
  if (tcp) counts.tcp = tcp->Counters();
  if (tls) counts.tls = tls->Counters();
  std::lock_guard lock(publishedLock);
  published = counts;
}

void SyslogListener::Count(Stats& stats) const {
  Counts c;
  {
    // The lock covers just the copy, so a caller holds up the thread only briefly. The sums below
    // add to what `stats` already holds.
    std::lock_guard lock(publishedLock);
    c = published;
  }
  stats.datagrams += c.datagrams;
  stats.datagramsDropped += c.datagramsDropped;
  stats.datagramsTruncated += c.datagramsTruncated;
  stats.tcpConnections += c.tcp.connections;
  stats.tcpMessages += c.tcp.messages;
  stats.tcpRefused += c.tcp.refused;
  stats.tcpIdleClosed += c.tcp.idleClosed;
  stats.tlsConnections += c.tls.connections;
  stats.tlsMessages += c.tls.messages;
  stats.tlsRefused += c.tls.refused;
  stats.tlsIdleClosed += c.tls.idleClosed;
  stats.tlsHandshakesFailed += c.tls.handshakesFailed;
}

}  // namespace lp::host
