#include "store/SqliteDatabase.h"
#include "store/SqliteInputMarks.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "store/Sqlite.h"
#include "store/SqliteRows.h"
#include "store/SqliteSchema.h"

namespace lp::store {
namespace {

// WAL pages after which a checkpoint copies them into the database file
// (64 MiB of 8 KiB pages, as the connection's wal_autocheckpoint says).
constexpr int kCheckpointPages = 8192;

class SqliteDatabase;

class SqliteWriter final : public TableWriter {
 public:
  SqliteWriter(SqliteDatabase* database, std::string table) : database(database), table(std::move(table)) {}
  int32_t Write(Batch& batch) override;
  bool Queue(Batch& batch, Settled settled) override;
  const std::string& Table() const { return table; }

 private:
  SqliteDatabase* database;
  std::string table;
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(std::string path_, const StoreOptions& options_)
      : path(std::move(path_)), options(options_) {}
  ~SqliteDatabase() override { Close(); }

  bool Open(std::string& error) override {
    std::lock_guard lock(mutex);
    if (db) return true;  // connected already: the prepared statements stay valid
    try {
      std::filesystem::path file(path);
      if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
      OpenConnection();
      if (db.ReadOnly()) {
        options.log(kLogError, "the archive database " + path + " is read-only: stores fail until it can be written");
      }
      open = true;
      return true;
    } catch (const std::exception& e) {
      error = std::string("the archive database ") + path + " cannot be opened: " + e.what();
      db.Close();
      return false;
    }
  }

  bool IsUsable() override { return open.load(); }

  std::unique_ptr<TableWriter> OpenTable(const TableDef& def) override {
    std::lock_guard lock(mutex);
    if (!db) return nullptr;
    SqliteTable& t = tables[def.name];
    t.def = &def;
    if (!t.ready) {
      try {
        EnsureTable(db, t, nullptr, options.log);
      } catch (const std::exception& e) {
        options.log(kLogWarning, std::string("table ") + def.name + " is not ready yet: " + e.what());
      }
    }
    return std::make_unique<SqliteWriter>(this, def.name);
  }

  void Close() override {
    StopWriter();  // the queued stores are done first
    std::lock_guard lock(mutex);
    open = false;
    tables.clear();
    checkpointer.Stop();
    db.Close();
  }

  // Stores from several threads at once go into one transaction: each
  // thread converts its batch's values first, then the first to find no
  // store running stores every batch waiting (its own among them) in one
  // transaction, and each thread returns once the transaction that holds its
  // batch has committed. When that transaction fails, each of its batches is
  // stored again alone, so that each gets the outcome it would have had alone.
  int32_t Write(const std::string& table, Batch& batch) {
    Waiting me{&table, &batch, TakeRows(), false, 0, nullptr};
    struct GiveBack {
      SqliteDatabase& d;
      std::unique_ptr<SqliteRows>& rows;
      ~GiveBack() { d.GiveRows(std::move(rows)); }
    } giveBack{*this, me.rows};
    me.rows->Encode(batch, table);
    std::unique_lock lock(queueMutex);
    queue.push_back(&me);
    while (!me.done) {
      if (storing) {
        queueChanged.wait(lock);
        continue;
      }
      storing = true;
      std::vector<Waiting*> group;
      group.swap(queue);
      lock.unlock();
      StoreGroup(group);
      lock.lock();
      for (Waiting* w : group) w->done = true;  // each may return from here on
      storing = false;
      queueChanged.notify_all();
    }
    if (me.error) std::rethrow_exception(me.error);
    return me.stored;
  }

  // Converts the batch's rows on the calling thread and hands them to the
  // writer thread, which stores every queued batch in one transaction (as
  // Write joins several threads' batches) and then tells each its outcome.
  void Queue(const std::string& table, Batch& batch, TableWriter::Settled settled) {
    Queued job{table, std::make_unique<BatchShape>(batch), TakeRows(), std::move(settled)};
    struct GiveBack {
      SqliteDatabase& d;
      std::unique_ptr<SqliteRows>& rows;
      ~GiveBack() { if (rows) d.GiveRows(std::move(rows)); }
    } giveBack{*this, job.rows};
    job.rows->Encode(batch, table);
    {
      std::lock_guard lock(queueMutex);
      if (!writerThread.joinable()) writerThread = std::thread(&SqliteDatabase::StoreQueued, this);
      queued.push_back(std::move(job));
    }
    queuedChanged.notify_one();
  }

  void WriteParts(const std::vector<TablePart>& parts, size_t& stored) override {
    stored = 0;
    std::vector<SqliteRows> rows(parts.size());
    std::vector<Part> own;
    own.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const TablePart& p = parts[i];
      rows[i].Encode(*p.batch, static_cast<SqliteWriter*>(p.writer)->Table());
      own.push_back({&static_cast<SqliteWriter*>(p.writer)->Table(), p.batch, &rows[i]});
    }
    std::lock_guard lock(mutex);
    StoreParts(own.data(), own.size());
    stored = parts.size();
  }

