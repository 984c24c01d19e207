#include <sqlite3.h>

#include <stdexcept>

#include "logicprocessor/archive/RuleStates.h"
#include "store/Database.h"
#include "store/PgConnection.h"
#include "store/Sqlite.h"

namespace lp::archive {
namespace {

class SqliteRuleStates final : public RuleStateStore {
 public:
  explicit SqliteRuleStates(const std::string& path) {
    db.Open(path, std::chrono::milliseconds(10000), false);
    db.Exec("CREATE TABLE IF NOT EXISTS RULE_STATE (COMPUTER TEXT NOT NULL, RULE TEXT NOT NULL, "
            "INPUT TEXT NOT NULL, STATE TEXT NOT NULL, STORED_AT TEXT NOT NULL, PRIMARY KEY (COMPUTER, RULE))",
            "creating the rule state table");
    db.Exec("CREATE INDEX IF NOT EXISTS RULE_STATE_INPUT ON RULE_STATE (INPUT)", "creating the rule state table");
  }

  void Store(const std::vector<RuleStateRow>& rows) override {
    const std::string doing = "storing the rule state";
    store::sqlite::Transaction tx(db.get(), doing);
    store::sqlite::Statement upsert(db.get(),
                             "INSERT INTO RULE_STATE (COMPUTER, RULE, INPUT, STATE, STORED_AT) VALUES "
                             "(?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (COMPUTER, RULE) "
                             "DO UPDATE SET INPUT = ?3, STATE = ?4, STORED_AT = excluded.STORED_AT");
    for (const RuleStateRow& row : rows) {
      const std::string* values[] = {&row.computer, &row.rule, &row.input, &row.state};
      for (int i = 0; i < 4; ++i) {
        sqlite3_bind_text(upsert.get(), i + 1, values[i]->data(), static_cast<int>(values[i]->size()), SQLITE_TRANSIENT);
      }
      upsert.Step(doing);
      upsert.Reset();
    }
    tx.Commit();
  }

  std::vector<RuleStateRow> Load(const std::string& input) override {
    store::sqlite::Statement query(db.get(), "SELECT COMPUTER, RULE, STATE FROM RULE_STATE WHERE INPUT = ?1");
    sqlite3_bind_text(query.get(), 1, input.data(), static_cast<int>(input.size()), SQLITE_TRANSIENT);
    std::vector<RuleStateRow> rows;
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(query.get(), column);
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
      const std::string reason = conn ? PQerrorMessage(conn.get()) : "out of memory";
      throw std::runtime_error("the rule state: cannot connect to " + store::RedactUrl(url) + ": " +
                               store::RedactSecrets(reason, conn ? PQpass(conn.get()) : ""));
    }
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping"
    store::Exec(conn.get(),
                "CREATE TABLE IF NOT EXISTS \"lp_rule_state\" (\"computer\" TEXT NOT NULL, \"rule\" TEXT NOT NULL, "
                "\"input\" TEXT NOT NULL, \"state\" TEXT NOT NULL, \"stored_at\" TIMESTAMPTZ NOT NULL DEFAULT now(), "
                "PRIMARY KEY (\"computer\", \"rule\"))",
                "creating the rule state table");
    store::Exec(conn.get(), "CREATE INDEX IF NOT EXISTS \"lp_rule_state_input\" ON \"lp_rule_state\" (\"input\")",
                "creating the rule state table");
  }

  void Store(const std::vector<RuleStateRow>& rows) override {
    const std::string doing = "storing the rule state";
    store::Exec(conn.get(), "BEGIN", doing);
    try {
      for (const RuleStateRow& row : rows) {
        store::ExecParams(conn.get(),
                          "INSERT INTO \"lp_rule_state\" (\"computer\", \"rule\", \"input\", \"state\") "
                          "VALUES ($1, $2, $3, $4) ON CONFLICT (\"computer\", \"rule\") DO UPDATE SET "
                          "\"input\" = EXCLUDED.\"input\", \"state\" = EXCLUDED.\"state\", \"stored_at\" = now()",
                          {row.computer.c_str(), row.rule.c_str(), row.input.c_str(), row.state.c_str()}, doing);
      }
      store::Exec(conn.get(), "COMMIT", doing);
    } catch (...) {
      PQclear(PQexec(conn.get(), "ROLLBACK"));
      throw;
    }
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
