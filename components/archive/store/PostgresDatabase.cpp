// The archive on a PostgreSQL server: each batch stored in one transaction
// with its id, and spooled while the server cannot be reached, to be
// replayed in order once it answers.
#include "store/PostgresDatabase.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/Columns.h"
#include "store/CopyEncoder.h"
#include "store/IdleReplay.h"
#include "store/PgBatchMarks.h"
#include "store/PgConnection.h"
#include "store/PgInputMarks.h"
#include "store/PgSchema.h"
#include "store/Spool.h"

namespace lp::store {
namespace {

// Rows are encoded this much at a time, each part sent before the next is
// made, so the server reads while the client encodes.
constexpr size_t kEncodeChunk = 64 * 1024;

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
  PostgresDatabase(std::string url, const StoreOptions& options_)
      : options(options_), connection(std::move(url), options, [this](PGconn* conn) {
          marks.SetUp(conn);
          SetUpPgInputMarks(conn);
        }) {
    if (!options.spoolPath.empty()) spool.emplace(options.spoolPath, options);
  }
  ~PostgresDatabase() override { Close(); }

  // Replays the spooled batches once the server answers; true when none is
  // left (IdleReplay).
  bool ReplayIdle() {
    std::lock_guard lock(mutex);
    if (closed) return true;
    if (!connection.Connected() && !ConnectLocked(false)) return false;
    for (auto& [name, t] : tables) {
      if (!ReplayTableLocked(t)) return false;
    }
    return true;
  }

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
      error = "PostgreSQL at " + RedactUrl(connection.Url()) + " cannot be reached and there is no usable spool: " +
              connection.LastError();
      return false;
    }
    if (connected) {
      for (auto& [name, t] : tables) ReplayTableLocked(t);
    }
    if (spool && spool->IsOpen()) idle.Arm();  // batches of an earlier run may wait
    return true;
  }

  bool IsUsable() override { return usable.load(); }

  std::unique_ptr<TableWriter> OpenTable(const TableDef& def) override {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    PgTable& t = tables[def.name];
    t.def = &def;
    if (connection.Connected()) {
      try {
        PgDeadline limit(connection.ClientTimeout());
        EnsureTable(connection.get(), t);
        ReplayTableLocked(t);
      } catch (const PgError& e) {
        options.log(kLogWarning, "table " + def.name + " is not ready yet: " + e.what());
        if (e.transient) DropConnection(e.what());
      }
    }
    return std::make_unique<PostgresWriter>(this, def.name);
  }

  void Close() override {
    idle.Stop();  // before the lock, which its replay takes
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
    if (connection.Connected() && marks.HasConfirmed()) {
      try {
        PgDeadline limit(connection.ClientTimeout());
        marks.ForgetConfirmed(connection.get());
      } catch (const std::exception& e) {
        options.log(kLogWarning, e.what());
      }
    }
    connection.Close();
    if (spool) spool->Close();
    usable = false;
  }

  int32_t Write(const std::string& table, Batch& batch);

 private:
  enum class Sent { Stored, AlreadyStored };

  void UpdateUsable() { usable = !closed && (connection.Connected() || (spool && spool->IsOpen())); }

  bool ConnectLocked(bool force) {
    bool fresh = false;
    const bool connected = connection.Connect(force, SpoolNote(), fresh);
    if (fresh) {
      for (auto& [name, t] : tables) t.ensured = false;
    }
    UpdateUsable();
    return connected;
  }

  void DropConnection(const std::string& why) {
    connection.Drop(why, SpoolNote());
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

  int32_t SpoolOrRaise(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                       const std::string& why) {
    UpdateUsable();
    if (!spool || !spool->IsOpen()) {
      throw std::runtime_error("PostgreSQL cannot be reached and there is no spool: the batch of " +
                               t.def->name + " is not stored" + (why.empty() ? "" : ": " + why));
    }
    try {
      spool->Append(batchId, t.def->name, t.batchColumns, kept, payload, mark);
      idle.Arm();
    } catch (const std::exception& e) {
      throw std::runtime_error("PostgreSQL cannot be reached and the spool cannot take the batch of " +
                               t.def->name + ": " + e.what());
    }
    return kept;
  }

  // Keeps a batch the server refused for good where someone can find it.
  void KeepRefused(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                   const std::string& error) {
    if (!spool || !spool->IsOpen()) return;
    try {
      spool->Append(batchId, t.def->name, t.batchColumns, kept, payload, mark, &error);
    } catch (const std::exception& e) {
      options.log(kLogError, std::string("keeping a refused batch in the spool: ") + e.what());
    }
  }

  Sent Send(PgTable& t, const std::vector<ColumnDef>& columns, const std::string& data,
            const std::string& batchId, bool checkId, RowEncoder* encoder = nullptr,
            const InputMark* mark = nullptr);
  void StoreMarkAlone(const InputMark& mark);
  void Settle(bool copying);
  void SettleOrRaise(bool copying);
  bool ReplayTableLocked(PgTable& t);

  const StoreOptions options;
  std::mutex mutex;  // guards everything below: one store at a time on the connection
  PgBatchMarks marks;
  PgConnection connection;
  bool closed = false;
  std::optional<Spool> spool;
  std::map<std::string, PgTable> tables;
  std::string payload;  // the COPY data of the batch being stored, reused
  std::atomic<bool> usable{false};
  IdleReplay idle{options.idleReplayInterval, [this] { return ReplayIdle(); }};  // last: stopped first
};

