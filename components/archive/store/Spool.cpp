/*
 * Keeps batches in one SQLite table that serves as a queue for each target table. Append adds an
 * entry at the end, Oldest reads the first one waiting, and Remove or MarkRefused then takes it
 * out of the queue by its seq. The ERROR column holds the state: NULL means waiting, any text
 * means refused. The methods that use the shared connection hold the mutex throughout, while
 * RowsWaiting opens a read-only connection of its own. Before Open, Oldest and the methods that
 * change entries throw, whereas HasPending and PendingCount report nothing waiting.
 */
#include "store/Spool.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace lp::store {

namespace {
// Counts over all spools this thread appends to and is never reset, so only the difference between
// two readings means something. Being per thread, it needs no lock.
thread_local int64_t rowsSpooled = 0;
}  // namespace

int64_t Spool::RowsSpooledOnThisThread() { return rowsSpooled; }

int64_t Spool::RowsWaiting(const std::string& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return 0;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before `rc` is checked: SQLite usually hands out a handle even when opening
  // fails, and that handle must be closed too.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot read the spool " + path + ": " + sqlite3_errmsg(raw));
  sqlite3_busy_timeout(db.get(), 10000);
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT COALESCE(SUM(ROW_COUNT), 0) FROM SPOOLED_BATCHES WHERE ERROR IS NULL "
                         "AND TABLE_NAME IN (?1, ?2)",
                         -1, &raw_statement, nullptr) != SQLITE_OK) {
    // A file without the table (the monitor's own tables only) holds no batch.
    return 0;
  }
  // Declared after `db` and so finalized before it; sqlite3_close refuses to close a connection
  // that still has a statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement, &sqlite3_finalize);
  const std::string& syslog = SyslogMessagesTable().name;
  const std::string& w3c = W3celfEntriesTable().name;
  sqlite3_bind_text(statement.get(), 1, syslog.data(), static_cast<int>(syslog.size()), SQLITE_STATIC);
  sqlite3_bind_text(statement.get(), 2, w3c.data(), static_cast<int>(w3c.size()), SQLITE_STATIC);
  // A SUM without GROUP BY gives one row even when nothing matches, and COALESCE turns its NULL
  // into 0. Anything but a row is therefore an error.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw std::runtime_error("cannot read the spool " + path + ": " + sqlite3_errmsg(db.get()));
  }
  return sqlite3_column_int64(statement.get(), 0);
}

Spool::Spool(std::string path_, const StoreOptions& options_)
    : path(std::move(path_)), options(options_) {}

void Spool::Open() {
  std::lock_guard lock(mutex);
  std::filesystem::path file(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // The spool may hold the only copy of a batch: every commit reaches the disk.
  db.Open(path, options.busyTimeout, true);
  try {
    // AUTOINCREMENT keeps a SEQ from being given out again after its entry is deleted, so SEQ
    // always follows the order of appending. UNIQUE makes a second append of the same batch id
    // fail. The index lets Oldest find the first entry of a table without sorting.
    db.Exec(
        "CREATE TABLE IF NOT EXISTS SPOOLED_BATCHES ("
        " SEQ INTEGER PRIMARY KEY AUTOINCREMENT,"
        " BATCH_ID TEXT NOT NULL UNIQUE,"
        " TABLE_NAME TEXT NOT NULL,"
        " COLUMNS TEXT NOT NULL,"
        " ROW_COUNT INTEGER NOT NULL,"
        " PAYLOAD BLOB NOT NULL,"
        " SPOOLED_AT TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),"
        " ERROR TEXT);"
        "CREATE INDEX IF NOT EXISTS IX_SPOOLED_BATCHES_TABLE ON SPOOLED_BATCHES (TABLE_NAME, SEQ);",
        "creating the spool " + path);
  } catch (...) {
    // Leaves the spool closed when its table cannot be made, so that IsOpen does not report a
    // spool that cannot take batches.
    db.Close();
    throw;
  }
}

void Spool::Close() {
  std::lock_guard lock(mutex);
  db.Close();
}

bool Spool::IsOpen() const {
  std::lock_guard lock(mutex);
  return static_cast<bool>(db);
}

void Spool::Append(const std::string& batchId, const std::string& table,
                   const std::vector<ColumnDef>& columns, int32_t rowCount,
                   std::string_view payload, const std::string* error) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(),
                      "INSERT INTO SPOOLED_BATCHES (BATCH_ID, TABLE_NAME, COLUMNS, ROW_COUNT, "
                      "PAYLOAD, ERROR) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // Kept in a local because SQLITE_STATIC binds only the pointer: the text must live until Step
  // has run.
  const std::string columnList = FormatColumnList(columns);
  sqlite3_bind_text(s.get(), 1, batchId.data(), static_cast<int>(batchId.size()), SQLITE_STATIC);
  sqlite3_bind_text(s.get(), 2, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  sqlite3_bind_text(s.get(), 3, columnList.data(), static_cast<int>(columnList.size()), SQLITE_STATIC);
  sqlite3_bind_int(s.get(), 4, rowCount);
  sqlite3_bind_blob64(s.get(), 5, payload.data(), payload.size(), SQLITE_STATIC);
  if (error != nullptr) {
    sqlite3_bind_text(s.get(), 6, error->data(), static_cast<int>(error->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s.get(), 6);
  }
  // No transaction is open around the INSERT, so it commits by itself within this step, and with
  // full sync it is on disk afterwards.
  s.Step("writing a batch of " + table + " into the spool " + path);
  // Reached only when the step did not throw, so a failed append is not counted.
  if (error == nullptr) rowsSpooled += rowCount;
}

bool Spool::Oldest(const std::string& table, SpooledBatch& out) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(),
                      "SELECT SEQ, BATCH_ID, COLUMNS, ROW_COUNT, PAYLOAD FROM SPOOLED_BATCHES "
                      "WHERE TABLE_NAME = ?1 AND ERROR IS NULL ORDER BY SEQ LIMIT 1");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  if (!s.Step("reading the spool " + path)) return false;
  out.seq = sqlite3_column_int64(s.get(), 0);
  out.batchId = std::string(sqlite::ColumnText(s.get(), 1));
  out.table = table;
  // This view points into the statement's memory. It is parsed below while the statement is still
  // on the same row.
  std::string_view columns = sqlite::ColumnText(s.get(), 2);
  out.rowCount = sqlite3_column_int(s.get(), 3);
  const void* blob = sqlite3_column_blob(s.get(), 4);
  out.payload.assign(static_cast<const char*>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(s.get(), 4)));
  // Checked last, so `out` is already partly filled when this throws. The entry itself stays
  // unchanged.
  if (!ParseColumnList(columns, out.columns)) {
    throw std::runtime_error("the spool " + path + " holds a batch with a damaged column list: " +
                             std::string(columns));
  }
  return true;
}

