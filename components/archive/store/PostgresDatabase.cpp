#include "store/PostgresDatabase.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/Columns.h"
#include "store/CopyEncoder.h"
#include "store/Spool.h"

namespace lp::store {
namespace {

using Clock = std::chrono::steady_clock;

// The table that records, in the transaction of each batch, the batch's id: a
// replay finds there whether a batch whose commit was never confirmed was
// stored after all.
constexpr const char* kBatchTable = "\"lp_archive_batches\"";
// The prepared statement that records a batch id.
constexpr const char* kMarkStatement = "lp_archive_mark";
// Confirmed ids are deleted from the batch table once this many wait.
constexpr size_t kForgetGroup = 32;
// COPY data goes to libpq in pieces of this size.
constexpr size_t kCopyChunk = size_t{1} << 20;
// Rows are encoded this much at a time, each part sent before the next is
// made, so the server reads while the client encodes.
constexpr size_t kEncodeChunk = 64 * 1024;

// A failure of the server or of the connection.
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlstate, bool transient)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)), transient(transient) {}
  std::string sqlstate;
  bool transient;  // the connection or the server's state, not the batch: try again later
};

// Error classes that come from the connection or the server's condition.
bool IsTransientState(const std::string& sqlstate) {
  if (sqlstate.size() != 5) return true;  // no state: the connection failed
  const std::string cls = sqlstate.substr(0, 2);
  return cls == "08" || cls == "53" || cls == "57" || cls == "40" || cls == "58" ||
         sqlstate == "55P03" || sqlstate == "25P03";
}

std::string Lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// PostgreSQL folds unquoted names to lower case; the archive's names are
// written quoted in lower case, so queries may name them in any case unquoted.
std::string Quote(std::string_view identifier) { return "\"" + Lower(identifier) + "\""; }

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class Result {
 public:
  explicit Result(PGresult* r = nullptr) : result(r) {}
  ~Result() { PQclear(result); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& o) noexcept : result(std::exchange(o.result, nullptr)) {}
  PGresult* get() const { return result; }

 private:
  PGresult* result;
};

[[noreturn]] void Raise(PGconn* conn, PGresult* result, std::string_view doing) {
  std::string sqlstate;
  std::string message;
  if (result != nullptr) {
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = s;
    message = PQresultErrorMessage(result);
  }
  if (message.empty()) message = PQerrorMessage(conn);
  bool transient = PQstatus(conn) != CONNECTION_OK || IsTransientState(sqlstate);
  throw PgError(std::string(doing) + ": " + Trim(message) +
                    (sqlstate.empty() ? "" : " (SQLSTATE " + sqlstate + ")"),
                sqlstate, transient);
}

Result Exec(PGconn* conn, const std::string& sql, std::string_view doing) {
  Result r(PQexec(conn, sql.c_str()));
  ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(conn, r.get(), doing);
  return r;
}

Result ExecParams(PGconn* conn, const std::string& sql, std::initializer_list<const char*> values,
                  std::string_view doing) {
  std::vector<const char*> params(values);
  Result r(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                        nullptr, nullptr, 0));
  ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Raise(conn, r.get(), doing);
  return r;
}

// Whether a column of PostgreSQL type `dataType` takes values of field type `type`
// in binary COPY form.
bool TakesType(const std::string& dataType, int32_t type) {
  if (type == FieldTypeInteger) return dataType == "integer";
  return dataType == "text" || dataType == "character varying";
}

// Date-times are texts that sort in time order byte by byte: the "C"
// collation keeps their index fast whatever the database's locale.
const char* PgType(int32_t type) {
  if (type == FieldTypeInteger) return "INTEGER";
  return type == FieldTypeDateTime ? "TEXT COLLATE \"C\"" : "TEXT";
}

// Rows that cannot be encoded (a text too long): kept nowhere.
class EncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Encodes the kept rows of a batch as COPY data, a part at a time.
class RowEncoder {
 public:
  RowEncoder(std::string& out, Batch& batch, const std::vector<ColumnDef>& columns)
      : encoder(out), out(out), batch(batch), columns(columns), rowCount(batch.RowCount()) {}