int32_t PostgresDatabase::Write(const std::string& table, Batch& batch) {
  std::lock_guard lock(mutex);
  if (closed) throw std::runtime_error("the connection to PostgreSQL is closed");
  PgTable& t = tables.at(table);
  const int32_t rowCount = batch.RowCount();
  int32_t kept = 0;
  for (int32_t r = 0; r < rowCount; ++r) kept += batch.IsKept(r) ? 1 : 0;
  if (kept == 0) {
    // Nothing to keep, but the input has been read this far.
    if (batch.Mark() != nullptr) StoreMarkAlone(*batch.Mark());
    return 0;
  }
  if (!SameColumns(batch, t.layout)) {
    t.batchColumns = BatchColumns(batch, table);
    t.layout = ColumnLayout(batch);
  }
  // The rows are encoded while the server takes them; all at once only
  // when they go to the spool.
  RowEncoder encoder(payload, batch, t.batchColumns);
  const std::string batchId = marks.NewBatchId();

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
    return SpoolOrRaise(t, batchId, kept, batch.Mark(), "");
  }
  if (!connection.Connected() && !ConnectLocked(false)) {
    encoder.All();
    return SpoolOrRaise(t, batchId, kept, batch.Mark(), connection.LastError());
  }
  try {
    Send(t, t.batchColumns, payload, batchId, false, &encoder, batch.Mark());
    marks.Confirm(batchId);
    return kept;
  } catch (const EncodeError&) {
    throw;  // rows that cannot be encoded can be kept nowhere
  } catch (const PgError& e) {
    if (e.transient) DropConnection(e.what());
    encoder.All();
    if (e.transient) return SpoolOrRaise(t, batchId, kept, batch.Mark(), e.what());
    KeepRefused(t, batchId, kept, batch.Mark(), e.what());
    throw std::runtime_error(std::string(e.what()) + KeptNote());
  } catch (const std::invalid_argument& e) {
    encoder.All();
    KeepRefused(t, batchId, kept, batch.Mark(), e.what());
    throw std::invalid_argument(std::string(e.what()) + KeptNote());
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
PostgresDatabase::Sent PostgresDatabase::Send(PgTable& t, const std::vector<ColumnDef>& columns,
                                              const std::string& data, const std::string& batchId, bool checkId,
                                              RowEncoder* encoder, const InputMark* mark) {
  PGconn* conn = connection.get();
  PgDeadline limit(connection.ClientTimeout());
  const std::string doing = "storing a batch into " + t.def->name;
  try {
    EnsureTable(conn, t);
  } catch (const PgTimeout&) {
    t.ensured = false;
    DropConnection(doing + ": the server did not answer in time");
    throw;
  }
  std::string copy = "COPY " + QuotePgName(t.def->name) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) copy += ", ";
    copy += QuotePgName(columns[i].name);
  }
  copy += ") FROM STDIN WITH (FORMAT binary)";
  bool copying = false;  // the server is in the COPY
  try {
    // The columns as last read; a table changed since then makes the
    // store fail, and the next one reads it again.
    const bool lacks = LacksColumns(t, columns);
    if (checkId || lacks) {
      Exec(conn, "BEGIN", doing);
      if (checkId && marks.IsStored(conn, batchId, doing)) {
        Exec(conn, "ROLLBACK", doing);
        return Sent::AlreadyStored;
      }
      if (lacks) AddMissingColumns(conn, t, columns, options.log);
      if (PQsendQuery(conn, copy.c_str()) != 1) Raise(conn, nullptr, doing);
    } else {
      // The statement holds only names that passed IsValidIdentifier.
      if (PQsendQuery(conn, ("BEGIN; " + copy).c_str()) != 1) Raise(conn, nullptr, doing);
      if (encoder != nullptr) encoder->More(kEncodeChunk);  // while the server begins
      ResultOf(conn, PGRES_COMMAND_OK, doing);
    }
    ResultOf(conn, PGRES_COPY_IN, doing);
    copying = true;
    size_t sent = 0;
    PutCopyData(conn, data, sent, doing);
    while (encoder != nullptr && !encoder->Done()) {
      encoder->More(kEncodeChunk);
      PutCopyData(conn, data, sent, doing);
    }
    copying = false;
    EndCopy(conn, doing);
    if (mark != nullptr) StorePgInputMark(conn, *mark, doing);
    marks.MarkAndCommit(conn, batchId, doing);
    return Sent::Stored;
  } catch (const PgTimeout&) {
    // A server that does not answer: whatever it was doing is its own to
    // roll back once it reads the closed connection; the batch's id tells a
    // replay whether it committed.
    t.ensured = false;
    DropConnection(doing + ": the server did not answer in time");
    throw;
  } catch (...) {
    Settle(copying);
    t.ensured = false;
    throw;
  }
}

