/*
 * Records how far each input has been read and looks that position up again. Storing runs on the
 * caller's connection and begins no transaction itself, so a mark commits or rolls back with the
 * batch's rows. Reading opens a read-only connection of its own and answers false when the open,
 * prepare or step gives no row.
 */
#include "store/SqliteInputMarks.h"

#include <memory>

#include "store/Database.h"
#include "store/Sqlite.h"

namespace lp::store {

void StoreInputMark(sqlite3* db, const InputMark& mark, std::string_view doing) {
  sqlite::Statement create(db,
                           "CREATE TABLE IF NOT EXISTS INPUT_POSITIONS (INPUT TEXT PRIMARY KEY, "
                           "OFFSET INTEGER NOT NULL, HEAD TEXT NOT NULL, STORED_AT TEXT NOT NULL)");
  create.Step(doing);
  // The conflict on the primary key turns a repeated insert into an update, so an input keeps one
  // row and its offset may also move back.
  sqlite::Statement upsert(db,
                           "INSERT INTO INPUT_POSITIONS (INPUT, OFFSET, HEAD, STORED_AT) "
                           "VALUES (?1, ?2, ?3, strftime('%Y-%m-%d %H:%M:%f', 'now')) "
                           "ON CONFLICT (INPUT) DO UPDATE SET OFFSET = ?2, HEAD = ?3, STORED_AT = excluded.STORED_AT");
  sqlite3_bind_text(upsert.get(), 1, mark.input.data(), static_cast<int>(mark.input.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(upsert.get(), 2, mark.offset);
  sqlite3_bind_text(upsert.get(), 3, mark.head.data(), static_cast<int>(mark.head.size()), SQLITE_TRANSIENT);
  upsert.Step(doing);
}

bool ReadSqliteInputMark(std::string_view url, const std::string& input, InputMark& out) {
  const DatabaseUrl parsed = ParseDatabaseUrl(url);
  if (parsed.kind != DatabaseUrl::Kind::Sqlite) return false;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(parsed.target.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owns the handle before `rc` is tested, since a failed open can still leave one to close.
  // `stmt`, declared later, is finalized first; sqlite3_close refuses a connection with open
  // statements.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(raw, 10000);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT OFFSET, HEAD FROM INPUT_POSITIONS WHERE INPUT = ?1", -1, &raw_stmt,
                         nullptr) != SQLITE_OK) {
    return false;  // no such table: nothing stored yet
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  sqlite3_bind_text(raw_stmt, 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
  // `out` is written only after this test, so a false result leaves it as it was.
  if (sqlite3_step(raw_stmt) != SQLITE_ROW) return false;
  out.input = input;
  out.offset = sqlite3_column_int64(raw_stmt, 0);
  const unsigned char* head = sqlite3_column_text(raw_stmt, 1);
  out.head = head != nullptr ? reinterpret_cast<const char*>(head) : "";
  return true;
}

}  // namespace lp::store
