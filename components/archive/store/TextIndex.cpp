#include "store/TextIndex.h"

#include "store/PgConnection.h"
#include "store/PgSchema.h"
#include "store/Sqlite.h"

namespace lp::store {
namespace {

std::string Quote(const std::string& identifier) { return "\"" + identifier + "\""; }

bool SqliteObjectExists(sqlite3* db, const char* type, const std::string& name) {
  sqlite::Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  sqlite3_bind_text(s.get(), 1, type, -1, SQLITE_STATIC);
  sqlite3_bind_text(s.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  return s.Step("reading the schema");
}

void Exec(sqlite3* db, const std::string& sql, const std::string& doing) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) sqlite::Fail(db, rc, doing);
}

const char* kTriggers[] = {"_INSERT", "_DELETE", "_UPDATE"};

}  // namespace

std::string SqliteTextIndexName(const TableDef& def) { return def.name + "_TEXT"; }

bool SqliteTextIndexComplete(sqlite3* db, const TableDef& def) {
  const std::string index = SqliteTextIndexName(def);
  bool complete = SqliteObjectExists(db, "table", index);
  for (const char* trigger : kTriggers) complete = complete && SqliteObjectExists(db, "trigger", index + trigger);
  return complete;
}

void EnsureSqliteTextIndex(sqlite3* db, const TableDef& def) {
  const std::string index = SqliteTextIndexName(def);
  const std::string doing = "creating the text index of " + def.name;
  const std::string table = Quote(def.name), column = Quote(def.textColumn), key = Quote(std::string(kKeyColumn));
  const bool fresh = !SqliteObjectExists(db, "table", index);
  // detail=none keeps no positions: the index holds which rows have each
  // trigram, and a search checks the candidates' text itself.
  Exec(db,
       "CREATE VIRTUAL TABLE IF NOT EXISTS " + Quote(index) + " USING fts5(" + column + ", content='" + def.name +
           "', content_rowid='" + std::string(kKeyColumn) + "', tokenize='trigram case_sensitive 1', detail='none')",
       doing);
  const std::string remove = "INSERT INTO " + Quote(index) + " (" + Quote(index) + ", rowid, " + column +
                             ") VALUES ('delete', old." + key + ", old." + column + ");";
  const std::string add = "INSERT INTO " + Quote(index) + " (rowid, " + column + ") VALUES (new." + key + ", new." +
                          column + ");";
  Exec(db, "CREATE TRIGGER IF NOT EXISTS " + Quote(index + "_INSERT") + " AFTER INSERT ON " + table + " BEGIN " +
               add + " END",
       doing);
  Exec(db, "CREATE TRIGGER IF NOT EXISTS " + Quote(index + "_DELETE") + " AFTER DELETE ON " + table + " BEGIN " +
               remove + " END",
       doing);
  Exec(db, "CREATE TRIGGER IF NOT EXISTS " + Quote(index + "_UPDATE") + " AFTER UPDATE OF " + column + ", " + key +
               " ON " + table + " BEGIN " + remove + " " + add + " END",
       doing);
  if (fresh) Exec(db, "INSERT INTO " + Quote(index) + " (" + Quote(index) + ") VALUES ('rebuild')", doing);
}

std::string PgTextIndexName(const TableDef& def) { return "IX_" + def.name + "_" + def.textColumn + "_TRGM"; }

bool EnsurePgTextIndex(PGconn* conn, const TableDef& def) {
  const std::string doing = "creating the text index of " + def.name;
  try {
    // A trusted extension since PostgreSQL 13: a user who may create objects
    // in the database may add it. A server without it answers at once.
    PgResult have = ExecParams(conn, "SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'", {}, doing);
    if (PQntuples(have.get()) == 0) Exec(conn, "CREATE EXTENSION IF NOT EXISTS pg_trgm", doing);
    Exec(conn,
         "CREATE INDEX IF NOT EXISTS " + QuotePgName(PgTextIndexName(def)) + " ON " + QuotePgName(def.name) +
             " USING gin (" + QuotePgName(def.textColumn) + " gin_trgm_ops)",
         doing);
    return true;
  } catch (const PgError& e) {
    if (e.transient) throw;
    return false;
  }
}

}  // namespace lp::store