 private:
  struct Part {
    const std::string* table;
    Batch* batch;
    const SqliteRows* rows;
    int32_t stored = 0;  // set by StoreParts
  };
  // A Write waiting for the transaction that stores its batch. Guarded by queueMutex.
  struct Waiting {
    const std::string* table;
    Batch* batch;
    std::unique_ptr<SqliteRows> rows;
    bool done = false;
    int32_t stored = 0;
    std::exception_ptr error;
  };

  // A batch handed to the writer thread, with its converted rows.
  struct Queued {
    std::string table;
    std::unique_ptr<BatchShape> batch;
    std::unique_ptr<SqliteRows> rows;
    TableWriter::Settled settled;
  };

  // The writer thread: stores what is queued, every batch waiting in one
  // transaction, until StopWriter and nothing is left.
  void StoreQueued() {
    std::unique_lock lock(queueMutex);
    while (true) {
      queuedChanged.wait(lock, [this] { return stopWriter || !queued.empty(); });
      if (queued.empty()) return;
      std::vector<Queued> jobs;
      jobs.swap(queued);
      lock.unlock();
      std::vector<Waiting> waiting;
      waiting.reserve(jobs.size());
      std::vector<Waiting*> group;
      for (Queued& j : jobs) waiting.push_back(Waiting{&j.table, j.batch.get(), std::move(j.rows), false, 0, nullptr});
      for (Waiting& w : waiting) group.push_back(&w);
      StoreGroup(group);
      for (size_t i = 0; i < jobs.size(); ++i) {
        try {
          jobs[i].settled(waiting[i].stored, 0, waiting[i].error);
        } catch (...) {
          // The caller's to count; nothing of the store is undone.
        }
        GiveRows(std::move(waiting[i].rows));
      }
      lock.lock();
    }
  }

  // Ends the writer thread once the batches queued are stored.
  void StopWriter() {
    std::thread ending;
    {
      std::lock_guard lock(queueMutex);
      stopWriter = true;
      ending = std::move(writerThread);
    }
    queuedChanged.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard lock(queueMutex);
    stopWriter = false;
  }

  // Stores the batches of `group` (in one transaction when it can) and sets
  // each one's outcome.
  void StoreGroup(const std::vector<Waiting*>& group) noexcept {
    try {
      std::vector<Part> parts;
      parts.reserve(group.size());
      for (Waiting* w : group) parts.push_back({w->table, w->batch, w->rows.get()});
      std::lock_guard lock(mutex);
      bool together = false;
      try {
        StoreParts(parts.data(), parts.size());
        together = true;
      } catch (...) {
        if (group.size() == 1) group[0]->error = std::current_exception();
      }
      for (size_t i = 0; i < group.size(); ++i) {
        if (!together && group.size() > 1) {
          try {
            StoreParts(&parts[i], 1);
          } catch (...) {
            group[i]->error = std::current_exception();
          }
        }
        group[i]->stored = parts[i].stored;
      }
    } catch (...) {
      for (Waiting* w : group) {
        if (!w->error) w->error = std::current_exception();
      }
    }
  }

  std::unique_ptr<SqliteRows> TakeRows() {
    std::lock_guard lock(queueMutex);
    if (spareRows.empty()) return std::make_unique<SqliteRows>();
    std::unique_ptr<SqliteRows> rows = std::move(spareRows.back());
    spareRows.pop_back();
    return rows;
  }
  void GiveRows(std::unique_ptr<SqliteRows> rows) noexcept {
    try {
      rows->Trim();
      std::lock_guard lock(queueMutex);
      spareRows.push_back(std::move(rows));
    } catch (...) {
      // Not kept: the next store makes another.
    }
  }

  // Stores the kept rows of every part in one transaction (none when no part
  // keeps a row), and sets the rows each part stored. Holds `mutex`.
  void StoreParts(Part* parts, size_t count) {
    for (size_t i = 0; i < count; ++i) parts[i].stored = 0;
    if (!db) throw std::runtime_error("the archive database " + path + " is closed");
    if (db.ReadOnly()) ReopenReadOnly();
    std::optional<sqlite::Transaction> tx;
    std::vector<SqliteTable*> touched;
    try {
      for (size_t i = 0; i < count; ++i) {
        const std::string& table = *parts[i].table;
        Batch& batch = *parts[i].batch;
        const SqliteRows& rows = *parts[i].rows;
        SqliteTable& t = tables.at(table);
        const InputMark* mark = batch.Mark();
        if (const std::string* id = batch.BatchId()) {
          if (!tx) tx.emplace(db.get(), "storing a replayed batch");
          if (SqliteBatchStoredElseRecord(db.get(), *id, table, "storing a replayed batch")) continue;
          t.replayIds = true;
        } else if (t.replayIds && rows.RowCount() > 0) {
          if (!tx) tx.emplace(db.get(), "storing rows into " + table);
          ForgetSqliteBatchIds(db.get(), table, "storing rows into " + table);
          t.replayIds = false;
        }
        if (rows.RowCount() == 0) {
          // Nothing to keep, but the input has been read this far.
          if (mark == nullptr) continue;
          if (!tx) tx.emplace(db.get(), "storing the input position");
          StoreInputMark(db.get(), *mark, "storing the input position");
          if (batch.RuleStates() != nullptr) StoreSqliteRuleStates(db.get(), *batch.RuleStates(), "storing the rule state");
          continue;
        }
        const std::string doing = "storing rows into " + table;
        if (!tx) tx.emplace(db.get(), doing);
        touched.push_back(&t);
        InsertRows(db, t, batch, rows, table, *tx, doing, options.log);
        if (mark != nullptr) StoreInputMark(db.get(), *mark, doing);
        if (batch.RuleStates() != nullptr) StoreSqliteRuleStates(db.get(), *batch.RuleStates(), doing);
        parts[i].stored = static_cast<int32_t>(rows.RowCount());
      }
      if (tx) tx->Commit();
    } catch (...) {
      // What the failed transaction did to the schema is gone with it: read
      // the tables again before the next store.
      for (SqliteTable* t : touched) Forget(*t);
      throw;
    }
  }

