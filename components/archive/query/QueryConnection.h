// A read-only connection that runs one parameterised SELECT at a time and
// hands back every value as text: the seam between the archive reader's
// questions and the two databases' client libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/Schema.h"

namespace lp::archive::query {

struct Result {
  std::vector<std::string> columns;  // upper case, as the archive names them
  std::vector<std::vector<std::optional<std::string>>> rows;
};

struct Condition {
  std::string sql;
  std::string value;
};

// Rows read through a text index: `from` joins the index (first, as F) to
// the table (as R); `where` (one "?", bound to `value`) selects the index's
// rows; `key` is the key as the index gives it, for the order and the paging.
struct TextJoin {
  std::string from;
  Condition where;
  std::string key;
};

class QueryConnection {
 public:
  virtual ~QueryConnection() = default;
  // Runs `sql` with `params` bound in order; "?" in `sql` marks each. Raises
  // std::runtime_error.
  virtual Result Run(const std::string& sql, const std::vector<std::string>& params) = 0;
  // Whether the table exists (a fresh archive has none yet).
  virtual bool HasTable(const std::string& name) = 0;
  // Whether the table has the column (an archive made before the column was
  // added, and opened for reading only, does not).
  virtual bool HasColumn(const std::string& table, const std::string& column) = 0;
  // The condition that `column` contains `text`, case as written: its SQL
  // (one "?") and the value to bind.
  virtual Condition Contains(const std::string& column, const std::string& text) const = 0;
  // Whether `table` has its text index.
  virtual bool HasTextIndex(const store::TableDef& table) = 0;
  // How to read the rows of `table` whose text column contains `text`
  // through its text index, newest first; empty when the index is not there
  // or would not help: a text too short for trigrams or, when other
  // conditions (`narrowed`) select the rows, a text so common that those
  // conditions' own indexes find it sooner.
  virtual std::optional<TextJoin> ThroughTextIndex(const store::TableDef& table, const std::string& text,
                                                   bool narrowed) = 0;
  // Put after the table's name (and alias): reads the rows through the index of `column`.
  // SQLite, without statistics on how narrow a time range is, would rather
  // walk the key of every row; PostgreSQL chooses well and takes no hint.
  virtual std::string ThroughIndex(const std::string& table, const std::string& column) const = 0;
};

// SQLite: the file opened read-only (none yet: a connection with no tables).
std::unique_ptr<QueryConnection> OpenSqlite(const std::string& path);
// PostgreSQL: a libpq URI; read-only transactions and a statement timeout.
std::unique_ptr<QueryConnection> OpenPostgres(const std::string& uri);

}  // namespace lp::archive::query
