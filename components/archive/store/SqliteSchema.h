// The archive's tables in an SQLite file: made when missing, widened by the
// columns a batch brings, their columns read, and the INSERTs of a layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/Database.h"
#include "store/Sqlite.h"
#include "store/SqliteRows.h"

namespace lp::store {

// One table of the archive as the connection knows it.
struct SqliteTable {
  const TableDef* def = nullptr;
  bool ready = false;                          // table and indexes exist, `columns` read
  std::map<std::string, std::string> columns;  // name -> declared type
  std::vector<std::pair<std::u16string, int32_t>> layout;  // the batch columns of `insert`
  std::vector<int32_t> types;                  // field type per batch column
  sqlite::Statement insert;      // one row
  sqlite::Statement insertMany;  // rowsPerInsert rows
  size_t rowsPerInsert = 1;
  bool replayIds = true;  // ids of batches replayed from the spool may be in LP_ARCHIVE_BATCHES
};

// `identifier` between double quotes.
std::string QuoteSqliteName(std::string_view identifier);
// Whether the schema holds an object of `type` ("table", "index", "trigger") named `name`.
bool ObjectExists(sqlite::Connection& db, const char* type, const std::string& name);

// Creates the table and its indexes when missing, adds the documented
// columns an older table lacks, and reads its columns. Inside `tx` when
// given, else in a transaction of its own when anything is missing (so a
// complete schema needs no write).
void EnsureTable(sqlite::Connection& db, SqliteTable& t, sqlite::Transaction* tx, const LogFunction& log);

// Drops what is known of `t` (after a failed transaction, or a connection
// opened again): the next store reads the table again.
void Forget(SqliteTable& t);

// Adds the columns the table lacks (logged); with `checkTypes`, raises
// std::invalid_argument for a column the table has with another type.
void AddMissingColumns(sqlite::Connection& db, SqliteTable& t, const std::vector<ColumnDef>& columns,
                       const LogFunction& log, bool checkTypes = true);

// Prepares `t.insert` (one row of `columns`) and `t.insertMany` (as many
// rows as fit SQLite's limit of parameters, up to a fixed group).
void PrepareInsert(sqlite::Connection& db, SqliteTable& t, const std::vector<ColumnDef>& columns);

// The kept rows of `batch` (converted into `rows`) into `t`, inside `tx`:
// the table made or widened first when the batch's columns are new.
void InsertRows(sqlite::Connection& db, SqliteTable& t, Batch& batch, const SqliteRows& rows, const std::string& table,
                sqlite::Transaction& tx, const std::string& doing, const LogFunction& log);

}  // namespace lp::store
