// The TCP side of `listen`: connections accepted within limits, read and
// framed (RFC 6587), closed when they end or stay silent too long.
//
// Limits, so that no sender can lock the others out:
//  1. at most `perSource` connections from one address at once;
//  2. at most as many connections as the descriptor limit allows, less
//     `reserve` descriptors kept for the archive, the logs and the commands;
//  3. a connection that sends nothing for `idle` is closed;
//  4. when the system has no descriptor left (EMFILE, ENFILE), a spare one is
//     given up to accept the waiting connection and close it at once, so the
//     listening socket does not stay ready and spin the loop.
// A refused connection is closed and counted; the refusals are reported on
// standard error at most once per `reportEvery`, with their number.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/Framing.h"
#include "net/Sockets.h"

namespace lp::host {

struct TcpLimits {
  size_t perSource = 64;
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  size_t reserve = 64;
  std::chrono::milliseconds reportEvery = std::chrono::seconds(10);
  // Where the report of refusals goes (a line without its LF); null:
  // standard error.
  std::function<void(const std::string& line)> report;
};

struct TcpCounters {
  uint64_t connections = 0;  // accepted
  uint64_t messages = 0;     // frames handed on
  uint64_t refused = 0;      // closed at once: a limit reached
  uint64_t idleClosed = 0;   // closed after `idle` without data
};

// Raises the soft limit of open descriptors to the hard one, so that the
// connection limit is as high as the system lets this process go.
void RaiseDescriptorLimit();

class TcpServer {
 public:
  using MessageHandler = std::function<void(std::string_view frame, const std::string& address)>;

  // `listening`: a bound, listening, non-blocking socket (see Bind).
  TcpServer(Fd listening, const TcpLimits& limits, MessageHandler onMessage);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Adds the descriptors to wait on: the listening one (unless accepting
  // pauses), then each connection's, in the order Read expects them.
  // Returns the index in `fds` of the first connection's entry.
  size_t AddPollFds(std::vector<pollfd>& fds) const;
  // Milliseconds until a connection falls idle or accepting resumes; -1: none.
  int MillisecondsToNextDeadline() const;

  // Accepts every waiting connection, admitting those within the limits.
  void Accept();
  // Reads the connections with data and closes those that ended or fell
  // idle. `polled`, `count`: the connections' entries that AddPollFds added,
  // after the poll; `final`: reads what is waiting on each connection and
  // closes all of them.
  void Read(const pollfd* polled, size_t count, bool final);

  size_t Capacity() const { return capacity; }
  size_t Open() const { return connections.size(); }
  const TcpCounters& Counters() const { return counters; }

 private:
  struct Connection {
    Fd fd;
    std::string address;
    StreamFramer framer;
    std::chrono::steady_clock::time_point lastData;
  };

  void Admit(Fd fd, const std::string& address);
  void Refuse(const std::string& why);
  bool AcceptWithSpare();
  void Close(std::list<Connection>::iterator& it);
  bool ReadOne(Connection& c);

  Fd listening;
  TcpLimits limits;
  MessageHandler onMessage;
  size_t capacity = 0;
  Fd spare;
  std::list<Connection> connections;
  std::map<std::string, size_t> perSource;
  std::chrono::steady_clock::time_point acceptPausedUntil{};
  std::chrono::steady_clock::time_point lastReport{};
  uint64_t refusedUnreported = 0;
  std::string lastReason;
  TcpCounters counters;
};

}  // namespace lp::host
