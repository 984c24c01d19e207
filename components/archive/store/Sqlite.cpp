#include "store/Sqlite.h"

#include <utility>

namespace lp::store::sqlite {
namespace {

// What a failure to write most likely means, for the message.
const char* Hint(int code) {
  if ((code & 0xFF) == SQLITE_FULL || code == SQLITE_IOERR_WRITE) {
    return "; the disk is full or the file may not grow";
  }
  if ((code & 0xFF) == SQLITE_BUSY) return "; another connection holds the file";
  return "";
}

}  // namespace

void Fail(sqlite3* db, int rc, std::string_view doing) {
  std::string message(doing);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  message += " (SQLite code ";
  message += std::to_string(db != nullptr ? sqlite3_extended_errcode(db) : rc);
  message += ")";
  message += Hint(db != nullptr ? sqlite3_extended_errcode(db) : rc);
  throw Error(db != nullptr ? sqlite3_extended_errcode(db) : rc, message);
}

void Connection::Open(const std::string& path, std::chrono::milliseconds busyTimeout_,
                      bool fullSync) {
  Close();
  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &opened,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "opening " + path + ": " +
                          (opened != nullptr ? sqlite3_errmsg(opened) : sqlite3_errstr(rc));
    sqlite3_close_v2(opened);
    throw Error(rc, message);
  }
  db = opened;
  sqlite3_extended_result_codes(db, 1);
  // A double-quoted name that is no column must be an error, not a text.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  busyTimeout = busyTimeout_;
  if (busyTimeout.count() > 0 && sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK &&
      vfs != nullptr) {
    sqlite3_busy_handler(db, &Connection::WaitWhileBusy, this);
  } else {
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  }
  // A file that cannot be written opens read-only; ReadOnly() tells, and the
  // stores report it.
  if (ReadOnly()) return;
  // Larger pages and a cache of 16 MiB: fewer pages to write per batch (a
  // new file only takes the page size), and the index pages that a
  // connection's stores touch stay read (the monitor's reports reach every
  // part of their computer indexes). WAL lets readers work beside the
  // writer; the checkpoint runs every 8192 pages (64 MiB) and the WAL file
  // is cut back to that size afterwards.
  Exec("PRAGMA page_size=8192", "setting up the database");
  Exec("PRAGMA journal_mode=WAL", "setting up the database");
  Exec("PRAGMA cache_size=-16384; PRAGMA wal_autocheckpoint=8192; PRAGMA journal_size_limit=67108864",
       "setting up the database");
  Exec(fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", "setting up the database");
}

// While another connection writes the file: waits in steps of tens of
// microseconds, up to the busy timeout. SQLite's own handler sleeps 1, 2, 5,
// 10 ms and more, far longer than a batch's commit holds the file, so the
// writers of one process (the engine threads' rows, the monitor's reports,
// the input marks) left the file idle between them.
int Connection::WaitWhileBusy(void* connection, int count) {
  Connection& c = *static_cast<Connection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c.busySince = now;
  if (now - c.busySince >= c.busyTimeout) return 0;
  c.vfs->xSleep(c.vfs, count < 200 ? 20 : 500);
  return 1;
}

bool Connection::ReadOnly() const { return db != nullptr && sqlite3_db_readonly(db, "main") == 1; }

void Connection::Close() {
  if (db != nullptr) {
    sqlite3_close_v2(db);
    db = nullptr;
  }
}

void Connection::Exec(const char* sql, std::string_view doing) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) Fail(db, rc, doing);
}

void Statement::Prepare(sqlite3* db, std::string_view sql, bool persistent) {
  sqlite3_finalize(stmt);
  stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "preparing a statement");
}

bool Statement::Step(std::string_view doing) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt);
  std::string message(doing);
  message += ": ";
  message += sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  sqlite3_reset(stmt);
  throw Error(code, message + " (SQLite code " + std::to_string(code) + ")" + Hint(code));
}

Transaction::Transaction(sqlite3* db_, std::string doing_) : db(db_), doing(std::move(doing_)) {
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    open = false;
    Fail(db, rc, doing);
  }
}

Transaction::~Transaction() {
  if (open && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::Commit() {
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, doing);
  open = false;
}

Checkpointer::Checkpointer(std::string path_, std::function<void(const std::string&)> log_)
    : path(std::move(path_)), log(std::move(log_)) {}

bool Checkpointer::Request() noexcept {
  try {
    {
      std::lock_guard lock(mutex);
      if (!thread.joinable()) thread = std::thread(&Checkpointer::Run, this);
      requested = true;
    }
    wake.notify_one();
    return true;
  } catch (const std::exception&) {
    return false;  // no thread to be had
  }
}

void Checkpointer::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    ending = std::move(thread);
  }
  wake.notify_one();
  if (ending.joinable()) ending.join();
  std::lock_guard lock(mutex);
  stopping = false;
  requested = false;
}

long Checkpointer::Finished() const noexcept {
  std::lock_guard lock(mutex);
  return finished;
}

void Checkpointer::Run() {
  Connection connection;
  bool failing = false;  // the last attempt failed (and was reported)
  std::unique_lock lock(mutex);
  while (true) {
    wake.wait(lock, [this] { return requested || stopping; });
    if (stopping) break;
    requested = false;
    lock.unlock();
    std::string error;
    try {
      // The busy timeout does not apply: a PASSIVE checkpoint never waits.
      if (!connection) connection.Open(path, std::chrono::milliseconds(0), false);
      // Copies what no reader still needs and flushes the file; the stores
      // go on meanwhile.
      const int rc = sqlite3_wal_checkpoint_v2(connection.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) Fail(connection.get(), rc, "checkpointing " + path);
    } catch (const std::exception& e) {
      error = e.what();
      connection.Close();
    }
    if (!error.empty() && !failing) {
      try {
        log(error + "; the rows stay in the WAL file until it works");
      } catch (...) {
        // A sink that fails cannot be told either.
      }
    }
    failing = !error.empty();
    lock.lock();
    ++finished;
  }
}

std::string_view ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace lp::store::sqlite
