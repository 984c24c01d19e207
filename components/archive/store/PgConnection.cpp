/*
 * Turns libpq's return codes into PgError and keeps a single connection that is reopened on
 * demand. The query helpers funnel failures into Raise, which marks the error transient or
 * permanent; callers use that mark to choose between trying later and giving up on the batch. A
 * COPY runs as ResultOf, then PutCopyData as often as needed, then EndCopy. Connect and Drop share
 * down_, so an outage is logged when it starts and when it ends rather than at each failed
 * attempt.
 */
#include "store/PgConnection.h"

#include <algorithm>
#include <vector>

namespace lp::store {
namespace {

// COPY data goes to libpq in pieces of this size.
constexpr size_t kCopyChunk = size_t{1} << 20;

// Error classes that come from the connection or the server's condition.
bool IsTransientState(const std::string& sqlstate) {
  if (sqlstate.size() != 5) return true;  // no state: the connection failed
  const std::string cls = sqlstate.substr(0, 2);
  // The first two characters name the class: "40001" (serialization failure) gives "40" and is
  // worth retrying, while "23505" (unique violation) gives "23" and would fail again. The two full
  // codes are a lock not available and an idle transaction timeout, whose classes also hold
  // permanent errors.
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
  // Without a result, as after a failed send, the text comes from the connection and the empty
  // SQLSTATE makes the error transient.
  if (message.empty()) message = PQerrorMessage(conn);
  bool transient = PQstatus(conn) != CONNECTION_OK || IsTransientState(sqlstate);
  throw PgError(std::string(doing) + ": " + LibpqMessage(conn, message.c_str()) +
                    (sqlstate.empty() ? "" : " (SQLSTATE " + sqlstate + ")"),
                sqlstate, transient);
}

PgResult Exec(PGconn* conn, const std::string& sql, std::string_view doing) {
  PgResult r(PQexec(conn, sql.c_str()));
  ExecStatusType status = PQresultStatus(r.get());
  // PQexec may return null; PQresultStatus reports that as PGRES_FATAL_ERROR, so it raises too.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(conn, r.get(), doing);
  return r;
}

PgResult ExecParams(PGconn* conn, const std::string& sql, std::initializer_list<const char*> values,
                    std::string_view doing) {
  std::vector<const char*> params(values);
  PgResult r(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                          nullptr, nullptr, 0));
  ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(conn, r.get(), doing);
  return r;
}

PgResult ResultOf(PGconn* conn, ExecStatusType wanted, std::string_view doing) {
  PgResult r(PQgetResult(conn));
  if (r != nullptr && PQresultStatus(r.get()) == wanted) return r;
  if (PQresultStatus(r.get()) == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
  // libpq takes no new command until PQgetResult has returned null. A COPY still open would yield
  // PGRES_COPY_IN again and again, hence ending it inside the loop as well.
  while (PGresult* extra = PQgetResult(conn)) {
    if (PQresultStatus(extra) == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
    PQclear(extra);
  }
  Raise(conn, r.get(), doing);
}

// `data` may grow between calls: `sent` remembers where the last one stopped. With 2.5 MiB unsent,
// the pieces are 1, 1 and 0.5 MiB, so the length fits an int.
void PutCopyData(PGconn* conn, const std::string& data, size_t& sent, std::string_view doing) {
  while (sent < data.size()) {
    const size_t n = std::min(kCopyChunk, data.size() - sent);
    if (PQputCopyData(conn, data.data() + sent, static_cast<int>(n)) != 1) Raise(conn, nullptr, doing);
    sent += n;
  }
}

void EndCopy(PGconn* conn, std::string_view doing) {
  if (PQputCopyEnd(conn, nullptr) != 1) Raise(conn, nullptr, doing);
  PgResult r(PQgetResult(conn));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    // Read what is left of the COPY's results before raising.
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
    // `r` still owns the first error, which the draining did not touch.
    Raise(conn, r.get(), doing);
  }
  while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
}

bool PgConnection::Connect(bool force, const std::string& spoolNote, bool& fresh) {
  fresh = false;
  if (Connected()) return true;
  const auto now = std::chrono::steady_clock::now();
  // attempted_ lets the very first attempt through, when lastAttempt_ holds no real time yet.
  if (!force && attempted_ && now - lastAttempt_ < options_.reconnectInterval) return false;
  attempted_ = true;
  lastAttempt_ = now;
  conn_.reset();
  const std::string timeout = std::to_string(options_.connectTimeoutSeconds);
  // Keywords before the URL are defaults it may override; the encoding after
  // it is what the archive speaks.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "logicprocessor", url_.c_str(), "UTF8", nullptr};
  // The final 1 lets libpq expand the URL given as dbname.
  conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before the reset frees it.
    lastError_ = LibpqMessage(conn_.get(), PQerrorMessage(conn_.get()));
    conn_.reset();
    if (!down_) {
      down_ = true;
      options_.log(kLogWarning, "PostgreSQL at " + RedactUrl(url_) + " cannot be reached: " + lastError_ + spoolNote);
    }
    return false;
  }
  // Notices ("already exists, skipping") are not worth anyone's attention.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  try {
    const char* encoding = PQparameterStatus(conn_.get(), "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
      options_.log(kLogWarning, std::string("the PostgreSQL database does not use UTF8 (") +
                                    (encoding ? encoding : "unknown") + "): texts it cannot hold are refused");
    }
    setUp_(conn_.get());
  } catch (const PgError& e) {
    lastError_ = e.what();
    options_.log(kLogWarning, std::string("setting up the connection: ") + e.what());
    conn_.reset();
    return false;
  }
  if (down_) options_.log(kLogInformation, "PostgreSQL at " + RedactUrl(url_) + " answers again");
  down_ = false;
  // Set only once setUp_ has succeeded; the caller then discards what it knew of the old
  // connection.
  fresh = true;
  return true;
}

void PgConnection::Drop(const std::string& why, const std::string& spoolNote) {
  if (!down_) {
    options_.log(kLogWarning, "lost the connection to PostgreSQL: " + why + spoolNote);
    down_ = true;
  }
  conn_.reset();
}

}  // namespace lp::store
