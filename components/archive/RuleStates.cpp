/*
 * Gives back the rule states stored for one input, from SQLite or PostgreSQL behind the same
 * interface. Open picks the implementation by the kind of the URL. Each constructor connects and
 * sees to the table before it returns, so Load can query at once, and a failure to connect shows
 * in Open, not later.
 */
#include <sqlite3.h>

#include <stdexcept>

#include "logicprocessor/archive/RuleStates.h"
#include "store/Database.h"
#include "store/PgConnection.h"
#include "store/PgInputMarks.h"
#include "store/Sqlite.h"
#include "store/SqliteInputMarks.h"

namespace lp::archive {
namespace {

class SqliteRuleStates final : public RuleStateStore {
 public:
  explicit SqliteRuleStates(const std::string& path) {
    db.Open(path, std::chrono::milliseconds(10000), false);
    store::sqlite::Transaction tx(db.get(), "creating the rule state table");
    // No rows are passed: the call is made for the table, which must exist before Load prepares
    // its SELECT.
    store::StoreSqliteRuleStates(db.get(), {}, "creating the rule state table");
    tx.Commit();
  }

  std::vector<RuleStateRow> Load(const std::string& input) override {
    // INPUT is not selected, as it equals the argument; column 2 is therefore the state, the
    // fourth field of the row.
    store::sqlite::Statement query(db.get(), "SELECT COMPUTER, RULE, STATE FROM RULE_STATE WHERE INPUT = ?1");
    sqlite3_bind_text(query.get(), 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
    std::vector<RuleStateRow> rows;
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(query.get(), column);
      // The byte count is asked for after the text, since sqlite3_column_text may convert the
      // value and change its length. A null column becomes an empty string.
      return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "",
                         static_cast<size_t>(sqlite3_column_bytes(query.get(), column)));
    };
    while (query.Step("reading the rule state")) rows.push_back({text(0), text(1), input, text(2)});
    return rows;
  }

 private:
  store::sqlite::Connection db;
};

class PgRuleStates final : public RuleStateStore {
 public:
  explicit PgRuleStates(const std::string& url) : conn(PQconnectdb(url.c_str()), PQfinish) {
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      // libpq returns null when it cannot allocate the connection; any other failure leaves an
      // object that holds the reason, and the password to strike out of it.
      const std::string reason = conn ? PQerrorMessage(conn.get()) : "out of memory";
      throw std::runtime_error("the rule state: cannot connect to " + store::RedactUrl(url) + ": " +
                               store::RedactSecrets(reason, conn ? PQpass(conn.get()) : ""));
    }
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping"
    store::SetUpPgRuleStates(conn.get());
  }

  std::vector<RuleStateRow> Load(const std::string& input) override {
    store::PgResult r = store::ExecParams(
        conn.get(), "SELECT \"computer\", \"rule\", \"state\" FROM \"lp_rule_state\" WHERE \"input\" = $1",
        {input.c_str()}, "reading the rule state");
    std::vector<RuleStateRow> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      rows.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1), input, PQgetvalue(r.get(), i, 2)});
    }
    return rows;
  }

 private:
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn;
};

}  // namespace

std::unique_ptr<RuleStateStore> RuleStateStore::Open(const std::string& url) {
  const store::DatabaseUrl parsed = store::ParseDatabaseUrl(url);
  if (parsed.kind == store::DatabaseUrl::Kind::Postgres) return std::make_unique<PgRuleStates>(parsed.target);
  return std::make_unique<SqliteRuleStates>(parsed.target);
}

}  // namespace lp::archive