  // Encodes rows until `bytes` more are in `out` or every row is (the
  // trailer too). Raises EncodeError.
  void More(size_t bytes) {
    const size_t until = out.size() + std::min(bytes, SIZE_MAX - out.size());
    const auto columnCount = static_cast<int32_t>(columns.size());
    try {
      while (next < rowCount && out.size() < until) {
        const int32_t r = next++;
        if (!batch.IsKept(r)) continue;
        encoder.BeginRow(static_cast<int16_t>(columnCount));
        for (int32_t c = 0; c < columnCount; ++c) {
          switch (columns[static_cast<size_t>(c)].type) {
            case FieldTypeText: encoder.Text(batch.Text(r, c)); break;
            case FieldTypeInteger: encoder.Integer(batch.Integer(r, c)); break;
            default: {
              const size_t n = FormatTimestamp(batch.Timestamp(r, c), stamp.data());
              encoder.Utf8(std::string_view(stamp.data(), n));
            }
          }
        }
      }
    } catch (const std::invalid_argument& e) {
      throw EncodeError(e.what());
    }
    if (next == rowCount && !done) {
      encoder.Finish();
      done = true;
    }
  }
  void All() { More(SIZE_MAX); }
  bool Done() const { return done; }

 private:
  CopyEncoder encoder;
  std::string& out;
  Batch& batch;
  const std::vector<ColumnDef>& columns;
  const int32_t rowCount;
  int32_t next = 0;
  bool done = false;
  std::array<char, kTimestampTextSize> stamp{};
};

class PostgresDatabase;

class PostgresWriter final : public TableWriter {
 public:
  PostgresWriter(PostgresDatabase* database, std::string table)
      : database(database), table(std::move(table)) {}
  int32_t Write(Batch& batch) override;