// A batch that keeps no row still moves its input's position. When the
// server cannot take it now, the position stays where it was: the rows
// after it are read again and discarded again.
void PostgresDatabase::StoreMarkAlone(const InputMark& mark) {
  if (!connection.Connected() && !ConnectLocked(false)) return;
  PGconn* conn = connection.get();
  const std::string doing = "storing the input position";
  try {
    Exec(conn, "BEGIN", doing);
    StorePgInputMark(conn, mark, doing);
    Exec(conn, "COMMIT", doing);
  } catch (const PgError& e) {
    Settle(false);
    if (e.transient) DropConnection(e.what());
  }
}

// After a failed store: ends a COPY the server is in (which aborts the
// transaction), reads what it still sends, and rolls back. A connection
// that cannot be brought back to rest is dropped.
void PostgresDatabase::Settle(bool copying) {
  try {
    SettleOrRaise(copying);
  } catch (const PgError& e) {
    DropConnection(std::string("after a failed store: ") + e.what());
  }
}

void PostgresDatabase::SettleOrRaise(bool copying) {
  if (!connection.Connected()) return;
  PGconn* conn = connection.get();
  if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
    DropConnection("the connection was left inside a pipeline");
    return;
  }
  if (copying) PQputCopyEnd(conn, "the batch was abandoned");
  while (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
    PGresult* r = NextResult(conn, "settling the connection");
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
  if (connection.Connected() && PQtransactionStatus(conn) != PQTRANS_IDLE) {
    if (PQsendQuery(conn, "ROLLBACK") == 1) LastResult(conn, "rolling back");
  }
}

// Replays the spooled batches of `t` in order; true when none is left.
// Each replayed batch leaves the spool only after the server committed it.
bool PostgresDatabase::ReplayTableLocked(PgTable& t) {
  if (!spool || !spool->IsOpen()) return true;
  SpooledBatch entry;
  int64_t replayed = 0;
  try {
    while (spool->Oldest(t.def->name, entry)) {
      if (!connection.Connected() && !ConnectLocked(false)) return false;
      try {
        Send(t, entry.columns, entry.payload, entry.batchId, true, nullptr, entry.hasMark ? &entry.mark : nullptr);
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
      marks.Confirm(entry.batchId);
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

int32_t PostgresWriter::Write(Batch& batch) { return database->Write(table, batch); }

}  // namespace

std::unique_ptr<Database> MakePostgresDatabase(std::string url, const StoreOptions& options) {
  return std::make_unique<PostgresDatabase>(std::move(url), options);
}

}  // namespace lp::store
