// One connection to the PostgreSQL server: opened with a least interval
// between attempts while the server is away, its results owned and read to
// the end, and its failures raised as PgError.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/Database.h"

namespace lp::store {

struct PgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

// A failure of the server or of the connection.
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlstate, bool transient)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)), transient(transient) {}
  std::string sqlstate;
  bool transient;  // the connection or the server's state, not the batch: try again later
};

// The server did not answer within the deadline (a server paused or cut
// off): the connection cannot be trusted any more.
class PgTimeout : public PgError {
 public:
  explicit PgTimeout(const std::string& message) : PgError(message, "", true) {}
};

// While one lives on a thread, every wait below for the server on that thread
// ends at `limit` from its making (none when `limit` is zero) with PgTimeout.
// Connections are non-blocking, so no call waits anywhere else.
class PgDeadline {
 public:
  explicit PgDeadline(std::chrono::milliseconds limit);
  ~PgDeadline();
  PgDeadline(const PgDeadline&) = delete;
  PgDeadline& operator=(const PgDeadline&) = delete;

 private:
  std::chrono::steady_clock::time_point previous;
};

struct PgResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// The text without the line breaks and spaces libpq ends its messages with.
std::string TrimMessage(std::string text);

// A message libpq gave about `conn`, trimmed and with the connection's
// password (and any password it quotes) replaced by "***" (RedactSecrets):
// every libpq message goes through here before it is logged or raised.
std::string LibpqMessage(PGconn* conn, const char* text);

// Raises the PgError of `result` (or of the connection when it has none).
[[noreturn]] void Raise(PGconn* conn, PGresult* result, std::string_view doing);
PgResult Exec(PGconn* conn, const std::string& sql, std::string_view doing);
PgResult ExecParams(PGconn* conn, const std::string& sql, std::initializer_list<const char*> values,
                    std::string_view doing);
// Whether `e` is what CREATE ... IF NOT EXISTS raises when another session
// made the same table, index or type at the same moment: a duplicate in the
// catalogue's unique index (23505), or the relation (42P07) or its row type
// (42710) found made meanwhile. The object is there either way, committed
// by the other session.
bool MadeMeanwhile(const PgError& e);
// Runs a CREATE ... IF NOT EXISTS that other instances sharing the server
// may run at the same time (MadeMeanwhile is no failure). Raises otherwise.
void ExecCreate(PGconn* conn, const std::string& sql, std::string_view doing);
// Sends what libpq holds for the server, waiting while the socket is full. Raises.
void Flush(PGconn* conn, std::string_view doing);
// The next result (PQgetResult) once it has come, reading the server's
// answer as it arrives. Raises PgTimeout or, for a broken connection, PgError.
PGresult* NextResult(PGconn* conn, std::string_view doing);
// Every result of the statements just sent: the first error, else the last. Raises.
PgResult LastResult(PGconn* conn, std::string_view doing);
// The next result of a query sent with PQsendQuery, which must have the
// status `wanted`; anything else raises, after the server's remaining
// results were read (and a COPY it began was ended).
PgResult ResultOf(PGconn* conn, ExecStatusType wanted, std::string_view doing);
// Sends the COPY data from `sent` on; `sent` becomes its end.
void PutCopyData(PGconn* conn, const std::string& data, size_t& sent, std::string_view doing);
// Ends the COPY and reads the server's answer.
void EndCopy(PGconn* conn, std::string_view doing);

// What the connections to one server share: whether it was last found away
// (so that each change is logged once, whichever connection found it), when
// a connection was last tried, and why that failed. Any thread.
class PgReach {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether an attempt may start now (without `force`, at most one per
  // `interval` after a failure); records it.
  bool MayAttempt(bool force, std::chrono::milliseconds interval);
  // An attempt failed; true when the server was not known to be away (say so).
  bool Failed(const std::string& error, bool away);
  // A connection was lost; true when the server was not known to be away.
  bool Lost();
  // A connection was made; true when the server was known to be away.
  bool Answered();
  std::string LastError() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool attempted_ = false;
  bool blocked_ = false;  // the last attempt failed or a connection was lost
  bool down_ = false;     // said to be away
  Clock::time_point lastAttempt_;
  std::string lastError_;
};

class PgConnection {
 public:
  // `setUp` runs on every new connection and may raise PgError (the
  // connection is then closed again). `reach` is shared by the connections
  // to the same server and outlives this one.
  PgConnection(std::string url, const StoreOptions& options, PgReach& reach, std::function<void(PGconn*)> setUp)
      : url_(std::move(url)), options_(options), reach_(reach), setUp_(std::move(setUp)) {}

  bool Connected() const { return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK; }
  PGconn* get() const { return conn_.get(); }

  // Connects unless connected; without `force`, tries at most once per
  // reconnect interval after a failure (of any connection to the server).
  // Logs only the changes between reachable and not, ending the message
  // about an unreachable server with `spoolNote`. True when connected;
  // `fresh` becomes true when the connection is a new one.
  bool Connect(bool force, const std::string& spoolNote, bool& fresh);
  // Closes a connection that broke or cannot be brought back to rest.
  void Drop(const std::string& why, const std::string& spoolNote);
  void Close() { conn_.reset(); }

  // The deadline of a store (PgDeadline): a little beyond the server's statement timeout.
  std::chrono::milliseconds ClientTimeout() const;

  // Why the last attempt to connect to the server failed.
  std::string LastError() const { return reach_.LastError(); }
  const std::string& Url() const { return url_; }

 private:
  const std::string url_;
  const StoreOptions& options_;
  PgReach& reach_;
  const std::function<void(PGconn*)> setUp_;
  PgConnPtr conn_;
};

}  // namespace lp::store
