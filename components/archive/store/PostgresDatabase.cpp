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
#include "store/PostgresStore.h"
#include "store/Spool.h"

namespace lp::store {

PostgresDatabase::PostgresDatabase(std::string url, const StoreOptions& options_)
    : options(options_), connection(std::move(url), options, [this](PGconn* conn) {
        marks.SetUp(conn);
        SetUpPgInputMarks(conn);
        SetUpPgRuleStates(conn);
      }) {
  if (!options.spoolPath.empty()) spool.emplace(options.spoolPath, options);
}

bool PostgresDatabase::ReplayIdle() {
  std::lock_guard lock(mutex);
  if (closed) return true;
  if (!connection.Connected() && !ConnectLocked(false)) return false;
  for (auto& [name, t] : tables) {
    if (!ReplayTableLocked(t)) return false;
  }
  return true;
}

bool PostgresDatabase::Open(std::string& error) {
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

std::unique_ptr<TableWriter> PostgresDatabase::OpenTable(const TableDef& def) {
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

void PostgresDatabase::Close() {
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

bool PostgresDatabase::ConnectLocked(bool force) {
  bool fresh = false;
  const bool connected = connection.Connect(force, SpoolNote(), fresh);
  if (fresh) {
    for (auto& [name, t] : tables) t.ensured = false;
  }
  UpdateUsable();
  return connected;
}

void PostgresDatabase::DropConnection(const std::string& why) {
  connection.Drop(why, SpoolNote());
  for (auto& [name, t] : tables) t.ensured = false;
  UpdateUsable();
}

std::string PostgresDatabase::SpoolNote() const {
  if (spool && spool->IsOpen()) return "; batches wait in the spool " + spool->Path();
  return "; there is no spool, batches fail until it answers";
}

std::string PostgresDatabase::KeptNote() const {
  if (spool && spool->IsOpen()) {
    return "; the batch is kept in the spool " + spool->Path() + " with this error";
  }
  return "";
}

int32_t PostgresDatabase::SpoolOrRaise(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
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

void PostgresDatabase::KeepRefused(PgTable& t, const std::string& batchId, int32_t kept, const InputMark* mark,
                                   const std::string& error) {
  if (!spool || !spool->IsOpen()) return;
  try {
    spool->Append(batchId, t.def->name, t.batchColumns, kept, payload, mark, &error);
  } catch (const std::exception& e) {
    options.log(kLogError, std::string("keeping a refused batch in the spool: ") + e.what());
  }
}

int32_t PostgresDatabase::Write(const std::string& table, Batch& batch) {
  std::lock_guard lock(mutex);
  if (closed) throw std::runtime_error("the connection to PostgreSQL is closed");
  PgTable& t = tables.at(table);
  const int32_t rowCount = batch.RowCount();
  int32_t kept = 0;
  for (int32_t r = 0; r < rowCount; ++r) kept += batch.IsKept(r) ? 1 : 0;
  if (kept == 0) {
    // Nothing to keep, but the input has been read this far.
    if (batch.Mark() != nullptr) StoreMarkAlone(*batch.Mark(), batch.RuleStates());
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
    Send(t, t.batchColumns, payload, batchId, false, &encoder, batch.Mark(), batch.RuleStates());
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

// Replays the spooled batches of `t` in order; true when none is left.
// Each replayed batch leaves the spool only after the server committed it.
bool PostgresDatabase::ReplayTableLocked(PgTable& t) {
  if (!spool || !spool->IsOpen()) return true;
  int64_t replayed = 0;
  bool done = false;
  try {
    done = spool->ReplayTable(
        t.def->name,
        [&](const SpooledBatch& entry, std::string& why) {
          if (!connection.Connected() && !ConnectLocked(false)) return Spool::Replay::Stopped;
          try {
            Send(t, entry.columns, entry.payload, entry.batchId, true, nullptr, entry.hasMark ? &entry.mark : nullptr);
            return Spool::Replay::Stored;
          } catch (const PgError& e) {
            if (e.transient) {
              DropConnection(e.what());
              return Spool::Replay::Stopped;
            }
            options.log(kLogError, "the server refused a spooled batch of " + t.def->name +
                                       ", kept in the spool with its error: " + e.what());
            why = e.what();
          } catch (const std::invalid_argument& e) {
            options.log(kLogError, "a spooled batch of " + t.def->name +
                                       " does not fit the table, kept in the spool with its error: " + e.what());
            why = e.what();
          }
          return Spool::Replay::Refused;
        },
        replayed, [&](const SpooledBatch& entry) { marks.Confirm(entry.batchId); });
  } catch (const sqlite::Error& e) {
    options.log(kLogError, std::string("replaying the spool: ") + e.what());
    return false;
  }
  if (done && replayed > 0) {
    options.log(kLogInformation, "replayed " + std::to_string(replayed) + " spooled batches into " +
                                     t.def->name);
  }
  return done;
}

int32_t PostgresWriter::Write(Batch& batch) { return database->Write(table, batch); }

std::unique_ptr<Database> MakePostgresDatabase(std::string url, const StoreOptions& options) {
  return std::make_unique<PostgresDatabase>(std::move(url), options);
}

}  // namespace lp::store