bool Spool::HasPending(const std::string& table) {
  std::lock_guard lock(mutex);
  if (!db) return false;
  sqlite::Statement s(db.get(),
                      "SELECT 1 FROM SPOOLED_BATCHES WHERE TABLE_NAME = ?1 AND ERROR IS NULL LIMIT 1");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  return s.Step("reading the spool " + path);
}

int64_t Spool::PendingCount() {
  std::lock_guard lock(mutex);
  if (!db) return 0;
  sqlite::Statement s(db.get(), "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE ERROR IS NULL");
  // COUNT(*) always gives one row, so the result of Step needs no check.
  s.Step("reading the spool " + path);
  return sqlite3_column_int64(s.get(), 0);
}

void Spool::Remove(int64_t seq) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(), "DELETE FROM SPOOLED_BATCHES WHERE SEQ = ?1");
  sqlite3_bind_int64(s.get(), 1, seq);
  s.Step("removing a replayed batch from the spool " + path);
  // Runs with the mutex held, which is not recursive, so the function must not lock it again. The
  // DELETE has run to its end by now and does not block the VACUUM.
  ShrinkWhenEmptyLocked();
}

void Spool::ShrinkWhenEmptyLocked() {
  // An outage can leave a spool of gigabytes: once the last batch is
  // replayed, the file and its journal give the space back. Only then, so
  // that a replay in progress does not rewrite the file for every batch.
  constexpr int64_t kFreePagesKept = 256;
  try {
    const auto number = [&](const char* sql) {
      sqlite::Statement s(db.get(), sql);  // finalized before the VACUUM
      return s.Step("reading the spool " + path) ? sqlite3_column_int64(s.get(), 0) : -1;
    };
    // Refused entries count as well: while one remains, the file is not shrunk.
    if (number("SELECT EXISTS (SELECT 1 FROM SPOOLED_BATCHES)") != 0) return;
    // With pages of 8192 bytes, 256 free pages are 2 MiB. Less than that stays in the file, where
    // later batches reuse it.
    if (number("PRAGMA freelist_count") < kFreePagesKept) return;
    // In WAL mode the VACUUM writes the compacted content into the WAL file. Only the checkpoint
    // after it shrinks the main file, and TRUNCATE then cuts the WAL to zero, so the order
    // matters.
    db.Exec("VACUUM", "shrinking the spool " + path);
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)", "shrinking the spool " + path);
  } catch (const std::exception& e) {
    // Only logged: the replayed entry is already deleted, and an exception here would make Remove
    // look as if it had failed.
    options.log(kLogWarning, std::string("the spool keeps its size: ") + e.what());
  }
}

void Spool::MarkRefused(int64_t seq, const std::string& error) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  // Only ERROR changes; the payload stays in the file. The next call to Oldest passes over the
  // entry, so one refused batch does not hold up those behind it. Even an empty error text counts
  // as refused, as it is not NULL.
  sqlite::Statement s(db.get(), "UPDATE SPOOLED_BATCHES SET ERROR = ?2 WHERE SEQ = ?1");
  sqlite3_bind_int64(s.get(), 1, seq);
  sqlite3_bind_text(s.get(), 2, error.data(), static_cast<int>(error.size()), SQLITE_STATIC);
  s.Step("marking a refused batch in the spool " + path);
}

}  // namespace lp::store