  // Opens `db`. Its WAL is checkpointed by `checkpointer` instead of by the
  // commit that fills it.
  void OpenConnection() {
    db.Open(path, options.busyTimeout, false);
    // The library may be built to zero the old bytes of every cell a B-tree
    // balance moves (secure_delete), 2 % of a row's store. This connection
    // deletes no row of the archive (it adds rows and replaces its own input
    // marks, rule states and batch ids), so what it leaves in free space are
    // copies of what the file holds or held in those.
    if (!db.ReadOnly()) db.Exec("PRAGMA secure_delete=0", "setting up the database");
    sqlite3_wal_hook(db.get(), &SqliteDatabase::Committed, this);
  }

  // After each commit, with the pages the WAL holds. Once they pass
  // kCheckpointPages the checkpointer copies them beside; the first commit
  // after it is done copies the few pages committed meanwhile itself, so
  // that the next commit starts the WAL from its beginning again.
  static int Committed(void* self, sqlite3* handle, const char* name, int pages) {
    // Called from inside SQLite: nothing here may raise.
    auto& d = *static_cast<SqliteDatabase*>(self);
    if (pages < kCheckpointPages) {
      d.checkpointAskedAt = -1;
      return SQLITE_OK;
    }
    const long finished = d.checkpointer.Finished();
    if (d.checkpointAskedAt < 0 && d.checkpointer.Request()) {
      d.checkpointAskedAt = finished;
    } else if (d.checkpointAskedAt < 0 || finished > d.checkpointAskedAt || pages >= kCheckpointPages * 4) {
      // Done beside (or no thread, or not keeping up, or held back by a
      // reader): what is left is checkpointed here, as SQLite itself would.
      sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      d.checkpointAskedAt = -1;
    }
    return SQLITE_OK;
  }

  // A connection opened on a file that could not be written stays read-only:
  // open the file again in case that changed, else report it.
  void ReopenReadOnly() {
    for (auto& [name, t] : tables) Forget(t);
    OpenConnection();
    if (db.ReadOnly()) {
      throw sqlite::Error(SQLITE_READONLY, "the archive database " + path +
                                               " is read-only (attempt to write a readonly database)");
    }
  }

  const std::string path;
  const StoreOptions options;
  sqlite::Checkpointer checkpointer{path, [log = options.log](const std::string& message) {
                                      log(kLogWarning, message);
                                    }};
  std::mutex mutex;  // guards db and tables, so stores run one at a time
  sqlite::Connection db;
  std::map<std::string, SqliteTable> tables;
  std::atomic<bool> open{false};
  // Checkpoints the checkpointer had finished when it was asked for the one
  // it is doing; -1 while the WAL is short.
  long checkpointAskedAt = -1;
  // Taken before `mutex`, never while holding it: the Writes waiting for a
  // transaction, whether one is being stored, and the converted values kept
  // for the next batches (so a batch allocates nothing once they are large enough).
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::vector<Waiting*> queue;
  bool storing = false;
  std::vector<std::unique_ptr<SqliteRows>> spareRows;
  // The batches queued for the writer thread, which runs from the first
  // Queue until Close.
  std::vector<Queued> queued;
  std::condition_variable queuedChanged;
  std::thread writerThread;
  bool stopWriter = false;
};

int32_t SqliteWriter::Write(Batch& batch) { return database->Write(table, batch); }

bool SqliteWriter::Queue(Batch& batch, Settled settled) {
  database->Queue(table, batch, std::move(settled));
  return true;
}

}  // namespace

const char* SqlType(int32_t type) { return type == FieldTypeInteger ? "INTEGER" : "TEXT"; }

std::unique_ptr<Database> MakeSqliteDatabase(std::string path, const StoreOptions& options) {
  return std::make_unique<SqliteDatabase>(std::move(path), options);
}

}  // namespace lp::store