 private:
  PostgresDatabase* database;
  std::string table;
};

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::string url_, const StoreOptions& options_)
      : url(std::move(url_)), options(options_) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    generator.seed(seed);
    if (!options.spoolPath.empty()) spool.emplace(options.spoolPath, options);
  }
  ~PostgresDatabase() override { Close(); }

  bool Open(std::string& error) override {
    std::lock_guard lock(mutex);
    closed = false;
    if (spool && !spool->IsOpen()) {
      try {
        spool->Open();
      } catch (const std::exception& e) {
        options.log(kLogError, std::string("the spool cannot be opened, batches cannot wait while "
                                           "the server is away: ") + e.what());
      }
    }
    bool connected = ConnectLocked(true);
    UpdateUsable();
    if (!usable) {
      error = "PostgreSQL at " + RedactUrl(url) + " cannot be reached and there is no usable spool: " +
              lastConnectError;
      return false;
    }
    if (connected) {
      for (auto& [name, t] : tables) ReplayTableLocked(t);
    }
    return true;
  }

  bool IsUsable() override { return usable.load(); }

  std::unique_ptr<TableWriter> OpenTable(const TableDef& def) override {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    TableState& t = tables[def.name];
    t.def = &def;
    if (Connected()) {
      try {
        EnsureTable(t);
        ReplayTableLocked(t);
      } catch (const PgError& e) {
        options.log(kLogWarning, "table " + def.name + " is not ready yet: " + e.what());
        if (e.transient) DropConnection(e.what());
      }
    }
    return std::make_unique<PostgresWriter>(this, def.name);
  }

  void Close() override {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    if (spool && spool->IsOpen()) {
      try {
        bool pending = false;
        for (auto& [name, t] : tables) pending = pending || spool->HasPending(name);
        if (pending && ConnectLocked(true)) {
          for (auto& [name, t] : tables) {
            if (!ReplayTableLocked(t)) break;
          }
        }
        int64_t left = spool->PendingCount();
        if (left > 0) {
          options.log(kLogWarning, std::to_string(left) + " batches wait in the spool " +
                                       spool->Path() + " for the server");
        }
      } catch (const std::exception& e) {
        options.log(kLogError, std::string("replaying the spool: ") + e.what());
      }
    }
    if (conn != nullptr && PQstatus(conn) == CONNECTION_OK && !confirmed.empty()) {
      try {
        DeleteConfirmedMarkers(confirmed.size());
        confirmed.clear();
      } catch (const std::exception& e) {
        options.log(kLogWarning, e.what());
      }
    }
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
    if (spool) spool->Close();
    usable = false;
  }

  int32_t Write(const std::string& table, Batch& batch) {
    std::lock_guard lock(mutex);
    if (closed) throw std::runtime_error("the connection to PostgreSQL is closed");
    TableState& t = tables.at(table);
    const int32_t rowCount = batch.RowCount();
    int32_t kept = 0;
    for (int32_t r = 0; r < rowCount; ++r) kept += batch.IsKept(r) ? 1 : 0;
    if (kept == 0) return 0;
    if (!SameColumns(batch, t.layout)) {
      t.batchColumns = BatchColumns(batch, table);
      t.layout = ColumnLayout(batch);
    }
    // The rows are encoded while the server takes them; all at once only
    // when they go to the spool.
    RowEncoder encoder(payload, batch, t.batchColumns);
    const std::string batchId = NewBatchId();

    // Spooled batches of the table go first, so the table keeps the order.
    bool pending = false;
    if (spool && spool->IsOpen()) {
      try {
        pending = spool->HasPending(table);
      } catch (const std::exception& e) {
        options.log(kLogError, e.what());
      }
    }
    if (pending && !ReplayTableLocked(t)) {
      encoder.All();
      return SpoolOrRaise(t, batchId, kept, "");
    }
    if (!Connected() && !ConnectLocked(false)) {
      encoder.All();
      return SpoolOrRaise(t, batchId, kept, lastConnectError);
    }
    try {
      Send(t, t.batchColumns, payload, batchId, false, &encoder);
      confirmed.push_back(batchId);
      return kept;
    } catch (const EncodeError&) {
      throw;  // rows that cannot be encoded can be kept nowhere
    } catch (const PgError& e) {
      if (e.transient) DropConnection(e.what());
      encoder.All();
      if (e.transient) return SpoolOrRaise(t, batchId, kept, e.what());
      KeepRefused(t, batchId, kept, e.what());
      throw std::runtime_error(std::string(e.what()) + KeptNote());
    } catch (const std::invalid_argument& e) {
      encoder.All();
      KeepRefused(t, batchId, kept, e.what());
      throw std::invalid_argument(std::string(e.what()) + KeptNote());
    }
  }

 private:
  struct TableState {
    const TableDef* def = nullptr;
    bool ensured = false;                        // exists on this connection; `columns` read
    std::map<std::string, std::string> columns;  // lower-case name -> data_type
    std::vector<std::pair<std::u16string, int32_t>> layout;  // of `batchColumns`
    std::vector<ColumnDef> batchColumns;
  };

  enum class Sent { Stored, AlreadyStored };

  bool Connected() const { return conn != nullptr && PQstatus(conn) == CONNECTION_OK; }

  void UpdateUsable() { usable = !closed && (Connected() || (spool && spool->IsOpen())); }

  // Connects unless connected; without `force`, tries at most once per
  // reconnect interval. Logs only the changes between reachable and not.
  bool ConnectLocked(bool force) {
    if (Connected()) return true;
    const auto now = Clock::now();
    if (!force && attempted && now - lastAttempt < options.reconnectInterval) return false;
    attempted = true;
    lastAttempt = now;
    if (conn != nullptr) PQfinish(conn);
    const std::string timeout = std::to_string(options.connectTimeoutSeconds);
    // Keywords before the URL are defaults it may override; the encoding after
    // it is what the archive speaks.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {timeout.c_str(), "logicprocessor", url.c_str(), "UTF8", nullptr};
    conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
      lastConnectError = Trim(PQerrorMessage(conn));
      PQfinish(conn);
      conn = nullptr;
      if (!down) {
        down = true;
        options.log(kLogWarning, "PostgreSQL at " + RedactUrl(url) + " cannot be reached: " +
                                     lastConnectError + SpoolNote());
      }
      UpdateUsable();
      return false;
    }
    // Notices ("already exists, skipping") are not worth anyone's attention.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    try {
      const char* encoding = PQparameterStatus(conn, "server_encoding");
      if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        options.log(kLogWarning, std::string("the PostgreSQL database does not use UTF8 (") +
                                     (encoding ? encoding : "unknown") +
                                     "): texts it cannot hold are refused");
      }
      Exec(conn, std::string("CREATE TABLE IF NOT EXISTS ") + kBatchTable +
                     " (\"batch_id\" TEXT PRIMARY KEY, \"stored_at\" TIMESTAMPTZ NOT NULL DEFAULT now())",
           "creating the batch table");
    } catch (const PgError& e) {
      lastConnectError = e.what();
      options.log(kLogWarning, std::string("setting up the connection: ") + e.what());
      PQfinish(conn);
      conn = nullptr;
      UpdateUsable();
      return false;
    }
    for (auto& [name, t] : tables) t.ensured = false;
    markPrepared = false;
    if (down) options.log(kLogInformation, "PostgreSQL at " + RedactUrl(url) + " answers again");
    down = false;
    UpdateUsable();
    return true;
  }

  void DropConnection(const std::string& why) {
    if (!down) {
      options.log(kLogWarning, "lost the connection to PostgreSQL: " + why + SpoolNote());
      down = true;
    }
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
    for (auto& [name, t] : tables) t.ensured = false;
    UpdateUsable();
  }

  std::string SpoolNote() const {
    if (spool && spool->IsOpen()) return "; batches wait in the spool " + spool->Path();
    return "; there is no spool, batches fail until it answers";
  }

  std::string KeptNote() const {
    if (spool && spool->IsOpen()) {
      return "; the batch is kept in the spool " + spool->Path() + " with this error";
    }
    return "";
  }

  int32_t SpoolOrRaise(TableState& t, const std::string& batchId, int32_t kept,
                       const std::string& why) {
    UpdateUsable();
    if (!spool || !spool->IsOpen()) {
      throw std::runtime_error("PostgreSQL cannot be reached and there is no spool: the batch of " +
                               t.def->name + " is not stored" + (why.empty() ? "" : ": " + why));
    }
    try {
      spool->Append(batchId, t.def->name, t.batchColumns, kept, payload);
    } catch (const std::exception& e) {
      throw std::runtime_error("PostgreSQL cannot be reached and the spool cannot take the batch of " +
                               t.def->name + ": " + e.what());
    }
    return kept;
  }

  // Keeps a batch the server refused for good where someone can find it.
  void KeepRefused(TableState& t, const std::string& batchId, int32_t kept, const std::string& error) {
    if (!spool || !spool->IsOpen()) return;
    try {
      spool->Append(batchId, t.def->name, t.batchColumns, kept, payload, &error);
    } catch (const std::exception& e) {
      options.log(kLogError, std::string("keeping a refused batch in the spool: ") + e.what());
    }
  }

  std::string NewBatchId() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id(32, '0');
    uint64_t a = generator();
    uint64_t b = generator();
    for (int i = 0; i < 16; ++i) {
      id[static_cast<size_t>(i)] = kDigits[(a >> (i * 4)) & 0xF];
      id[static_cast<size_t>(16 + i)] = kDigits[(b >> (i * 4)) & 0xF];
    }
    return id;
  }

  // Creates the table and its indexes when missing, and reads its columns.
  void EnsureTable(TableState& t) {
    if (t.ensured) return;
    const TableDef& def = *t.def;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quote(def.name) + " (" + Quote(kKeyColumn) +
                      " BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    for (const ColumnDef& c : def.columns) sql += ", " + Quote(c.name) + " " + PgType(c.type);
    sql += ")";
    for (int attempt = 0;; ++attempt) {
      try {
        Exec(conn, sql, "creating table " + def.name);
        ReadColumns(t);
        // An older table gets the documented columns it lacks.
        for (const ColumnDef& c : def.columns) {
          if (t.columns.count(Lower(c.name)) != 0) continue;
          Exec(conn, "ALTER TABLE " + Quote(def.name) + " ADD COLUMN IF NOT EXISTS " + Quote(c.name) + " " +
                         PgType(c.type),
               "adding column " + c.name + " to " + def.name);
        }
        for (const std::string& column : def.indexes) {
          // A B-tree index takes a search and a WAL record per row; a BRIN
          // index over a column that grows with the insertion order only
          // summarizes each range of pages once it is full.
          const bool blockRange = column == def.insertOrdered;
          Exec(conn, "CREATE INDEX IF NOT EXISTS " + Quote("IX_" + def.name + "_" + column) + " ON " +
                         Quote(def.name) + (blockRange ? " USING brin (" : " (") + Quote(column) + ")" +
                         (blockRange ? " WITH (autosummarize = on)" : ""),
               "creating an index of " + def.name);
        }
        break;
      } catch (const PgError& e) {
        // Two connections creating the same table at once: the loser sees a
        // duplicate, and the table is there on the second try.
        bool duplicate = e.sqlstate == "23505" || e.sqlstate == "42P07";
        if (!duplicate || attempt > 0) throw;
      }
    }
    ReadColumns(t);
    t.ensured = true;
  }

  void ReadColumns(TableState& t) {
    const std::string name = Lower(t.def->name);
    Result r = ExecParams(conn,
                          "SELECT column_name, data_type FROM information_schema.columns "
                          "WHERE table_schema = current_schema() AND table_name = $1",
                          {name.c_str()}, "reading the columns of " + t.def->name);
    t.columns.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      t.columns[PQgetvalue(r.get(), i, 0)] = PQgetvalue(r.get(), i, 1);
    }
  }

  // Whether the table lacks any of `columns`; raises std::invalid_argument
  // for a column it has with a type that cannot take the batch's values.
  bool LacksColumns(TableState& t, const std::vector<ColumnDef>& columns) {
    bool lacks = false;
    for (const ColumnDef& c : columns) {
      auto it = t.columns.find(Lower(c.name));
      if (it == t.columns.end()) {
        lacks = true;
      } else if (!TakesType(it->second, c.type)) {
        throw std::invalid_argument("column " + c.name + " of " + t.def->name + " is " + it->second +
                                    " and cannot take the batch's " + PgType(c.type) + " values");
      }
    }
    return lacks;
  }

  // Inside the batch's transaction: adds the columns the table lacks and
  // checks the types of the others.
  void AddMissingColumns(TableState& t, const std::vector<ColumnDef>& columns) {
    bool added = false;
    for (const ColumnDef& c : columns) {
      if (t.columns.count(Lower(c.name)) != 0) continue;
      Exec(conn, "ALTER TABLE " + Quote(t.def->name) + " ADD COLUMN IF NOT EXISTS " + Quote(c.name) +
                     " " + PgType(c.type),
           "adding column " + c.name + " to " + t.def->name);
      options.log(kLogInformation, "added column " + c.name + " to " + t.def->name);
      added = true;
    }
    if (added) ReadColumns(t);
    for (const ColumnDef& c : columns) {
      auto it = t.columns.find(Lower(c.name));
      if (it == t.columns.end() || !TakesType(it->second, c.type)) {
        throw std::invalid_argument(
            "column " + c.name + " of " + t.def->name + " is " +
            (it == t.columns.end() ? std::string("missing") : it->second) +
            " and cannot take the batch's " + PgType(c.type) + " values");
      }
    }
  }

  // The first `count` confirmed ids as a PostgreSQL array literal (bound as
  // a parameter, never written into SQL).
  std::string ConfirmedArray(size_t count) const {
    std::string array = "{";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) array.push_back(',');
      array += confirmed[i];
    }
    array.push_back('}');
    return array;
  }

  // Deletes the batch-table rows of the first `count` confirmed ids (in the
  // transaction in progress, if any); the caller forgets them once that commits.
  void DeleteConfirmedMarkers(size_t count) {
    const std::string array = ConfirmedArray(count);
    ExecParams(conn, std::string("DELETE FROM ") + kBatchTable + " WHERE \"batch_id\" = ANY($1::text[])",
               {array.c_str()}, "forgetting confirmed batches");
  }

  // Prepares, once per connection, the statement that records a batch's id
  // and forgets the ids of confirmed batches.
  void PrepareMark() {
    if (markPrepared) return;
    const std::string sql = std::string("WITH forgotten AS (DELETE FROM ") + kBatchTable +
                            " WHERE \"batch_id\" = ANY($2::text[])) INSERT INTO " + kBatchTable +
                            " (\"batch_id\") VALUES ($1)";
    Result r(PQprepare(conn, kMarkStatement, sql.c_str(), 2, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(conn, r.get(), "preparing the batch record");
    markPrepared = true;
  }

  // The next result of a query sent with PQsendQuery, which must have the
  // status `wanted`; anything else raises, after the server's remaining
  // results were read (and a COPY it began was ended).
  Result ResultOf(ExecStatusType wanted, std::string_view doing) {
    Result r(PQgetResult(conn));
    if (r.get() != nullptr && PQresultStatus(r.get()) == wanted) return r;
    if (PQresultStatus(r.get()) == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
    while (PGresult* extra = PQgetResult(conn)) {
      if (PQresultStatus(extra) == PGRES_COPY_IN) PQputCopyEnd(conn, "not expected");
      PQclear(extra);
    }
    Raise(conn, r.get(), doing);
  }

  // Sends the COPY data from `sent` on; `sent` becomes its end.
  void PutCopyData(const std::string& data, size_t& sent, std::string_view doing) {
    while (sent < data.size()) {
      const size_t n = std::min(kCopyChunk, data.size() - sent);
      if (PQputCopyData(conn, data.data() + sent, static_cast<int>(n)) != 1) Raise(conn, nullptr, doing);
      sent += n;
    }
  }

  // Ends the COPY and reads the server's answer.
  void EndCopy(std::string_view doing) {
    if (PQputCopyEnd(conn, nullptr) != 1) Raise(conn, nullptr, doing);
    Result r(PQgetResult(conn));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      // Read what is left of the COPY's results before raising.
      while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
      Raise(conn, r.get(), doing);
    }
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  }

  // Records `batchId` (forgetting the ids in the array `forget`) and
  // commits, both sent at once: one round trip. Raises PgError unless the
  // server confirmed the commit (transient when its answer was lost).
  void MarkAndCommit(const std::string& batchId, const std::string& forget, std::string_view doing) {
    PrepareMark();
    if (PQenterPipelineMode(conn) != 1) Raise(conn, nullptr, doing);
    const char* values[] = {batchId.c_str(), forget.c_str()};
    const bool sent = PQsendQueryPrepared(conn, kMarkStatement, 2, values, nullptr, nullptr, 0) == 1 &&
                      PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                      PQpipelineSync(conn) == 1;
    std::optional<Result> failed;
    bool committed = false;
    int results = 0;  // of the two statements, read so far
    int nulls = 0;    // results ended in a row without a new one
    while (sent) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) {
        // Each statement's results end with a null; two in a row means the
        // connection gave out.
        if (PQstatus(conn) != CONNECTION_OK || ++nulls > 1) break;
        continue;
      }
      nulls = 0;
      Result result(r);
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        break;
      }
      ++results;
      if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
        if (!failed) failed.emplace(std::move(result));
      } else if (results == 2 && status == PGRES_COMMAND_OK) {
        committed = std::string_view(PQcmdStatus(r)) == "COMMIT";
      }
    }
    const bool left = PQexitPipelineMode(conn) == 1;
    if (failed) Raise(conn, failed->get(), doing);
    if (!sent || !left || PQstatus(conn) != CONNECTION_OK) {
      throw PgError(std::string(doing) + ": the connection broke while committing: " +
                        Trim(PQerrorMessage(conn)),
                    "", true);
    }
    if (!committed) {
      if (results < 2) {
        throw PgError(std::string(doing) + ": the server did not answer the commit", "", true);
      }
      throw PgError(std::string(doing) + ": the server rolled the transaction back", "", false);
    }
  }

  // Stores one batch in one transaction with its id. With `checkId`, a batch
  // whose id the server already holds is not stored again. Raises PgError or
  // std::invalid_argument; the transaction is then rolled back.
  //
  // A batch takes three round trips: BEGIN with the start of the COPY, the
  // rows, and the batch's id with COMMIT. With `encoder`, `data` is what it
  // has encoded so far: the rest is encoded while the server reads the first
  // rows.
  Sent Send(TableState& t, const std::vector<ColumnDef>& columns, const std::string& data,
            const std::string& batchId, bool checkId, RowEncoder* encoder = nullptr) {
    EnsureTable(t);
    const std::string doing = "storing a batch into " + t.def->name;
    std::string copy = "COPY " + Quote(t.def->name) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) copy += ", ";
      copy += Quote(columns[i].name);
    }
    copy += ") FROM STDIN WITH (FORMAT binary)";
    bool copying = false;  // the server is in the COPY
    try {
      // The columns as last read; a table changed since then makes the
      // store fail, and the next one reads it again.
      const bool lacks = LacksColumns(t, columns);
      if (checkId || lacks) {
        Exec(conn, "BEGIN", doing);
        if (checkId) {
          Result r = ExecParams(conn, std::string("SELECT 1 FROM ") + kBatchTable + " WHERE \"batch_id\" = $1",
                                {batchId.c_str()}, doing);
          if (PQntuples(r.get()) > 0) {
            Exec(conn, "ROLLBACK", doing);
            return Sent::AlreadyStored;
          }
        }
        if (lacks) AddMissingColumns(t, columns);
        if (PQsendQuery(conn, copy.c_str()) != 1) Raise(conn, nullptr, doing);
      } else {
        // The statement holds only names that passed IsValidIdentifier.
        if (PQsendQuery(conn, ("BEGIN; " + copy).c_str()) != 1) Raise(conn, nullptr, doing);
        if (encoder != nullptr) encoder->More(kEncodeChunk);  // while the server begins
        ResultOf(PGRES_COMMAND_OK, doing);
      }
      ResultOf(PGRES_COPY_IN, doing);
      copying = true;
      size_t sent = 0;
      PutCopyData(data, sent, doing);
      while (encoder != nullptr && !encoder->Done()) {
        encoder->More(kEncodeChunk);
        PutCopyData(data, sent, doing);
      }
      copying = false;
      EndCopy(doing);
      // Confirmed ids are forgotten a group at a time.
      const size_t forgetting = confirmed.size() >= kForgetGroup ? confirmed.size() : 0;
      MarkAndCommit(batchId, ConfirmedArray(forgetting), doing);
      confirmed.erase(confirmed.begin(), confirmed.begin() + static_cast<std::ptrdiff_t>(forgetting));
      return Sent::Stored;
    } catch (...) {
      Settle(copying);
      t.ensured = false;
      throw;
    }
  }

  // After a failed store: ends a COPY the server is in (which aborts the
  // transaction), reads what it still sends, and rolls back. A connection
  // that cannot be brought back to rest is dropped.
  void Settle(bool copying) {
    if (!Connected()) return;
    if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
      DropConnection("the connection was left inside a pipeline");
      return;
    }
    if (copying) PQputCopyEnd(conn, "the batch was abandoned");
    while (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) {
        if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
          DropConnection("the connection did not come back to rest after a failed store");
          return;
        }
        break;
      }
      if (PQresultStatus(r) == PGRES_COPY_IN) PQputCopyEnd(conn, "the batch was abandoned");
      PQclear(r);
    }
    if (Connected() && PQtransactionStatus(conn) != PQTRANS_IDLE) PQclear(PQexec(conn, "ROLLBACK"));
  }

  // Replays the spooled batches of `t` in order; true when none is left.
  // Each replayed batch leaves the spool only after the server committed it.
  bool ReplayTableLocked(TableState& t) {
    if (!spool || !spool->IsOpen()) return true;
    SpooledBatch entry;
    int64_t replayed = 0;
    try {
      while (spool->Oldest(t.def->name, entry)) {
        if (!Connected() && !ConnectLocked(false)) return false;
        try {
          Send(t, entry.columns, entry.payload, entry.batchId, true);
        } catch (const PgError& e) {
          if (e.transient) {
            DropConnection(e.what());
            return false;
          }
          options.log(kLogError, "the server refused a spooled batch of " + t.def->name +
                                     ", kept in the spool with its error: " + e.what());
          spool->MarkRefused(entry.seq, e.what());
          continue;
        } catch (const std::invalid_argument& e) {
          options.log(kLogError, "a spooled batch of " + t.def->name +
                                     " does not fit the table, kept in the spool with its error: " + e.what());
          spool->MarkRefused(entry.seq, e.what());
          continue;
        }
        spool->Remove(entry.seq);
        confirmed.push_back(entry.batchId);
        ++replayed;
      }
    } catch (const sqlite::Error& e) {
      options.log(kLogError, std::string("replaying the spool: ") + e.what());
      return false;
    }
    if (replayed > 0) {
      options.log(kLogInformation, "replayed " + std::to_string(replayed) + " spooled batches into " +
                                       t.def->name);
    }
    return true;
  }

  friend class PostgresWriter;

  const std::string url;
  const StoreOptions options;
  std::mutex mutex;  // guards everything below: one store at a time on the connection
  PGconn* conn = nullptr;
  bool closed = false;
  bool attempted = false;
  bool down = false;  // the last attempt failed or the connection was lost
  Clock::time_point lastAttempt;
  std::string lastConnectError;
  std::optional<Spool> spool;
  std::map<std::string, TableState> tables;
  // Ids of committed batches no spool holds; their rows in the batch table
  // are deleted by the next transaction.
  std::vector<std::string> confirmed;
  bool markPrepared = false;  // kMarkStatement exists on `conn`
  std::string payload;  // the COPY data of the batch being stored, reused
  std::mt19937_64 generator;
  std::atomic<bool> usable{false};
};

int32_t PostgresWriter::Write(Batch& batch) { return database->Write(table, batch); }

}  // namespace

std::unique_ptr<Database> MakePostgresDatabase(std::string url, const StoreOptions& options) {
  return std::make_unique<PostgresDatabase>(std::move(url), options);
}

}  // namespace lp::store
