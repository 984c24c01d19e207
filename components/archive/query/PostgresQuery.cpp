/*
 * Answers questions from a PostgreSQL server over a single libpq connection. Construction connects
 * and sets the session's limits, so an object that exists has already reached its server. The
 * checks for tables, columns and indexes go through Run, which binds values as parameters and
 * copies the answer out as text. Contains only builds a condition for the caller's SQL.
 */
#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "logicprocessor/common/Ascii.h"
#include "query/QueryConnection.h"
#include "store/Database.h"
#include "store/PgConnection.h"
#include "store/TextIndex.h"

namespace lp::archive::query {
namespace {

using Connection = store::PgConnPtr;

// "?" marks to "$1", "$2"...; the reader's SQL holds no "?" inside a literal.
std::string Numbered(const std::string& sql) {
  std::string out;
  // "a = ? AND b = ?" becomes "a = $1 AND b = $2".
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

class PostgresQuery final : public QueryConnection {
 public:
  explicit PostgresQuery(const std::string& uri) : conn(Connect(uri)) {
    // Reading only, and no question may hold the server for long.
    Run("SET default_transaction_read_only = on", {});
    // PostgreSQL reads a bare number here as milliseconds: after ten seconds the statement is
    // cancelled and Run throws.
    Run("SET statement_timeout = 10000", {});
  }

  Result Run(const std::string& sql, const std::vector<std::string>& params) override {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    // Without types the server infers them from the SQL; without lengths and formats each value
    // goes as zero-terminated text. The last 0 asks for text back.
    store::PgResult answer(PQexecParams(conn.get(), Numbered(sql).c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(answer.get());
    // SET ends in PGRES_COMMAND_OK, SELECT in PGRES_TUPLES_OK. libpq reports a null result as a
    // fatal error, so that throws here too.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error("reading the archive: " + store::LibpqMessage(conn.get(), PQerrorMessage(conn.get())));
    }
    Result result;
    const int columns = PQnfields(answer.get());
    for (int c = 0; c < columns; ++c) result.columns.push_back(lp::text::AsciiUpper(std::string_view(PQfname(answer.get(), c))));
    const int rows = PQntuples(answer.get());
    for (int r = 0; r < rows; ++r) {
      auto& row = result.rows.emplace_back();
      for (int c = 0; c < columns; ++c) {
        // PQgetvalue gives an empty string for NULL as well; only this test keeps the two apart.
        if (PQgetisnull(answer.get(), r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(answer.get(), r, c),
                                       static_cast<size_t>(PQgetlength(answer.get(), r, c))));
        }
      }
    }
    return result;
  }

  bool HasTable(const std::string& name) override {
    // to_regclass gives NULL for an unknown name, not an error, so one row always comes back; a
    // true boolean arrives as "t".
    return Run("SELECT to_regclass(?) IS NOT NULL", {lp::text::AsciiLower(name)}).rows.at(0).at(0) == "t";
  }

  bool HasColumn(const std::string& table, const std::string& column) override {
    return !Run("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                "AND table_name = ? AND column_name = ?",
                {lp::text::AsciiLower(table), lp::text::AsciiLower(column)})
                .rows.empty();
  }

  // LIKE, which the trigram index of the column serves when the server has
  // one (strpos would read every row); the text's own wildcards are escaped.
  Condition Contains(const std::string& column, const std::string& text) const override {
    std::string pattern = "%";
    for (char c : text) {
      // The text "50%_a" becomes the pattern "%50\%\_a%".
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    return {column + " LIKE ?", pattern};
  }

  bool HasTextIndex(const store::TableDef& table) override {
    return !table.textColumn.empty() &&
           Run("SELECT to_regclass(?) IS NOT NULL", {lp::text::AsciiLower(store::PgTextIndexName(table))})
                   .rows.at(0)
                   .at(0) == "t";
  }

  // The planner weighs the trigram index against the others itself.
  std::optional<TextJoin> ThroughTextIndex(const store::TableDef&, const std::string&, bool) override {
    return std::nullopt;
  }

  std::string ThroughIndex(const std::string&, const std::string&) const override { return ""; }

 private:
  static Connection Connect(const std::string& uri) {
    Connection conn(PQconnectdb(uri.c_str()));
    // A failed connection still yields an object, whose status tells; null means libpq could not
    // allocate one.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      // libpq's message can quote the URL: say which server without it.
      throw std::runtime_error("cannot reach the archive at " + store::RedactUrl(uri));
    }
    return conn;
  }
  Connection conn;
};

}  // namespace

std::unique_ptr<QueryConnection> OpenPostgres(const std::string& uri) {
  return std::make_unique<PostgresQuery>(uri);
}

}  // namespace lp::archive::query
