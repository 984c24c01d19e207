/*
 * Queues batches in one SQLite table and hands them back by ascending SEQ, the order of appending.
 * A row whose ERROR is null waits for replay; a text there takes it out of the queue but keeps it
 * in the file. ReplayTable drives the cycle: Oldest reads the head entry, the caller's function
 * tries to store it, and Remove or MarkRefused clears the way for the next one. The instance
 * methods share one connection under a mutex and need Open first. RowsWaiting and NewestMarks
 * instead open the file read-only on a connection of their own and look at the entries of every
 * archive.
 */
#include "store/Spool.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace lp::store {

namespace {
// Shared by all Spool objects the thread appends to; it needs no lock because each thread has its
// own.
thread_local int64_t rowsSpooled = 0;
}  // namespace

int64_t Spool::RowsSpooledOnThisThread() { return rowsSpooled; }

namespace {

using ReadOnlyDb = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using ReadStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The spool file `path` opened for reading; null when there is no such file.
ReadOnlyDb OpenForReading(const std::string& path) {
  // With an error_code, a lookup that fails returns false instead of throwing, so such a path
  // counts as a missing file.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return ReadOnlyDb(nullptr, &sqlite3_close);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before rc is checked, because SQLite usually hands out a handle even when
  // opening fails, and that handle has to be closed. The error text is read from it before the
  // throw unwinds.
  ReadOnlyDb db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot read the spool " + path + ": " + sqlite3_errmsg(raw));
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

// `sql` prepared on `db`; null when it does not prepare (a file without the
// table, or of an older form, holds no batch of that kind).
ReadStatement PrepareRead(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) raw = nullptr;
  return ReadStatement(raw, &sqlite3_finalize);
}

}  // namespace

// Adds up ROW_COUNT over the waiting entries of the two event tables. Waiting batches of 500 and
// 20 rows beside a refused one of 300 give 520. COALESCE turns the null that SUM yields for no
// rows into 0.
int64_t Spool::RowsWaiting(const std::string& path) {
  ReadOnlyDb db = OpenForReading(path);
  if (!db) return 0;
  ReadStatement statement = PrepareRead(db.get(),
                                        "SELECT COALESCE(SUM(ROW_COUNT), 0) FROM SPOOLED_BATCHES WHERE ERROR IS NULL "
                                        "AND TABLE_NAME IN (?1, ?2)");
  if (!statement) return 0;
  // SQLITE_STATIC makes SQLite keep the pointers without copying, so both names have to stay alive
  // until the step below.
  const std::string& syslog = SyslogMessagesTable().name;
  const std::string& w3c = W3celfEntriesTable().name;
  sqlite3_bind_text(statement.get(), 1, syslog.data(), static_cast<int>(syslog.size()), SQLITE_STATIC);
  sqlite3_bind_text(statement.get(), 2, w3c.data(), static_cast<int>(w3c.size()), SQLITE_STATIC);
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so any other
  // result is an error.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw std::runtime_error("cannot read the spool " + path + ": " + sqlite3_errmsg(db.get()));
  }
  return sqlite3_column_int64(statement.get(), 0);
}

