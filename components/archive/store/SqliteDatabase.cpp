#include "store/SqliteDatabase.h"
#include "store/SqliteInputMarks.h"

#include <algorithm>
#include <optional>
#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logicprocessor/common/Utf.h"
#include "store/Columns.h"
#include "store/Sqlite.h"
#include "store/SqliteSchema.h"

namespace lp::store {
namespace {

// WAL pages after which a checkpoint copies them into the database file
// (64 MiB of 8 KiB pages, as the connection's wal_autocheckpoint says).
constexpr int kCheckpointPages = 8192;
// Converted values gathered for one statement beyond which the rows gathered
// go one by one instead (rows with long texts).
constexpr size_t kMaxGatheredBytes = 1 << 20;

class SqliteDatabase;

class SqliteWriter final : public TableWriter {
 public:
  SqliteWriter(SqliteDatabase* database, std::string table) : database(database), table(std::move(table)) {}
  int32_t Write(Batch& batch) override;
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
    std::lock_guard lock(mutex);
    open = false;
    tables.clear();
    checkpointer.Stop();
    db.Close();
  }

  int32_t Write(const std::string& table, Batch& batch) {
    std::lock_guard lock(mutex);
    const Part part{&table, &batch};
    return StoreParts(&part, 1);
  }

  void WriteParts(const std::vector<TablePart>& parts, size_t& stored) override {
    stored = 0;
    std::vector<Part> own;
    own.reserve(parts.size());
    for (const TablePart& p : parts) own.push_back({&static_cast<SqliteWriter*>(p.writer)->Table(), p.batch});
    std::lock_guard lock(mutex);
    StoreParts(own.data(), own.size());
    stored = parts.size();
  }

 private:
  struct Part {
    const std::string* table;
    Batch* batch;
  };

