// The archive's tables on the PostgreSQL server: created when missing, given
// the columns they lack, and the one check that a column can take a batch's
// values.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/Database.h"
#include "store/Schema.h"

namespace lp::store {

// PostgreSQL folds unquoted names to lower case; the archive's names are
// written quoted in lower case, so queries may name them in any case unquoted.
std::string QuotePgName(std::string_view identifier);

// What the writer knows of one table on the connection in use.
struct PgTable {
  const TableDef* def = nullptr;
  bool ensured = false;                        // exists on this connection; `columns` read
  std::map<std::string, std::string> columns;  // lower-case name -> data_type
  std::vector<std::pair<std::u16string, int32_t>> layout;  // of `batchColumns`
  std::vector<ColumnDef> batchColumns;
};

// Creates the table and its indexes when missing, and reads its columns.
void EnsureTable(PGconn* conn, PgTable& t);
// Whether the table lacks any of `columns`; raises std::invalid_argument
// for a column it has with a type that cannot take the batch's values.
bool LacksColumns(const PgTable& t, const std::vector<ColumnDef>& columns);
// Inside the batch's transaction: adds the columns the table lacks and
// checks the types of the others.
void AddMissingColumns(PGconn* conn, PgTable& t, const std::vector<ColumnDef>& columns, const LogFunction& log);

}  // namespace lp::store
