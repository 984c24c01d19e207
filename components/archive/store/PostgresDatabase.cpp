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

PostgresDatabase::PostgresDatabase(std::string url_, const StoreOptions& options_)
    : options(options_), url(std::move(url_)) {
  // Without a spool path the optional stays empty, which is why each use of the spool tests it
  // before asking whether it is open.
  if (!options.spoolPath.empty()) spool.emplace(options.spoolPath, options);
}

bool PostgresDatabase::ReplayIdle() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex);
    // A closed database reports that nothing is left, so the idle replay has no reason to try
    // again.
    if (closed) return true;
    for (const auto& [name, def] : tableDefs) names.push_back(name);
  }
  // The lease gives the session back on every way out, exceptions included; a session left busy
  // would make Close wait forever.
  Lease s(*this, Take());
  if (!s->connection.Connected() && !ConnectLocked(*s, false)) return false;
  for (const std::string& name : names) {
    if (!ReplayTable(*s, TableOf(*s, name))) return false;
  }
  return true;
}

bool PostgresDatabase::Open(std::string& error) {
  {
    std::lock_guard lanesLock(lanesMutex);
    lanesStopped = false;
  }
  {
    std::lock_guard lock(mutex);
    closed = false;
    if (spool && !spool->IsOpen()) {
      try {
        spool->Open();
      } catch (const std::exception& e) {
        // A spool that fails to open is only logged, because the archive can still work as long as
        // the server answers.
        options.log(kLogError, std::string("the spool cannot be opened, batches cannot wait while "
                                           "the server is away: ") + e.what());
      }
    }
  }
  Lease s(*this, Take());
  const bool connected = ConnectLocked(*s, true);
  // ConnectLocked has just refreshed usable through UpdateUsable, so false here means neither a
  // connection nor an open spool. With the spool alone, opening succeeds and batches wait in it.
  if (!usable) {
    error = "PostgreSQL at " + RedactUrl(url) + " cannot be reached and there is no usable spool: " +
            s->connection.LastError();
    return false;
  }
  if (connected) {
    std::vector<std::string> names;
    {
      // The names are copied under the lock and replayed after it is released, since TableOf and
      // ReplayTable lock the same mutex further down.
      std::lock_guard lock(mutex);
      for (const auto& [name, def] : tableDefs) names.push_back(name);
    }
    for (const std::string& name : names) ReplayTable(*s, TableOf(*s, name));
  }
  if (spool && spool->IsOpen()) idle.Arm();  // batches of an earlier run may wait
  return true;
}

std::unique_ptr<TableWriter> PostgresDatabase::OpenTable(const TableDef& def) {
  {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    // Only the address is kept, so the definition must outlive this database; the function-local
    // statics in Schema.cpp do.
    tableDefs[def.name] = &def;
  }
  Lease s(*this, Take());
  PgTable& t = TableOf(*s, def.name);
  if (s->connection.Connected()) {
    try {
      PgDeadline limit(s->connection.ClientTimeout());
      EnsureTable(s->connection.get(), t);
      ReplayTable(*s, t);
    } catch (const PgError& e) {
      options.log(kLogWarning, "table " + def.name + " is not ready yet: " + e.what());
      // A transient error means the connection can no longer be relied on and is dropped; after
      // any other error it stays. Either way the caller gets its writer, and later batches meet
      // the table's state when they are stored.
      if (e.transient) DropConnection(*s, e.what());
    }
  }
  return std::make_unique<PostgresWriter>(this, def.name);
}

