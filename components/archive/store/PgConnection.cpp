/*
 * Runs libpq in non-blocking mode, so that waits on an established connection go through poll and
 * end at a deadline kept per thread. A command is sent, flushed and read through NextResult;
 * LastResult and the helpers above it read a statement's results to the end, because libpq takes
 * no new command before that, and turn failures into PgError. PgReach holds, under its mutex,
 * whether the server counts as down and when it was last tried. Connect asks it before each
 * attempt and reports the outcome back, so that an outage and its end are each logged once.
 */
#include "store/PgConnection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace lp::store {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the waits on this thread; max: none.
thread_local Clock::time_point deadline = Clock::time_point::max();

// Waits until the connection's socket is readable (or, with `writable`,
// writable too) and reads what came. Raises PgTimeout past the deadline.
void WaitSocket(PGconn* conn, bool writable, std::string_view doing) {
  pollfd p{PQsocket(conn), static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0};
  if (p.fd < 0) Raise(conn, nullptr, doing);
  for (;;) {
    int wait = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        throw PgTimeout(std::string(doing) + ": the server did not answer in time");
      }
      // Capped to fit poll's int; when a capped wait ends with nothing ready, the loop computes
      // the time left again.
      wait = static_cast<int>(std::min<long long>(left, 60000));
    }
    const int ready = poll(&p, 1, wait);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) Raise(conn, nullptr, doing);
  }
  // An error or hang-up is read too, since it is PQconsumeInput that makes libpq notice the broken
  // connection.
  if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn) != 1) Raise(conn, nullptr, doing);
}

// COPY data goes to libpq in pieces of this size.
constexpr size_t kCopyChunk = size_t{1} << 20;

// Error classes that come from the connection or the server's condition.
bool IsTransientState(const std::string& sqlstate) {
  if (sqlstate.size() != 5) return true;  // no state: the connection failed
  const std::string cls = sqlstate.substr(0, 2);
  // For example "57014", a statement ended by statement_timeout, is transient by its class 57,
  // while "23505", a duplicate key, is not.
  return cls == "08" || cls == "53" || cls == "57" || cls == "40" || cls == "58" ||
         sqlstate == "55P03" || sqlstate == "25P03";
}

}  // namespace

std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string LibpqMessage(PGconn* conn, const char* text) {
  const char* password = conn != nullptr ? PQpass(conn) : nullptr;
  return RedactSecrets(TrimMessage(text != nullptr ? text : ""), password != nullptr ? password : "");
}

void Raise(PGconn* conn, PGresult* result, std::string_view doing) {
  std::string sqlstate;
  std::string message;
  if (result != nullptr) {
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = s;
    message = PQresultErrorMessage(result);
  }
  if (message.empty()) message = PQerrorMessage(conn);
  // A broken connection makes any error transient, whatever its SQLSTATE; so does an error without
  // a state.
  bool transient = PQstatus(conn) != CONNECTION_OK || IsTransientState(sqlstate);
  throw PgError(std::string(doing) + ": " + LibpqMessage(conn, message.c_str()) +
                    (sqlstate.empty() ? "" : " (SQLSTATE " + sqlstate + ")"),
                sqlstate, transient);
}

// A limit of zero or less keeps the deadline already in force. Instances nest on one thread: each
// puts back the deadline it found, so they must end in reverse order.
PgDeadline::PgDeadline(std::chrono::milliseconds limit) : previous(deadline) {
  if (limit.count() > 0) deadline = Clock::now() + limit;
}

PgDeadline::~PgDeadline() { deadline = previous; }

void Flush(PGconn* conn, std::string_view doing) {
  for (;;) {
    const int rc = PQflush(conn);
    if (rc == 0) return;
    if (rc < 0) Raise(conn, nullptr, doing);
    // The server's answers are read meanwhile, so that it never waits for us.
    WaitSocket(conn, true, doing);
  }
}

// PQgetResult would block while libpq is busy, past any deadline, so input is awaited here first.
// Null marks the end of a statement's results; otherwise the caller owns the result.
PGresult* NextResult(PGconn* conn, std::string_view doing) {
  Flush(conn, doing);
  while (PQisBusy(conn) == 1) WaitSocket(conn, false, doing);
  return PQgetResult(conn);
}

