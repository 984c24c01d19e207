// A read-only connection that runs one parameterised SELECT at a time and
// hands back every value as text: the seam between the archive reader's
// questions and the two databases' client libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lp::archive::query {

struct Result {
  std::vector<std::string> columns;  // upper case, as the archive names them
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class QueryConnection {
 public:
  virtual ~QueryConnection() = default;
  // Runs `sql` with `params` bound in order; "?" in `sql` marks each. Raises
  // std::runtime_error.
  virtual Result Run(const std::string& sql, const std::vector<std::string>& params) = 0;
  // Whether the table exists (a fresh archive has none yet).
  virtual bool HasTable(const std::string& name) = 0;
  // The SQL that is true when `column` contains the bound text.
  virtual std::string Contains(const std::string& column) const = 0;
  // Put after the table's name: reads the rows through the index of `column`.
  // SQLite, without statistics on how narrow a time range is, would rather
  // walk the key of every row; PostgreSQL chooses well and takes no hint.
  virtual std::string ThroughIndex(const std::string& table, const std::string& column) const = 0;
};

// SQLite: the file opened read-only (none yet: a connection with no tables).
std::unique_ptr<QueryConnection> OpenSqlite(const std::string& path);
// PostgreSQL: a libpq URI; read-only transactions and a statement timeout.
std::unique_ptr<QueryConnection> OpenPostgres(const std::string& uri);

}  // namespace lp::archive::query