std::vector<InputMark> Spool::NewestMarks(const std::string& path, const std::string& input, bool parts) {
  std::vector<InputMark> out;
  ReadOnlyDb db = OpenForReading(path);
  if (!db) return out;
  // With `parts`, the text after the first "]" has to equal `input`: for "[7]app.log" instr gives
  // 3 and substr from 4 gives "app.log". The subquery keeps the highest SEQ per distinct INPUT,
  // hence one mark per part. Without `parts`, at most one mark comes back.
  const char* sql = parts ? "SELECT INPUT, INPUT_OFFSET, INPUT_HEAD FROM SPOOLED_BATCHES s WHERE ERROR IS NULL "
                            "AND substr(INPUT, 1, 1) = '[' AND instr(INPUT, ']') > 0 "
                            "AND substr(INPUT, instr(INPUT, ']') + 1) = ?1 AND SEQ = (SELECT MAX(SEQ) "
                            "FROM SPOOLED_BATCHES WHERE INPUT = s.INPUT AND ERROR IS NULL)"
                          : "SELECT INPUT, INPUT_OFFSET, INPUT_HEAD FROM SPOOLED_BATCHES WHERE ERROR IS NULL "
                            "AND INPUT = ?1 ORDER BY SEQ DESC LIMIT 1";
  ReadStatement statement = PrepareRead(db.get(), sql);
  if (!statement) return out;
  sqlite3_bind_text(statement.get(), 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    out.push_back({std::string(sqlite::ColumnText(statement.get(), 0)), sqlite3_column_int64(statement.get(), 1),
                   std::string(sqlite::ColumnText(statement.get(), 2))});
  }
  return out;
}

Spool::Spool(std::string path_, const StoreOptions& options_, std::string archive_)
    : path(std::move(path_)), archive(std::move(archive_)), options(options_) {}

void Spool::Open() {
  std::lock_guard lock(mutex);
  std::filesystem::path file(path);
  // A bare file name has an empty parent path, which names no folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // The spool may hold the only copy of a batch: every commit reaches the disk.
  db.Open(path, options.busyTimeout, true);
  // A failure in here closes the connection again, so that IsOpen never reports a spool whose
  // table is not ready.
  try {
    // AUTOINCREMENT keeps SEQ rising even after the newest row is deleted, so order survives an
    // emptied spool. UNIQUE makes a second append of the same BATCH_ID raise.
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
    AddMissingColumnsLocked();
  } catch (...) {
    db.Close();
    throw;
  }
}

// Columns a spool made by an earlier version lacks: the archive an entry is
// for (none: PostgreSQL) and the input position it carries.
void Spool::AddMissingColumnsLocked() {
  bool hasArchive = false;
  {
    // The block finalizes this statement before the ALTERs below change the table it reads about.
    sqlite::Statement s(db.get(), "SELECT 1 FROM pragma_table_info('SPOOLED_BATCHES') WHERE name = 'ARCHIVE'");
    hasArchive = s.Step("reading the spool " + path);
  }
  // ARCHIVE stands for all four columns, since they are added in one transaction and so exist
  // together or not at all.
  if (hasArchive) return;
  // A newly created table comes through here too, as CREATE TABLE does not list these columns. If
  // a statement fails, Open closes the connection, which rolls the open transaction back.
  db.Exec("BEGIN IMMEDIATE;"
          "ALTER TABLE SPOOLED_BATCHES ADD COLUMN ARCHIVE TEXT;"
          "ALTER TABLE SPOOLED_BATCHES ADD COLUMN INPUT TEXT;"
          "ALTER TABLE SPOOLED_BATCHES ADD COLUMN INPUT_OFFSET INTEGER;"
          "ALTER TABLE SPOOLED_BATCHES ADD COLUMN INPUT_HEAD TEXT;"
          "COMMIT;",
          "adding columns to the spool " + path);
}