// Waits for the stores in flight (each holds a session), then replays what
// the spool holds on one connection and closes them all.
void PostgresDatabase::Close() {
  StopLanes();  // their batches are stored (or spooled) first
  idle.Stop();  // before the lock, which its replay takes
  std::vector<std::string> names;
  {
    std::unique_lock lock(mutex);
    // The destructor calls Close again after an explicit one, and that second call ends here.
    if (closed) return;
    // From here on Take raises, so no new store can begin while the running ones finish. The lanes
    // had to be stopped earlier for the same reason: a store needs a session from Take.
    closed = true;
    freed.notify_all();  // stores waiting for a session raise
    freed.wait(lock, [&] {
      return std::none_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->busy; });
    });
    // A pool that no store ever used still needs one session, because the replay below works on
    // the front one.
    if (sessions.empty()) sessions.push_back(std::make_unique<PgSession>(url, options, reach));
    // Marking every session busy keeps the pool for this thread after the lock is released. It
    // must be released, since ConnectLocked and TableOf take the mutex themselves.
    for (const auto& s : sessions) s->busy = true;
    for (const auto& [name, def] : tableDefs) names.push_back(name);
  }
  PgSession& first = *sessions.front();
  if (spool && spool->IsOpen()) {
    try {
      bool pending = false;
      for (const std::string& name : names) pending = pending || spool->HasPending(name);
      // The server is contacted only when some table has batches waiting, so closing with an empty
      // spool does not hang on a server that is away.
      if (pending && ConnectLocked(first, true)) {
        for (const std::string& name : names) {
          // Once one table cannot be finished the rest are left too; their batches stay in the
          // spool and are counted in the warning below.
          if (!ReplayTable(first, TableOf(first, name))) break;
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
  std::lock_guard lock(mutex);
  for (const auto& s : sessions) {
    // Each connection forgets the ids it confirmed itself, which needs the connection still open,
    // so this comes before its Close. A failure is only logged and the closing goes on.
    if (s->connection.Connected() && s->marks.HasConfirmed()) {
      try {
        PgDeadline limit(s->connection.ClientTimeout());
        s->marks.ForgetConfirmed(s->connection.get());
      } catch (const std::exception& e) {
        options.log(kLogWarning, e.what());
      }
    }
    s->connection.Close();
    s->up = false;
    // The sessions stay in the pool, free and unconnected, so that Open can use them again.
    s->busy = false;
  }
  if (spool) spool->Close();
  usable = false;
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

// Puts the batch in s.payload into the spool and returns `kept`, so to the caller a spooled batch
// counts as stored. The payload must be complete by now: callers run the encoder to its end first.
// With no open spool, or one that fails to take the batch, it raises instead, as the rows would
// otherwise be lost silently. Arming the idle replay gets the batch sent later even if no further
// store comes.
int32_t PostgresDatabase::SpoolOrRaise(PgSession& s, PgTable& t, const std::string& batchId, int32_t kept,
                                       const InputMark* mark, const std::string& why) {
  UpdateUsable();
  if (!spool || !spool->IsOpen()) {
    throw std::runtime_error("PostgreSQL cannot be reached and there is no spool: the batch of " +
                             t.def->name + " is not stored" + (why.empty() ? "" : ": " + why));
  }
  try {
    spool->Append(batchId, t.def->name, t.batchColumns, kept, s.payload, mark);
    idle.Arm();
  } catch (const std::exception& e) {
    throw std::runtime_error("PostgreSQL cannot be reached and the spool cannot take the batch of " +
                             t.def->name + ": " + e.what());
  }
  return kept;
}

// Unlike SpoolOrRaise, this hands the error text to the spool along with the batch, and does not
// arm the idle replay. A failure to keep it is only logged, because the caller goes on to raise
// the server's own error, which matters more.
void PostgresDatabase::KeepRefused(PgSession& s, PgTable& t, const std::string& batchId, int32_t kept,
                                   const InputMark* mark, const std::string& error) {
  if (!spool || !spool->IsOpen()) return;
  try {
    spool->Append(batchId, t.def->name, t.batchColumns, kept, s.payload, mark, &error);
  } catch (const std::exception& e) {
    options.log(kLogError, std::string("keeping a refused batch in the spool: ") + e.what());
  }
}

int32_t PostgresDatabase::Write(const std::string& table, Batch& batch) {
  const int32_t rowCount = batch.RowCount();
  int32_t kept = 0;
  // Only kept rows count: a batch of 5 rows with 2 of them not kept gives 3, the number Write
  // returns when the store succeeds.
  for (int32_t r = 0; r < rowCount; ++r) kept += batch.IsKept(r) ? 1 : 0;
  Lease s(*this, Take());
  PgTable& t = TableOf(*s, table);
  if (kept == 0) {
    // Nothing to keep, but the input has been read this far.
    if (batch.Mark() != nullptr) StoreMarkAlone(*s, *batch.Mark(), batch.RuleStates());
    return 0;
  }
  return Store(*s, t, batch, kept);
}

int32_t PostgresDatabase::Store(PgSession& s, PgTable& t, Batch& batch, int32_t kept) {
  // Each session remembers the columns of its last batch for the table, and they are worked out
  // again only when the layout changes. The layout is set last, so if BatchColumns raises, the old
  // pair stays together.
  if (!SameColumns(batch, t.layout)) {
    t.batchColumns = BatchColumns(batch, t.def->name);
    t.layout = ColumnLayout(batch);
  }
  // The rows are encoded while the server takes them; all at once only
  // when they go to the spool.
  RowEncoder encoder(s.payload, batch, t.batchColumns);
  return StoreEncoded(s, t, kept, &encoder, batch.Mark(), batch.RuleStates());
}

int32_t PostgresDatabase::StoreEncoded(PgSession& s, PgTable& t, int32_t kept, RowEncoder* encoder,
                                       const InputMark* mark,
                                       const std::vector<lp::archive::RuleStateRow>* states) {
  // Completes s.payload from a partly used encoder; with no encoder the payload is already whole.
  // It has to run before each hand-over to the spool, or only the rows encoded so far would be
  // kept.
  const auto all = [encoder] {
    if (encoder != nullptr) encoder->All();
  };
  // The id is made before the first attempt and goes into the spool with the batch, so a later
  // replay sends the same id and not a new one.
  const std::string batchId = s.marks.NewBatchId();

  // Spooled batches of the table go first, so the table keeps the order.
  bool pending = false;
  if (spool && spool->IsOpen()) {
    try {
      pending = spool->HasPending(t.def->name);
    } catch (const std::exception& e) {
      options.log(kLogError, e.what());
    }
  }
  // If the earlier batches cannot all be replayed, this one joins them in the spool; sending it
  // directly would put it ahead of them.
  if (pending && !ReplayTable(s, t)) {
    all();
    return SpoolOrRaise(s, t, batchId, kept, mark, "");
  }
  if (!s.connection.Connected() && !ConnectLocked(s, false)) {
    all();
    return SpoolOrRaise(s, t, batchId, kept, mark, s.connection.LastError());
  }
  try {
    // checkId is false because the id was made just now; the replay passes true, since its batch
    // may have been sent before.
    Send(s, t, t.batchColumns, s.payload, batchId, false, encoder, mark, states);
    s.marks.Confirm(batchId);
    return kept;
  } catch (const EncodeError&) {
    throw;  // rows that cannot be encoded can be kept nowhere
  } catch (const PgError& e) {
    // Transient errors drop the connection and lead to the spool, and the call still returns
    // normally. Any other server error would come back on each try, so the batch is kept with its
    // error and the caller gets an exception.
    if (e.transient) DropConnection(s, e.what());
    all();
    if (e.transient) return SpoolOrRaise(s, t, batchId, kept, mark, e.what());
    KeepRefused(s, t, batchId, kept, mark, e.what());
    throw std::runtime_error(std::string(e.what()) + KeptNote());
  } catch (const std::invalid_argument& e) {
    all();
    KeepRefused(s, t, batchId, kept, mark, e.what());
    throw std::invalid_argument(std::string(e.what()) + KeptNote());
  }
}

bool PostgresDatabase::ReplayTable(PgSession& s, PgTable& t) {
  // A second store that finds batches waiting blocks here until the running replay ends, then
  // looks for itself. The pool's mutex is taken inside this lock, so this one must never be taken
  // while holding that.
  std::lock_guard lock(replayMutex);
  return ReplayTableLocked(s, t);
}

// Replays the spooled batches of `t` in order; true when none is left.
// Each replayed batch leaves the spool only after the server committed it.
bool PostgresDatabase::ReplayTableLocked(PgSession& s, PgTable& t) {
  if (!spool || !spool->IsOpen()) return true;
  int64_t replayed = 0;
  bool done = false;
  try {
    // The callback's answer tells the spool how a batch fared: Stopped when the server is away,
    // Stored when Send returned, and Refused when this batch itself was turned down, with the
    // reason passed back in `why`.
    done = spool->ReplayTable(
        t.def->name,
        [&](const SpooledBatch& entry, std::string& why) {
          if (!s.connection.Connected() && !ConnectLocked(s, false)) return Spool::Replay::Stopped;
          try {
            Send(s, t, entry.columns, entry.payload, entry.batchId, true, nullptr, entry.hasMark ? &entry.mark : nullptr);
            return Spool::Replay::Stored;
          } catch (const PgError& e) {
            if (e.transient) {
              DropConnection(s, e.what());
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
        replayed, [&](const SpooledBatch& entry) { s.marks.Confirm(entry.batchId); });
  } catch (const sqlite::Error& e) {
    options.log(kLogError, std::string("replaying the spool: ") + e.what());
    // A spool that cannot be read counts as not finished, so StoreEncoded will not send a newer
    // batch past it.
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
