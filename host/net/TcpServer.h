// The stream side of `listen`: connections accepted within limits, read
// (through a session such as TLS when the server has a session factory),
// framed (RFC 6587, RFC 5425), closed when they end or stay silent too long.
//
// Limits, so that no sender can lock the others out:
//  1. at most `perSource` connections from one address at once;
//  2. at most as many connections as the descriptor limit allows, less
//     `reserve` descriptors kept for the archive, the logs and the commands;
//  3. a connection that sends nothing for `idle` is closed;
//  4. a connection with a session (TLS) that has not finished its handshake
//     within `handshake` is closed, so a silent client cannot hold a slot;
//  5. when the system has no descriptor left (EMFILE, ENFILE), a spare one is
//     given up to accept the waiting connection and close it at once, so the
//     listening socket does not stay ready and spin the loop.
// A refused connection is closed and counted; the refusals are reported on
// standard error at most once per `reportEvery`, with their number. Failed
// handshakes are counted and reported the same way, with the peer's address
// and the reason.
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
#include "net/StreamSession.h"

namespace lp::host {

struct TcpLimits {
  size_t perSource = 64;
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  std::chrono::milliseconds handshake = std::chrono::seconds(10);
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
  uint64_t handshakesFailed = 0;  // sessions only: refused by the session, or too slow
};

// Connections several servers of one process may hold at once: as many as
// the descriptor limit allows, less the reserve.
struct ConnectionBudget {
  size_t capacity = 0;
  size_t open = 0;
  // The budget left by the descriptors open now and the limit.
  static ConnectionBudget FromDescriptorLimit(size_t reserve);
};

// Raises the soft limit of open descriptors to the hard one, so that the
// connection limit is as high as the system lets this process go.
void RaiseDescriptorLimit();

class TcpServer {
 public:
  using MessageHandler = std::function<void(std::string_view frame, const std::string& address)>;

  // `listening`: a bound, listening, non-blocking socket (see Bind).
  // `sessions`: makes each connection's session (TLS); empty: plain TCP.
  // `budget`: shared with the other servers of the process, outlives this
  // one; null: a budget of its own, from the descriptor limit now.
  TcpServer(Fd listening, const TcpLimits& limits, MessageHandler onMessage, SessionFactory sessions = {},
            ConnectionBudget* budget = nullptr);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();

  // Adds the descriptors to wait on: the listening one (unless accepting
  // pauses), then each connection's, in the order Read expects them.
  // Returns the index in `fds` of the first connection's entry.
  size_t AddPollFds(std::vector<pollfd>& fds) const;
  // Milliseconds until a connection falls idle, a handshake runs out or
  // accepting resumes (0: a session holds bytes to read); -1: none.
  int MillisecondsToNextDeadline() const;

  // Accepts every waiting connection, admitting those within the limits.
  void Accept();
  // Reads the connections with data and closes those that ended or fell
  // idle. `polled`, `count`: the connections' entries that AddPollFds added,
  // after the poll; `final`: reads what is waiting on each connection and
  // closes all of them.
  void Read(const pollfd* polled, size_t count, bool final);

  size_t Capacity() const { return budget->capacity; }
  size_t Open() const { return connections.size(); }
  const TcpCounters& Counters() const { return counters; }

 private:
  struct Connection {
    Fd fd;
    std::string address;
    StreamFramer framer;
    std::chrono::steady_clock::time_point lastData;  // or when accepted
    std::unique_ptr<StreamSession> session;          // goes before the socket closes
  };

  // Lines of one kind, said at most once per `reportEvery` with how many
  // there were since the last.
  struct Throttle {
    std::chrono::steady_clock::time_point last{};
    uint64_t unreported = 0;
  };

  void Admit(Fd fd, const std::string& address);
  void Refuse(const std::string& why);
  // Reports a failed session (`what`: "handshake" or "stream"); the caller counts it.
  void Failed(const Connection& c, const char* what, const std::string& why);
  // Counts one more line of the throttle's kind; true when it is to be said
  // now, `count` getting how many it stands for.
  bool Due(Throttle& throttle, uint64_t& count);
  void Say(const std::string& line) const;
  bool HandshakeExpired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  bool AcceptWithSpare();
  void Close(std::list<Connection>::iterator& it);
  bool ReadOne(Connection& c);

  Fd listening;
  TcpLimits limits;
  MessageHandler onMessage;
  SessionFactory sessions;
  const char* protocol;  // in reports: "TCP" or "TLS"
  ConnectionBudget ownBudget;
  ConnectionBudget* budget;
  Fd spare;
  std::list<Connection> connections;
  std::map<std::string, size_t> perSource;
  std::chrono::steady_clock::time_point acceptPausedUntil{};
  Throttle refusals, failures;
  TcpCounters counters;
};

}  // namespace lp::host