  // Stores the kept rows of every part in one transaction (none when no part
  // keeps a row); the number of rows stored. Holds `mutex`.
  int32_t StoreParts(const Part* parts, size_t count) {
    if (!db) throw std::runtime_error("the archive database " + path + " is closed");
    if (db.ReadOnly()) ReopenReadOnly();
    std::optional<sqlite::Transaction> tx;
    std::vector<SqliteTable*> touched;
    int32_t stored = 0;
    try {
      for (size_t i = 0; i < count; ++i) {
        const std::string& table = *parts[i].table;
        Batch& batch = *parts[i].batch;
        SqliteTable& t = tables.at(table);
        const int32_t rowCount = batch.RowCount();
        keptRows.clear();
        for (int32_t r = 0; r < rowCount; ++r) {
          if (batch.IsKept(r)) keptRows.push_back(r);
        }
        const InputMark* mark = batch.Mark();
        if (const std::string* id = batch.BatchId()) {
          if (!tx) tx.emplace(db.get(), "storing a replayed batch");
          if (SqliteBatchStoredElseRecord(db.get(), *id, table, "storing a replayed batch")) continue;
          t.replayIds = true;
        } else if (t.replayIds && !keptRows.empty()) {
          if (!tx) tx.emplace(db.get(), "storing rows into " + table);
          ForgetSqliteBatchIds(db.get(), table, "storing rows into " + table);
          t.replayIds = false;
        }
        if (keptRows.empty()) {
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
        StoreInto(t, batch, table, *tx, doing);
        if (mark != nullptr) StoreInputMark(db.get(), *mark, doing);
        if (batch.RuleStates() != nullptr) StoreSqliteRuleStates(db.get(), *batch.RuleStates(), doing);
        stored += static_cast<int32_t>(keptRows.size());
      }
      if (tx) tx->Commit();
    } catch (...) {
      // What the failed transaction did to the schema is gone with it: read
      // the tables again before the next store.
      for (SqliteTable* t : touched) Forget(*t);
      throw;
    }
    return stored;
  }

  // The rows of `keptRows` into `t`, inside `tx`: the table made or widened
  // first when the batch's columns are new.
  void StoreInto(SqliteTable& t, Batch& batch, const std::string& table, sqlite::Transaction& tx,
                 const std::string& doing) {
    const bool same = t.ready && t.insert && SameColumns(batch, t.layout);
    if (!same) {
      const std::vector<ColumnDef> columns = BatchColumns(batch, table);
      if (!t.ready) EnsureTable(db, t, &tx, options.log);
      AddMissingColumns(db, t, columns, options.log);
      PrepareInsert(db, t, columns);
      t.layout = ColumnLayout(batch);
      t.types.clear();
      for (const ColumnDef& c : columns) t.types.push_back(c.type);
    }
    StoreKept(t, batch, doing);
  }

  // A value of a row waiting to be bound: a text in `values` or an integer.
  struct Pending {
    size_t offset;
    int32_t size;  // -1: an integer
    int32_t integer;
  };

  // Stores the rows of `keptRows`. Their texts are converted to UTF-8 into
  // `values` (one buffer kept across batches, so the rows cost no
  // allocation) and bound from there without a copy; full groups of
  // rowsPerInsert rows go in one statement, the rest one by one.
  void StoreKept(SqliteTable& t, Batch& batch, const std::string& doing) {
    const size_t columnCount = t.types.size();
    values.clear();
    pending.clear();
    size_t gathered = 0;
    for (int32_t r : keptRows) {
      for (size_t c = 0; c < columnCount; ++c) {
        const auto column = static_cast<int32_t>(c);
        switch (t.types[c]) {
          case FieldTypeText: {
            const size_t offset = values.size();
            std::u16string_view text = batch.Text(r, column);
            if (text.size() > INT_MAX / 3) {
              throw std::invalid_argument("a text of " + t.def->name + " is too long to store");
            }
            lp::text::AppendUtf8(text, values);
            pending.push_back({offset, static_cast<int32_t>(values.size() - offset), 0});
            break;
          }
          case FieldTypeInteger:
            pending.push_back({0, -1, batch.Integer(r, column)});
            break;
          default: {
            const size_t offset = values.size();
            values.resize(offset + kTimestampTextSize);
            const size_t n = FormatTimestamp(batch.Timestamp(r, column), values.data() + offset);
            values.resize(offset + n);
            pending.push_back({offset, static_cast<int32_t>(n), 0});
          }
        }
      }
      ++gathered;
      if (gathered == t.rowsPerInsert) {
        BindAndStep(t.insertMany, 0, gathered * columnCount, doing);
      } else if (values.size() > kMaxGatheredBytes) {
        // Long texts: these rows go now, one by one, so the buffer stays small.
        for (size_t i = 0; i < gathered; ++i) BindAndStep(t.insert, i * columnCount, columnCount, doing);
      } else {
        continue;
      }
      gathered = 0;
      values.clear();
      pending.clear();
    }
    for (size_t i = 0; i < gathered; ++i) BindAndStep(t.insert, i * columnCount, columnCount, doing);
    sqlite3_clear_bindings(t.insert.get());
    sqlite3_clear_bindings(t.insertMany.get());
    if (values.capacity() > kMaxGatheredBytes * 4) std::string().swap(values);
  }

  // Binds `count` pending values from `first` to the parameters of `s` in
  // order, and runs it once.
  void BindAndStep(sqlite::Statement& s, size_t first, size_t count, const std::string& doing) {
    sqlite3_stmt* stmt = s.get();
    for (size_t i = 0; i < count; ++i) {
      const Pending& v = pending[first + i];
      const int parameter = static_cast<int>(i + 1);
      const int rc = v.size < 0 ? sqlite3_bind_int(stmt, parameter, v.integer)
                                : sqlite3_bind_text(stmt, parameter, values.data() + v.offset, v.size,
                                                    SQLITE_STATIC);
      if (rc != SQLITE_OK) sqlite::Fail(db.get(), rc, doing);
    }
    s.Step(doing);
    sqlite3_reset(stmt);
  }

  // Opens `db`. Its WAL is checkpointed by `checkpointer` instead of by the
  // commit that fills it.
  void OpenConnection() {
    db.Open(path, options.busyTimeout, false);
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
  // Kept across stores, so a batch allocates nothing once they are large enough.
  std::vector<int32_t> keptRows;
  std::string values;
  std::vector<Pending> pending;
};

int32_t SqliteWriter::Write(Batch& batch) { return database->Write(table, batch); }

}  // namespace

const char* SqlType(int32_t type) { return type == FieldTypeInteger ? "INTEGER" : "TEXT"; }

std::unique_ptr<Database> MakeSqliteDatabase(std::string path, const StoreOptions& options) {
  return std::make_unique<SqliteDatabase>(std::move(path), options);
}

}  // namespace lp::store