PgResult LastResult(PGconn* conn, std::string_view doing) {
  PgResult last;
  PgResult failed;
  while (PGresult* r = NextResult(conn, doing)) {
    const ExecStatusType status = PQresultStatus(r);
    // While the COPY stays open PQgetResult would keep returning this same status; ending it with
    // an error lets the loop reach the null.
    if (status == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
    // The first failure is kept, as later ones tend to be its consequences; reading still goes on
    // to the end.
    if ((status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) && failed == nullptr) {
      failed.reset(r);
    } else {
      last.reset(r);
    }
  }
  return failed != nullptr ? std::move(failed) : std::move(last);
}

namespace {

PgResult Checked(PGconn* conn, bool sent, std::string_view doing) {
  if (!sent) Raise(conn, nullptr, doing);
  PgResult r = LastResult(conn, doing);
  ExecStatusType status = PQresultStatus(r.get());
  // A null result has the status PGRES_FATAL_ERROR, so it raises too, with the connection's
  // message.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(conn, r.get(), doing);
  return r;
}

}  // namespace

PgResult Exec(PGconn* conn, const std::string& sql, std::string_view doing) {
  return Checked(conn, PQsendQuery(conn, sql.c_str()) == 1, doing);
}

bool MadeMeanwhile(const PgError& e) {
  return e.sqlstate == "23505" || e.sqlstate == "42P07" || e.sqlstate == "42710";
}

// IF NOT EXISTS can still fail when two connections create the same object at once; that error
// means the object is there. Inside an open transaction the failed statement would nevertheless
// leave the transaction aborted.
void ExecCreate(PGconn* conn, const std::string& sql, std::string_view doing) {
  try {
    Exec(conn, sql, doing);
  } catch (const PgError& e) {
    if (!MadeMeanwhile(e)) throw;
  }
}

PgResult ExecParams(PGconn* conn, const std::string& sql, std::initializer_list<const char*> values,
                    std::string_view doing) {
  std::vector<const char*> params(values);
  const bool sent = PQsendQueryParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                                      nullptr, nullptr, 0) == 1;
  return Checked(conn, sent, doing);
}

// On success the statement's remaining results are left for the caller to read, as a COPY needs.
// On failure they are read here before raising, so the connection can take another command.
PgResult ResultOf(PGconn* conn, ExecStatusType wanted, std::string_view doing) {
  PgResult r(NextResult(conn, doing));
  if (r != nullptr && PQresultStatus(r.get()) == wanted) return r;
  if (PQresultStatus(r.get()) == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
  LastResult(conn, doing);
  Raise(conn, r.get(), doing);
}

// `sent` advances only by what libpq accepted: 2.5 MiB go as pieces of 1, 1 and 0.5 MiB, and a
// refused piece is offered again from the same position.
void PutCopyData(PGconn* conn, const std::string& data, size_t& sent, std::string_view doing) {
  while (sent < data.size()) {
    const size_t n = std::min(kCopyChunk, data.size() - sent);
    const int rc = PQputCopyData(conn, data.data() + sent, static_cast<int>(n));
    if (rc < 0) Raise(conn, nullptr, doing);
    if (rc == 0) {
      WaitSocket(conn, true, doing);  // libpq's buffer is full: let the socket take some
      Flush(conn, doing);
      continue;
    }
    sent += n;
  }
}

void EndCopy(PGconn* conn, std::string_view doing) {
  for (int rc = PQputCopyEnd(conn, nullptr); rc != 1; rc = PQputCopyEnd(conn, nullptr)) {
    if (rc < 0) Raise(conn, nullptr, doing);
    WaitSocket(conn, true, doing);
  }
  // The first result tells how the COPY went; the rest is read before the check, so that a raise
  // leaves nothing pending.
  PgResult r(NextResult(conn, doing));
  PgResult rest = LastResult(conn, doing);  // what is left of the COPY's results
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(conn, r.get(), doing);
}

bool PgReach::MayAttempt(bool force, std::chrono::milliseconds interval) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // With an interval of 2000 ms and a failed attempt at 0, a call at 1500 is refused and one at
  // 2000 passes. Forced attempts restart the interval as well.
  if (!force && attempted_ && blocked_ && now - lastAttempt_ < interval) return false;
  attempted_ = true;
  lastAttempt_ = now;
  return true;
}

