// Small RAII helpers over the SQLite C interface.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace lp::store::sqlite {

// A failure of SQLite, with its extended result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// Raises Error for `rc` (not SQLITE_OK/ROW/DONE) with what was being done and
// SQLite's own message.
[[noreturn]] void Fail(sqlite3* db, int rc, std::string_view doing);

// Owns a connection.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Opens `path` for reading and writing, created when missing, with the busy
  // timeout and WAL journal (a file that cannot be written opens read-only).
  // Raises Error.
  void Open(const std::string& path, std::chrono::milliseconds busyTimeout, bool fullSync);
  void Close();
  // Whether the file could only be opened for reading.
  bool ReadOnly() const;
  sqlite3* get() const { return db; }
  explicit operator bool() const { return db != nullptr; }
  // Runs statements that take no parameters. Raises Error.
  void Exec(const char* sql, std::string_view doing);

 private:
  static int WaitWhileBusy(void* connection, int count);

  sqlite3* db = nullptr;
  sqlite3_vfs* vfs = nullptr;  // the file's, which sleeps for the busy handler
  std::chrono::milliseconds busyTimeout{0};
  std::chrono::steady_clock::time_point busySince;
};

// Owns a prepared statement.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql, bool persistent = false) { Prepare(db, sql, persistent); }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt(other.stmt) { other.stmt = nullptr; }
  Statement& operator=(Statement&& other) noexcept {
    std::swap(stmt, other.stmt);
    return *this;
  }
  void Prepare(sqlite3* db, std::string_view sql, bool persistent = false);
  void Reset() {
    if (stmt != nullptr) sqlite3_reset(stmt);
  }
  sqlite3_stmt* get() const { return stmt; }
  explicit operator bool() const { return stmt != nullptr; }
  // Steps once: true for a row, false when done. Raises Error (after a reset).
  bool Step(std::string_view doing);

 private:
  sqlite3_stmt* stmt = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without Commit.
class Transaction {
 public:
  Transaction(sqlite3* db, std::string doing);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  sqlite3* db;
  std::string doing;
  bool open = true;
};

// Checkpoints a WAL file on a thread and a connection of its own, so that
// the connection that stores does not wait for the copy into the database
// file and its flush to the disk. The thread starts at the first request and
// ends with Stop. Failures go to `log` (a checkpoint that fails is tried
// again at the next request; the rows are safe in the WAL meanwhile).
class Checkpointer {
 public:
  Checkpointer(std::string path, std::function<void(const std::string&)> log);
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Asks for a checkpoint of what the WAL holds; returns at once. False when
  // no thread could be started.
  bool Request() noexcept;
  // Waits for a checkpoint in progress and ends the thread; a later Request
  // starts a new one.
  void Stop();
  // Checkpoints finished so far, whatever their outcome.
  long Finished() const noexcept;

 private:
  void Run();
  const std::string path;
  const std::function<void(const std::string&)> log;
  mutable std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  long finished = 0;
  std::thread thread;
};

// Text of column `column` of the current row.
std::string_view ColumnText(sqlite3_stmt* stmt, int column);

}  // namespace lp::store::sqlite
