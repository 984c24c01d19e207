/*
 * Keeps three kinds of bookkeeping beside the archived rows: how far each input was read, which
 * replayed batches are in, and the rule states. The writing functions work on the caller's
 * connection and begin no transaction, so what they write commits or rolls back with the caller's
 * batch, including tables they create on first use. The reading functions take a URL instead, open
 * a read-only connection of their own for one query, and answer a missing table with false or an
 * empty list.
 */
#include "store/SqliteInputMarks.h"

#include <memory>

#include "store/Database.h"
#include "store/Sqlite.h"

namespace lp::store {

// The expected position is compared before the upsert, because afterwards the row would already
// hold the new offset. With kAnyPosition the comparison is skipped and the mark overwrites what is
// there.
void StoreInputMark(sqlite3* db, const InputMark& mark, std::string_view doing) {
  sqlite::Statement create(db,
                           "CREATE TABLE IF NOT EXISTS INPUT_POSITIONS (INPUT TEXT PRIMARY KEY, "
                           "OFFSET INTEGER NOT NULL, HEAD TEXT NOT NULL, STORED_AT TEXT NOT NULL)");
  create.Step(doing);
  if (mark.expected != InputMark::kAnyPosition) {
    sqlite::Statement stored(db, "SELECT OFFSET FROM INPUT_POSITIONS WHERE INPUT = ?1");
    sqlite3_bind_text(stored.get(), 1, mark.input.data(), static_cast<int>(mark.input.size()), SQLITE_TRANSIENT);
    // An input without a row is passed as -1, which keeps it distinct from one stored at offset 0.
    CheckExpected(mark, stored.Step(doing) ? sqlite3_column_int64(stored.get(), 0) : -1);
  }
  // Numbered parameters let one binding of ?2 and ?3 serve both the insert and the update;
  // excluded.STORED_AT is the time the refused insert would have written.
  sqlite::Statement upsert(db,
                           "INSERT INTO INPUT_POSITIONS (INPUT, OFFSET, HEAD, STORED_AT) "
                           "VALUES (?1, ?2, ?3, strftime('%Y-%m-%d %H:%M:%f', 'now')) "
                           "ON CONFLICT (INPUT) DO UPDATE SET OFFSET = ?2, HEAD = ?3, STORED_AT = excluded.STORED_AT");
  sqlite3_bind_text(upsert.get(), 1, mark.input.data(), static_cast<int>(mark.input.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(upsert.get(), 2, mark.offset);
  sqlite3_bind_text(upsert.get(), 3, mark.head.data(), static_cast<int>(mark.head.size()), SQLITE_TRANSIENT);
  upsert.Step(doing);
}

// The insert itself is the test: a known id hits the primary key, DO NOTHING leaves zero changed
// rows, and the result is true; a new id changes one row and gives false. The key is the id alone,
// so the table name plays no part in the match.
bool SqliteBatchStoredElseRecord(sqlite3* db, const std::string& batchId, const std::string& table,
                                 std::string_view doing) {
  sqlite::Statement create(db,
                           "CREATE TABLE IF NOT EXISTS LP_ARCHIVE_BATCHES (BATCH_ID TEXT PRIMARY KEY, "
                           "TABLE_NAME TEXT NOT NULL, STORED_AT TEXT NOT NULL)");
  create.Step(doing);
  sqlite::Statement insert(db,
                           "INSERT INTO LP_ARCHIVE_BATCHES (BATCH_ID, TABLE_NAME, STORED_AT) "
                           "VALUES (?1, ?2, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT DO NOTHING");
  sqlite3_bind_text(insert.get(), 1, batchId.data(), static_cast<int>(batchId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.get(), 2, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  insert.Step(doing);
  return sqlite3_changes(db) == 0;
}

void ForgetSqliteBatchIds(sqlite3* db, const std::string& table, std::string_view doing) {
  {
    // The table exists only once a replay has created it, and preparing the DELETE without it
    // would fail, so sqlite_master is asked first.
    sqlite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'LP_ARCHIVE_BATCHES'");
    if (!exists.Step(doing)) return;
  }
  sqlite::Statement forget(db, "DELETE FROM LP_ARCHIVE_BATCHES WHERE TABLE_NAME = ?1");
  sqlite3_bind_text(forget.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  forget.Step(doing);
}

namespace {

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Query = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// `sql` on the SQLite archive `url` names, opened read-only; null when the
// URL is not SQLite, the file cannot be opened or the table is not there yet.
Query Prepare(std::string_view url, const char* sql, Connection& db) {
  const DatabaseUrl parsed = ParseDatabaseUrl(url);
  if (parsed.kind != DatabaseUrl::Kind::Sqlite) return Query(nullptr, sqlite3_finalize);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(parsed.target.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually hands out a handle even when opening fails, so `db` takes ownership before the
  // result is checked and closes it either way.
  db.reset(raw);
  if (rc != SQLITE_OK) return Query(nullptr, sqlite3_finalize);
  sqlite3_busy_timeout(raw, 10000);
  sqlite3_stmt* stmt = nullptr;
  // Table names are resolved while preparing, so an archive without the table fails here rather
  // than at the first step.
  if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) != SQLITE_OK) return Query(nullptr, sqlite3_finalize);
  return Query(stmt, sqlite3_finalize);
}

// Copies the text, since SQLite's pointer is valid only until the statement moves on; an SQL NULL
// becomes an empty string.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

// One prepared upsert serves all rows in order, so if a computer and rule pair occurs twice, the
// later row wins. An empty `rows` still creates the table and its index.
void StoreSqliteRuleStates(sqlite3* db, const std::vector<lp::archive::RuleStateRow>& rows, std::string_view doing) {
  sqlite::Statement create(db,
                           "CREATE TABLE IF NOT EXISTS RULE_STATE (COMPUTER TEXT NOT NULL, RULE TEXT NOT NULL, "
                           "INPUT TEXT NOT NULL, STATE TEXT NOT NULL, STORED_AT TEXT NOT NULL, "
                           "PRIMARY KEY (COMPUTER, RULE))");
  create.Step(doing);
  sqlite::Statement index(db, "CREATE INDEX IF NOT EXISTS RULE_STATE_INPUT ON RULE_STATE (INPUT)");
  index.Step(doing);
  sqlite::Statement upsert(db,
                           "INSERT INTO RULE_STATE (COMPUTER, RULE, INPUT, STATE, STORED_AT) VALUES "
                           "(?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (COMPUTER, RULE) "
                           "DO UPDATE SET INPUT = ?3, STATE = ?4, STORED_AT = excluded.STORED_AT");
  for (const lp::archive::RuleStateRow& row : rows) {
    const std::string* values[] = {&row.computer, &row.rule, &row.input, &row.state};
    for (int i = 0; i < 4; ++i) {
      sqlite3_bind_text(upsert.get(), i + 1, values[i]->data(), static_cast<int>(values[i]->size()), SQLITE_TRANSIENT);
    }
    upsert.Step(doing);
    // SQLite refuses new bindings on a stepped statement until it is reset.
    upsert.Reset();
  }
}

bool ReadSqliteInputMark(std::string_view url, const std::string& input, InputMark& out) {
  // Declared before the statement so that it is destroyed after it: sqlite3_close does not close a
  // connection that still has an unfinalized statement.
  Connection db(nullptr, sqlite3_close);
  Query stmt = Prepare(url, "SELECT OFFSET, HEAD FROM INPUT_POSITIONS WHERE INPUT = ?1", db);
  if (stmt == nullptr) return false;  // no such table: nothing stored yet
  sqlite3_bind_text(stmt.get(), 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  out.input = input;
  out.offset = sqlite3_column_int64(stmt.get(), 0);
  out.head = Text(stmt.get(), 1);
  return true;
}

std::vector<InputMark> ReadSqliteInputPartMarks(std::string_view url, const std::string& input) {
  std::vector<InputMark> marks;
  Connection db(nullptr, sqlite3_close);
  // For the input "/a.log", the row "[p1]/a.log" has its first ']' at 4, and the text from 5 on
  // equals ?1. The plain row "/a.log" does not start with '[' and is left out.
  Query stmt = Prepare(url,
                       "SELECT INPUT, OFFSET, HEAD FROM INPUT_POSITIONS WHERE substr(INPUT, 1, 1) = '[' "
                       "AND instr(INPUT, ']') > 0 AND substr(INPUT, instr(INPUT, ']') + 1) = ?1",
                       db);
  if (stmt == nullptr) return marks;
  sqlite3_bind_text(stmt.get(), 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    marks.push_back({Text(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 1), Text(stmt.get(), 2)});
  }
  return marks;
}

}  // namespace lp::store
