// Syslog from the network: datagrams (RFC 5426) on a UDP socket and streams
// (RFC 6587) on a TCP socket, read on one thread of their own (see Input.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "inputs/Input.h"
#include "net/Sockets.h"
#include "net/TcpServer.h"

namespace lp::host {

struct SyslogListenerOptions {
  std::string udp;  // ADDR:PORT, empty: none
  std::string tcp;
  TcpLimits tcpLimits;
};

class SyslogListener final : public Input {
 public:
  explicit SyslogListener(SyslogListenerOptions options);
  ~SyslogListener() override;

  // Binds the sockets (raising when one cannot be had), then starts reading.
  void Start(MessageQueue& queue) override;
  void Stop() override;
  void Count(Stats& stats) const override;

  // The bound ports, after Start; -1 for a socket not asked for.
  int UdpPort() const { return udpPort; }
  int TcpPort() const { return tcpPort; }
  size_t TcpCapacity() const { return tcp ? tcp->Capacity() : 0; }

 private:
  void Run();
  // Reads waiting datagrams, at most `most`.
  void ReadDatagrams(int most);

  const SyslogListenerOptions options;
  MessageQueue* queue = nullptr;
  Fd udp;
  std::unique_ptr<TcpServer> tcp;
  Fd wake;  // an eventfd: Stop makes the thread look up
  int udpPort = -1, tcpPort = -1;
  std::atomic<bool> stopping{false};
  // Written by the thread, read after it ended.
  uint64_t datagrams = 0, datagramsDropped = 0, datagramsTruncated = 0, reportedDrops = 0;
  std::thread thread;
};

}  // namespace lp::host
