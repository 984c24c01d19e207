// The SQLite archive with a spool: while the file cannot take rows, batches
// wait in the spool (the same file and form as PostgreSQL's) and are
// replayed in order, each with its id in the replay's transaction, before
// the table takes a new batch.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "store/Columns.h"
#include "store/IdleReplay.h"
#include "store/CopyEncoder.h"
#include "store/PgBatchMarks.h"
#include "store/Spool.h"
#include "store/SpooledRows.h"
#include "store/Sqlite.h"
#include "store/SqliteDatabase.h"

namespace lp::store {
namespace {

using Clock = std::chrono::steady_clock;

// Failures that come from the file's condition, not from the batch: the
// batch waits in the spool and is tried again.
bool IsCondition(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_FULL: case SQLITE_IOERR: case SQLITE_CANTOPEN:
    case SQLITE_READONLY: case SQLITE_NOTADB: case SQLITE_CORRUPT: case SQLITE_PERM: case SQLITE_NOMEM:
    case SQLITE_PROTOCOL: case SQLITE_NOLFS: case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

std::string ArchiveName(const std::string& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return "sqlite:" + (absolute.empty() ? path : absolute.lexically_normal().string());
}

class SpoolingSqlite;

class SpoolingWriter final : public TableWriter {
 public:
  SpoolingWriter(SpoolingSqlite* database, std::string table) : database(database), table(std::move(table)) {}
  int32_t Write(Batch& batch) override;
  const std::string& Table() const { return table; }

 private:
  SpoolingSqlite* database;
  std::string table;
};

class SpoolingSqlite final : public Database {
 public:
  SpoolingSqlite(std::string path_, const StoreOptions& options_)
      : path(std::move(path_)), options(options_), inner(MakeSqliteDatabase(path, options)),
        spool(options.spoolPath, options, ArchiveName(path)) {}
  ~SpoolingSqlite() override { Close(); }

  // Replays the tables' spooled batches when the file takes rows again;
  // true when none is left (IdleReplay).
  bool ReplayIdle() {
    std::lock_guard lock(mutex);
    std::string why;
    if (closed) return true;
    if (Clock::now() < retryAt || !OpenInner(false, why)) return false;
    bool done = true;
    for (auto& [name, t] : tables) done = t.writer && ReplayLocked(t) && done;
    return done;
  }

  bool Open(std::string& error) override {
    std::lock_guard lock(mutex);
    closed = false;
    if (!spool.IsOpen()) {
      try {
        spool.Open();
      } catch (const std::exception& e) {
        options.log(kLogError, std::string("the spool cannot be opened, batches cannot wait while "
                                           "the archive cannot take them: ") + e.what());
      }
    }
    std::string why;
    const bool opened = OpenInner(true, why);
    if (spool.IsOpen()) idle.Arm();  // batches of an earlier run may wait
    if (opened || spool.IsOpen()) return true;
    error = why;
    return false;
  }

  bool IsUsable() override { return !closed && (inner->IsUsable() || spool.IsOpen()); }

  std::unique_ptr<TableWriter> OpenTable(const TableDef& def) override {
    std::lock_guard lock(mutex);
    if (closed) return nullptr;
    Table& t = tables[def.name];
    t.def = &def;
    if (innerOpen && !t.writer) t.writer = inner->OpenTable(def);
    return std::make_unique<SpoolingWriter>(this, def.name);
  }

  void Close() override {
    idle.Stop();  // before the lock, which its replay takes
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    written.wait(lock, [this] { return writing == 0; });
    if (spool.IsOpen()) {
      try {
        const auto pending = [&] {
          int64_t count = 0;
          for (auto& [name, t] : tables) count += spool.PendingCountOf(name);
          return count;
        };
        std::string why;
        if (pending() > 0 && OpenInner(true, why)) {
          retryAt = Clock::time_point();
          for (auto& [name, t] : tables) {
            if (!t.writer || !ReplayLocked(t)) break;
          }
        }
        const int64_t left = pending();
        if (left > 0) {
          options.log(kLogWarning, std::to_string(left) + " batches wait in the spool " + spool.Path() +
                                       " for the archive " + path);
        }
      } catch (const std::exception& e) {
        options.log(kLogError, std::string("replaying the spool: ") + e.what());
      }
    }
    for (auto& [name, t] : tables) t.writer.reset();
    inner->Close();
    innerOpen = false;
    spool.Close();
  }

  // A batch goes to the file when its table may take one (its spooled
  // batches replayed first), else, or when the file then fails for its
  // condition, to the spool. The file's store runs without this lock, so
  // that the batches of several threads share its transactions; each
  // thread's batches keep their order, since a thread stores one at a time
  // and a table takes no new batch before its spooled ones.
  int32_t Write(const std::string& table, Batch& batch) {
    std::unique_lock lock(mutex);
    if (closed) throw std::runtime_error("the archive database " + path + " is closed");
    Table& t = tables.at(table);
    if (ReadyLocked(t)) {
      TableWriter* writer = t.writer.get();
      ++writing;  // Close waits for it before the writers go
      lock.unlock();
      std::exception_ptr failure;
      std::string condition;
      int32_t stored = 0;
      try {
        stored = writer->Write(batch);
      } catch (const sqlite::Error& e) {
        if (IsCondition(e.code)) {
          condition = e.what();
        } else {
          failure = std::current_exception();
        }
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (--writing == 0) written.notify_all();
      if (failure) std::rethrow_exception(failure);
      if (condition.empty()) {
        Up();
        return stored;
      }
      Down(condition);
    }
    return SpoolLocked(t, batch);
  }

  void WriteParts(const std::vector<TablePart>& parts, size_t& stored) override {
    std::lock_guard lock(mutex);
    stored = 0;
    if (closed) throw std::runtime_error("the archive database " + path + " is closed");
    std::vector<TablePart> own;
    bool ready = true;
    for (const TablePart& p : parts) {
      Table& t = tables.at(static_cast<SpoolingWriter*>(p.writer)->Table());
      ready = ready && ReadyLocked(t);
      own.push_back({t.writer.get(), p.batch});
    }
    if (ready) {
      try {
        inner->WriteParts(own, stored);
        Up();
        return;
      } catch (const sqlite::Error& e) {
        if (!IsCondition(e.code)) throw;
        Down(e.what());
      }
    }
    // The file stores all parts or none: every part waits.
    for (const TablePart& p : parts) {
      SpoolLocked(tables.at(static_cast<SpoolingWriter*>(p.writer)->Table()), *p.batch);
      ++stored;
    }
  }

 private:
  struct Table {
    const TableDef* def = nullptr;
    std::unique_ptr<TableWriter> writer;  // of `inner`, once it is open
    std::vector<ColumnDef> columns;       // of the last batch spooled
    std::vector<std::pair<std::u16string, int32_t>> layout;
  };

  // Opens the file unless open; without `force`, not before `retryAt`.
  bool OpenInner(bool force, std::string& why) {
    if (innerOpen) return true;
    if (!force && Clock::now() < retryAt) return false;
    if (!inner->Open(why)) {
      Down(why);
      return false;
    }
    innerOpen = true;
    for (auto& [name, t] : tables) {
      if (!t.writer) t.writer = inner->OpenTable(*t.def);
    }
    return true;
  }

  // Whether a batch of `t` may go to the file now: open, not failing lately,
  // and the table's spooled batches replayed.
  bool ReadyLocked(Table& t) {
    std::string why;
    if (Clock::now() < retryAt || !OpenInner(false, why) || !t.writer) return false;
    return ReplayLocked(t);
  }

  // The file failed for its condition: batches go to the spool until
  // reconnectInterval has passed.
  void Down(const std::string& why) {
    retryAt = Clock::now() + options.reconnectInterval;
    if (down) return;
    down = true;
    options.log(kLogWarning, "the archive " + path + " cannot take rows: " + why +
                                 (spool.IsOpen() ? "; batches wait in the spool " + spool.Path()
                                                 : "; there is no spool, batches fail"));
  }

  void Up() {
    if (!down) return;
    down = false;
    options.log(kLogInformation, "the archive " + path + " takes rows again");
  }

  int32_t SpoolLocked(Table& t, Batch& batch) {
    int32_t kept = 0;
    for (int32_t r = 0; r < batch.RowCount(); ++r) kept += batch.IsKept(r) ? 1 : 0;
    if (kept == 0) return 0;
    if (!spool.IsOpen()) {
      throw std::runtime_error("the archive " + path + " cannot take rows and there is no spool: the batch of " +
                               t.def->name + " is not stored");
    }
    if (!SameColumns(batch, t.layout)) {
      t.columns = BatchColumns(batch, t.def->name);
      t.layout = ColumnLayout(batch);
    }
    RowEncoder encoder(payload, batch, t.columns);
    encoder.All();
    try {
      spool.Append(ids.NewBatchId(), t.def->name, t.columns, kept, payload, batch.Mark());
    } catch (const std::exception& e) {
      throw std::runtime_error("the archive " + path + " cannot take rows and the spool cannot take the batch of " +
                               t.def->name + ": " + e.what());
    }
    if (payload.capacity() > (size_t{64} << 20)) std::string().swap(payload);
    idle.Arm();
    return kept;
  }

  // Replays the spooled batches of `t` in order; true when none is left.
  bool ReplayLocked(Table& t) {
    int64_t replayed = 0;
    bool done = false;
    try {
      done = spool.ReplayTable(t.def->name, [&](const SpooledBatch& entry, std::string& why) {
        try {
          SpooledRows rows(entry);
          t.writer->Write(rows);
          return Spool::Replay::Stored;
        } catch (const sqlite::Error& e) {
          if (IsCondition(e.code)) {
            Down(e.what());
            return Spool::Replay::Stopped;
          }
          why = e.what();
        } catch (const std::invalid_argument& e) {
          why = e.what();
        }
        options.log(kLogError, "the archive " + path + " refused a spooled batch of " + t.def->name +
                                   ", kept in the spool with its error: " + why);
        return Spool::Replay::Refused;
      }, replayed);
    } catch (const std::exception& e) {
      options.log(kLogError, std::string("replaying the spool: ") + e.what());
      return false;
    }
    if (done && replayed > 0) {
      options.log(kLogInformation, "replayed " + std::to_string(replayed) + " spooled batches into " +
                                       t.def->name + " of " + path);
      Up();
    }
    return done;
  }

  const std::string path;
  const StoreOptions options;
  std::mutex mutex;  // guards everything below
  std::condition_variable written;
  int writing = 0;  // stores on the file in progress, without the lock
  std::unique_ptr<Database> inner;
  Spool spool;
  std::map<std::string, Table> tables;
  std::atomic<bool> closed{false};
  bool innerOpen = false;
  bool down = false;             // said that the file cannot take rows
  Clock::time_point retryAt;     // no store tried on the file before
  PgBatchMarks ids;              // makes the ids of spooled batches
  std::string payload;           // the COPY data of the batch being spooled, reused
  IdleReplay idle{options.idleReplayInterval, [this] { return ReplayIdle(); }};  // last: stopped first
};

int32_t SpoolingWriter::Write(Batch& batch) { return database->Write(table, batch); }

}  // namespace

std::unique_ptr<Database> MakeSpoolingSqliteDatabase(std::string path, const StoreOptions& options) {
  return std::make_unique<SpoolingSqlite>(std::move(path), options);
}

}  // namespace lp::store
