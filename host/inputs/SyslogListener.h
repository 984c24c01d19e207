// Syslog from the network: datagrams (RFC 5426) on a UDP socket, streams
// (RFC 6587) on a TCP socket and TLS streams (RFC 5425) on another, read on
// one thread of their own (see Input.h). The TCP and TLS servers share one
// budget of connections and the same limits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inputs/Input.h"
#include "net/Sockets.h"
#include "net/Tls.h"
#include "net/TcpServer.h"

namespace lp::host {

struct SyslogListenerOptions {
  std::string udp;  // ADDR:PORT, empty: none
  std::string tcp;
  std::string tls;
  TlsOptions tlsOptions;  // with `tls`: its certificate and key, and the client CA
  TcpLimits tcpLimits;
};

class SyslogListener final : public Input {
 public:
  explicit SyslogListener(SyslogListenerOptions options);
  ~SyslogListener() override;

  // Loads the TLS files and binds the sockets (raising when one cannot be
  // had), then starts reading.
  void Start(MessageQueue& queue) override;
  void Stop() override;
  // Unlike other inputs, also while it runs: the counts as of the thread's
  // last turn (the metrics read them).
  void Count(Stats& stats) const override;

  // The bound ports, after Start; -1 for a socket not asked for.
  int UdpPort() const { return udpPort; }
  int TcpPort() const { return tcpPort; }
  int TlsPort() const { return tlsPort; }
  // Connections the TCP and TLS servers may hold together.
  size_t StreamCapacity() const { return budget.capacity; }
  bool TlsAsksForClientCertificates() const { return tlsContext && tlsContext->AsksForClientCertificates(); }

 private:
  void Run();
  // Reads waiting datagrams, at most `most`.
  void ReadDatagrams(int most);
  // What the thread counted, copied for Count.
  void Publish();

  struct Counts {
    uint64_t datagrams = 0, datagramsDropped = 0, datagramsTruncated = 0;
    TcpCounters tcp, tls;
  };

  const SyslogListenerOptions options;
  MessageQueue* queue = nullptr;
  Fd udp;
  ConnectionBudget budget;
  std::unique_ptr<TlsContext> tlsContext;  // outlives the TLS server's sessions
  std::unique_ptr<TcpServer> tcp, tls;
  Fd wake;  // an eventfd: Stop makes the thread look up
  int udpPort = -1, tcpPort = -1, tlsPort = -1;
  std::atomic<bool> stopping{false};
  Counts counts;  // the thread's alone
  uint64_t reportedDrops = 0;
  mutable std::mutex publishedLock;  // guards published
  Counts published;
  std::thread thread;
};

}  // namespace lp::host