// An empty name becomes NULL, which is why the queries compare with `ARCHIVE IS ?`: `=` is never
// true for NULL, while IS matches NULL with NULL.
void Spool::BindArchive(sqlite3_stmt* s, int parameter) const {
  if (archive.empty()) {
    sqlite3_bind_null(s, parameter);
  } else {
    sqlite3_bind_text(s, parameter, archive.data(), static_cast<int>(archive.size()), SQLITE_STATIC);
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
                   std::string_view payload, const InputMark* mark, const std::string* error) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(),
                      "INSERT INTO SPOOLED_BATCHES (BATCH_ID, TABLE_NAME, COLUMNS, ROW_COUNT, "
                      "PAYLOAD, ERROR, ARCHIVE, INPUT, INPUT_OFFSET, INPUT_HEAD) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  // Has to outlive the step, because it is bound without a copy.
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
  BindArchive(s.get(), 7);
  // Without a mark, parameters 8 to 10 stay unbound and SQLite stores NULL; Oldest recognizes a
  // missing mark by the NULL in INPUT.
  if (mark != nullptr) {
    sqlite3_bind_text(s.get(), 8, mark->input.data(), static_cast<int>(mark->input.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s.get(), 9, mark->offset);
    sqlite3_bind_text(s.get(), 10, mark->head.data(), static_cast<int>(mark->head.size()), SQLITE_STATIC);
  }
  s.Step("writing a batch of " + table + " into the spool " + path);
  // Reached only when the insert succeeded, as Step throws otherwise.
  if (error == nullptr) rowsSpooled += rowCount;
}

bool Spool::Oldest(const std::string& table, SpooledBatch& out) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(),
                      "SELECT SEQ, BATCH_ID, COLUMNS, ROW_COUNT, PAYLOAD, INPUT, INPUT_OFFSET, INPUT_HEAD "
                      "FROM SPOOLED_BATCHES WHERE TABLE_NAME = ?1 AND ARCHIVE IS ?2 AND ERROR IS NULL "
                      "ORDER BY SEQ LIMIT 1");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  BindArchive(s.get(), 2);
  if (!s.Step("reading the spool " + path)) return false;
  out.seq = sqlite3_column_int64(s.get(), 0);
  out.batchId = std::string(sqlite::ColumnText(s.get(), 1));
  out.table = table;
  // A view into SQLite's memory, valid only until the statement moves on or is finalized; it is
  // parsed before this method returns.
  std::string_view columns = sqlite::ColumnText(s.get(), 2);
  out.rowCount = sqlite3_column_int(s.get(), 3);
  const void* blob = sqlite3_column_blob(s.get(), 4);
  out.payload.assign(static_cast<const char*>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(s.get(), 4)));
  // Without a mark, `out.mark` keeps whatever an earlier call left there, as when ReplayTable
  // reuses its entry, so read it only when hasMark is set.
  out.hasMark = sqlite3_column_type(s.get(), 5) != SQLITE_NULL;
  if (out.hasMark) {
    out.mark.input = std::string(sqlite::ColumnText(s.get(), 5));
    out.mark.offset = sqlite3_column_int64(s.get(), 6);
    out.mark.head = std::string(sqlite::ColumnText(s.get(), 7));
  }
  if (!ParseColumnList(columns, out.columns)) {
    throw std::runtime_error("the spool " + path + " holds a batch with a damaged column list: " +
                             std::string(columns));
  }
  return true;
}

// Unlike Oldest, answers false for a closed spool instead of raising.
bool Spool::HasPending(const std::string& table) {
  std::lock_guard lock(mutex);
  if (!db) return false;
  sqlite::Statement s(db.get(),
                      "SELECT 1 FROM SPOOLED_BATCHES WHERE TABLE_NAME = ?1 AND ARCHIVE IS ?2 AND ERROR IS NULL "
                      "LIMIT 1");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  BindArchive(s.get(), 2);
  return s.Step("reading the spool " + path);
}

// Counts batches, not rows, and only those of this spool's archive; a closed spool gives 0.
int64_t Spool::PendingCount() {
  std::lock_guard lock(mutex);
  if (!db) return 0;
  sqlite::Statement s(db.get(), "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE ERROR IS NULL AND ARCHIVE IS ?1");
  BindArchive(s.get(), 1);
  s.Step("reading the spool " + path);
  return sqlite3_column_int64(s.get(), 0);
}

int64_t Spool::PendingCountOf(const std::string& table) {
  std::lock_guard lock(mutex);
  if (!db) return 0;
  sqlite::Statement s(db.get(),
                      "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE TABLE_NAME = ?1 AND ARCHIVE IS ?2 AND ERROR IS NULL");
  sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  BindArchive(s.get(), 2);
  s.Step("reading the spool " + path);
  return sqlite3_column_int64(s.get(), 0);
}

