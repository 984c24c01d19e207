#include "store/TextIndex.h"

#include "store/PgConnection.h"
#include "store/PgSchema.h"
#include "store/SqliteSchema.h"

namespace lp::store {
namespace {

// The triggers that keep an SQLite text index in step, by their name's end.
const char* const kTriggers[] = {"_INSERT", "_DELETE", "_UPDATE"};

}  // namespace

std::string SqliteTextIndexName(const TableDef& def) { return def.name + "_TEXT"; }

void EnsureSqliteTextIndex(sqlite::Connection& db, const TableDef& def) {
  const std::string name = SqliteTextIndexName(def);
  const std::string index = QuoteSqliteName(name), table = QuoteSqliteName(def.name);
  const std::string column = QuoteSqliteName(def.textColumn), key = QuoteSqliteName(kKeyColumn);
  const std::string doing = "creating the text index of " + def.name;
  auto exec = [&](const std::string& sql) { db.Exec(sql.c_str(), doing); };
  const bool fresh = !ObjectExists(db, "table", name);
  // detail=none keeps no positions: the index holds which rows have each
  // trigram, and a search checks the candidates' text itself.
  exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + index + " USING fts5(" + column + ", content='" + def.name +
       "', content_rowid='" + std::string(kKeyColumn) + "', tokenize='trigram case_sensitive 1', detail='none')");
  const std::string remove =
      "INSERT INTO " + index + " (" + index + ", rowid, " + column + ") VALUES ('delete', old." + key + ", old." +
      column + ");";
  const std::string add =
      "INSERT INTO " + index + " (rowid, " + column + ") VALUES (new." + key + ", new." + column + ");";
  auto trigger = [&](const char* suffix, const std::string& when, const std::string& body) {
    exec("CREATE TRIGGER IF NOT EXISTS " + QuoteSqliteName(name + suffix) + " AFTER " + when + " ON " + table +
         " BEGIN " + body + " END");
  };
  trigger("_INSERT", "INSERT", add);
  trigger("_DELETE", "DELETE", remove);
  trigger("_UPDATE", "UPDATE OF " + column + ", " + key, remove + " " + add);
  // An archive made before the index: its rows are indexed now, once.
  if (fresh) exec("INSERT INTO " + index + " (" + index + ") VALUES ('rebuild')");
}

void DropSqliteTextIndex(sqlite::Connection& db, const TableDef& def) {
  const std::string name = SqliteTextIndexName(def);
  const std::string doing = "dropping the text index of " + def.name;
  for (const char* trigger : kTriggers) {
    db.Exec(("DROP TRIGGER IF EXISTS " + QuoteSqliteName(name + trigger)).c_str(), doing);
  }
  db.Exec(("DROP TABLE IF EXISTS " + QuoteSqliteName(name)).c_str(), doing);
}

std::string PgTextIndexName(const TableDef& def) { return "IX_" + def.name + "_" + def.textColumn + "_TRGM"; }

void EnsurePgTextIndex(PGconn* conn, const TableDef& def) {
  const std::string doing = "creating the text index of " + def.name;
  // A trusted extension since PostgreSQL 13: a user who may create objects
  // in the database may add it.
  PgResult have = ExecParams(conn, "SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'", {}, doing);
  if (PQntuples(have.get()) == 0) Exec(conn, "CREATE EXTENSION IF NOT EXISTS pg_trgm", doing);
  Exec(conn,
       "CREATE INDEX IF NOT EXISTS " + QuotePgName(PgTextIndexName(def)) + " ON " + QuotePgName(def.name) +
           " USING gin (" + QuotePgName(def.textColumn) + " gin_trgm_ops)",
       doing);
}

void DropPgTextIndex(PGconn* conn, const TableDef& def) {
  Exec(conn, "DROP INDEX IF EXISTS " + QuotePgName(PgTextIndexName(def)), "dropping the text index of " + def.name);
}

}  // namespace lp::store