// True only when the server turns from up to down, which is when the caller logs. With `away`
// false, further attempts are held back but the server is not marked down.
bool PgReach::Failed(const std::string& error, bool away) {
  std::lock_guard lock(mutex_);
  lastError_ = error;
  blocked_ = true;
  if (!away || down_) return false;
  down_ = true;
  return true;
}

bool PgReach::Lost() {
  std::lock_guard lock(mutex_);
  blocked_ = true;
  if (down_) return false;
  down_ = true;
  return true;
}

// True only if an outage had been noted, so a first connection is not announced as a recovery.
bool PgReach::Answered() {
  std::lock_guard lock(mutex_);
  blocked_ = false;
  const bool was = down_;
  down_ = false;
  return was;
}

std::string PgReach::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool PgConnection::Connect(bool force, const std::string& spoolNote, bool& fresh) {
  fresh = false;
  if (Connected()) return true;
  if (!reach_.MayAttempt(force, options_.reconnectInterval)) return false;
  conn_.reset();
  const std::string timeout = std::to_string(options_.connectTimeoutSeconds);
  // Keywords before the URL are defaults it may override; the encoding after
  // it is what the archive speaks.
  // A statement that runs longer than the limit is ended by the server.
  const std::string serverOptions =
      "-c statement_timeout=" + std::to_string(options_.statementTimeout.count());
  const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "logicprocessor", serverOptions.c_str(), url_.c_str(), "UTF8", nullptr};
  // The final 1 makes libpq expand the URL given as dbname. This call blocks outside the poll
  // waits, bounded by connect_timeout.
  conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // Copied before the reset, which frees the connection that owns the text.
    const std::string error = LibpqMessage(conn_.get(), PQerrorMessage(conn_.get()));
    conn_.reset();
    if (reach_.Failed(error, true)) {
      options_.log(kLogWarning, "PostgreSQL at " + RedactUrl(url_) + " cannot be reached: " + error + spoolNote);
    }
    return false;
  }
  // Notices ("already exists, skipping") are not worth anyone's attention.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  // No call waits for the server but through the waits with a deadline.
  PQsetnonblocking(conn_.get(), 1);
  try {
    PgDeadline limit(ClientTimeout());
    const char* encoding = PQparameterStatus(conn_.get(), "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
      options_.log(kLogWarning, std::string("the PostgreSQL database does not use UTF8 (") +
                                    (encoding ? encoding : "unknown") + "): texts it cannot hold are refused");
    }
    // Runs before Answered, so a server that accepts connections but fails the setup stays blocked
    // until the interval has passed.
    setUp_(conn_.get());
  } catch (const PgError& e) {
    reach_.Failed(e.what(), false);
    options_.log(kLogWarning, std::string("setting up the connection: ") + e.what());
    conn_.reset();
    return false;
  }
  if (reach_.Answered()) options_.log(kLogInformation, "PostgreSQL at " + RedactUrl(url_) + " answers again");
  fresh = true;
  return true;
}

std::chrono::milliseconds PgConnection::ClientTimeout() const {
  // The server's own limit ends a statement first; beyond this, the server
  // does not answer at all.
  if (options_.statementTimeout.count() <= 0) return std::chrono::milliseconds(0);
  // With the default of 30000 ms the client waits 32000 ms, leaving the server time to report its
  // own timeout first.
  return options_.statementTimeout + std::chrono::seconds(2);
}

void PgConnection::Drop(const std::string& why, const std::string& spoolNote) {
  // Several losses in a row log once, until Answered clears the mark.
  if (reach_.Lost()) options_.log(kLogWarning, "lost the connection to PostgreSQL: " + why + spoolNote);
  conn_.reset();
}

}  // namespace lp::store
