// Making and dropping the text index on request, for both kinds of database.
#include "logicprocessor/archive/TextIndex.h"

#include <libpq-fe.h>

#include <chrono>
#include <stdexcept>

#include "store/Database.h"
#include "store/PgConnection.h"
#include "store/PgSchema.h"
#include "store/SqliteSchema.h"
#include "store/TextIndex.h"

namespace lp::archive {
namespace {

const store::TableDef* const kTables[] = {&store::SyslogMessagesTable(), &store::W3celfEntriesTable()};

std::vector<std::string> OnSqlite(const std::string& path, bool add) {
  store::sqlite::Connection db;
  // A store in progress finishes first; the stores after it wait for this.
  db.Open(path, std::chrono::seconds(60), false);
  // Both tables change in one transaction, committed after the loop, so a failure at the second
  // table does not leave the first one committed alone.
  store::sqlite::Transaction tx(db.get(), add ? "making the text index" : "dropping the text index");
  std::vector<std::string> names;
  for (const store::TableDef* def : kTables) {
    if (add) {
      // The table comes before its index, so this also works on a database that has stored nothing
      // yet.
      store::SqliteTable table;
      table.def = def;
      store::EnsureTable(db, table, &tx, [](int, const std::string&) {});
      store::EnsureSqliteTextIndex(db, *def);
    } else {
      store::DropSqliteTextIndex(db, *def);
    }
    // Added whatever was there before: the list tells which indexes the call covered, not which it
    // changed.
    names.push_back(store::SqliteTextIndexName(*def));
  }
  tx.Commit();
  return names;
}

// Takes the whole URL, where OnSqlite takes a path. No transaction is opened here around the two
// tables, so what was done for the first may stand when the second fails.
std::vector<std::string> OnPostgres(const std::string& url, bool add) {
  store::CheckUserinfo(url);
  store::PgConnPtr conn(PQconnectdb(url.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot reach the archive at " + store::RedactUrl(url) + ": " +
                             store::LibpqMessage(conn.get(), PQerrorMessage(conn.get())));
  }
  // "already exists, skipping" is what IF NOT EXISTS is for: not worth a line.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  std::vector<std::string> names;
  for (const store::TableDef* def : kTables) {
    if (add) {
      store::PgTable table;
      table.def = def;
      store::EnsureTable(conn.get(), table);
      store::EnsurePgTextIndex(conn.get(), *def);
    } else {
      store::DropPgTextIndex(conn.get(), *def);
    }
    names.push_back(store::PgTextIndexName(*def));
  }
  return names;
}

// The one place that chooses the database, so adding and dropping accept the same URLs. libpq
// reads a URI itself, hence the unparsed URL for PostgreSQL.
std::vector<std::string> Change(const std::string& url, bool add) {
  const store::DatabaseUrl parsed = store::ParseDatabaseUrl(url);
  return parsed.kind == store::DatabaseUrl::Kind::Sqlite ? OnSqlite(parsed.target, add) : OnPostgres(url, add);
}

}  // namespace

std::vector<std::string> AddTextIndex(const std::string& url) { return Change(url, true); }
std::vector<std::string> DropTextIndex(const std::string& url) { return Change(url, false); }

}  // namespace lp::archive