void Spool::Remove(int64_t seq) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(), "DELETE FROM SPOOLED_BATCHES WHERE SEQ = ?1");
  sqlite3_bind_int64(s.get(), 1, seq);
  s.Step("removing a replayed batch from the spool " + path);
  // The DELETE is already committed here, so trouble while shrinking cannot bring the entry back.
  ShrinkWhenEmptyLocked();
}

void Spool::ShrinkWhenEmptyLocked() {
  // An outage can leave a spool of gigabytes: once the last batch is
  // replayed, the file and its journal give the space back. Only then, so
  // that a replay in progress does not rewrite the file for every batch.
  constexpr int64_t kFreePagesKept = 256;
  try {
    // Gives -1 when there is no row, which makes both checks below return without shrinking.
    const auto number = [&](const char* sql) {
      sqlite::Statement s(db.get(), sql);  // finalized before the VACUUM
      return s.Step("reading the spool " + path) ? sqlite3_column_int64(s.get(), 0) : -1;
    };
    // Any row counts, so refused entries and those of other archives also prevent the shrinking.
    if (number("SELECT EXISTS (SELECT 1 FROM SPOOLED_BATCHES)") != 0) return;
    // With the 8192-byte pages that Connection::Open requests for a new file, 256 free pages are 2
    // MiB; less than that is left for reuse.
    if (number("PRAGMA freelist_count") < kFreePagesKept) return;
    db.Exec("VACUUM", "shrinking the spool " + path);
    // In WAL mode VACUUM writes the rebuilt pages to the WAL; the database file gets shorter only
    // once a checkpoint copies them over.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)", "shrinking the spool " + path);
  } catch (const std::exception& e) {
    // Only logged, because an exception from Remove would end ReplayTable before it counts a batch
    // that was stored.
    options.log(kLogWarning, std::string("the spool keeps its size: ") + e.what());
  }
}

// Even an empty reason takes the entry out of the queue, since it is bound as an empty text and
// not as NULL.
void Spool::MarkRefused(int64_t seq, const std::string& error) {
  std::lock_guard lock(mutex);
  if (!db) throw std::runtime_error("the spool " + path + " is not open");
  sqlite::Statement s(db.get(), "UPDATE SPOOLED_BATCHES SET ERROR = ?2 WHERE SEQ = ?1");
  sqlite3_bind_int64(s.get(), 1, seq);
  sqlite3_bind_text(s.get(), 2, error.data(), static_cast<int>(error.size()), SQLITE_STATIC);
  s.Step("marking a refused batch in the spool " + path);
}

// The mutex is held inside each call but not while `store` runs, so other threads can append
// meanwhile. If entries 1, 2 and 3 come out Stored, Refused and Stopped, 1 is deleted, 2 stays
// with its error, 3 keeps waiting, `replayed` grows by 1 and the result is false.
bool Spool::ReplayTable(const std::string& table,
                        const std::function<Replay(const SpooledBatch&, std::string& why)>& store, int64_t& replayed,
                        const std::function<void(const SpooledBatch&)>& removed) {
  SpooledBatch entry;
  while (IsOpen() && Oldest(table, entry)) {
    std::string why;
    switch (store(entry, why)) {
      case Replay::Stopped:
        return false;
      case Replay::Refused:
        MarkRefused(entry.seq, why);
        // Goes on with the while loop; it advances because Oldest no longer selects the marked
        // entry.
        continue;
      case Replay::Stored:
        // Removal comes after storing: if the process ends in between, the entry is offered again,
        // whereas the reverse order could lose the batch.
        Remove(entry.seq);
        ++replayed;
        if (removed) removed(entry);
        break;
    }
  }
  return true;
}

}  // namespace lp::store
