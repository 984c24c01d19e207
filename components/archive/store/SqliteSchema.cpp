/*
 * Keeps the SQLite tables in step with their definitions and with the columns batches bring, then
 * stores rows through prepared INSERTs. A store enters at InsertRows, which compares the batch's
 * layout with the one the statements were prepared for. Only when they differ does it ensure the
 * table, add columns and prepare again, in that order. What is known of a table lives in
 * SqliteTable between calls, so after a rollback it can be ahead of the file until Forget clears
 * it.
 */
#include "store/SqliteSchema.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "logicprocessor/common/Ascii.h"
#include "store/Columns.h"
#include "store/SqliteDatabase.h"

namespace lp::store {
namespace {

// Rows per multi-row INSERT: one step of one statement stores this many rows
// (fewer when the columns would pass SQLite's limit of parameters). Each step
// opens the table's and indexes' cursors once, so a batch of 1,000 rows goes
// about half again as fast as with one row per step; larger groups add little.
constexpr size_t kRowsPerInsert = 32;

// Whether a column declared as `declared` takes values of field type `type`.
bool TakesType(std::string_view declaredType, int32_t type) {
  // Declared types keep the case of their CREATE TABLE, so "bigint" must become "BIGINT" before
  // the search for "INT". A column without a declared type matches nothing and is refused.
  const std::string declared = lp::text::AsciiUpper(declaredType);
  if (type == FieldTypeInteger) return declared.find("INT") != std::string::npos;
  return declared.find("TEXT") != std::string::npos || declared.find("CHAR") != std::string::npos ||
         declared.find("CLOB") != std::string::npos;
}

// EnsureTable both looks for and creates indexes by this name. With another form, the indexes of
// existing archives would count as missing and be built a second time.
std::string IndexName(const TableDef& def, const std::string& column) {
  return "IX_" + def.name + "_" + column;
}

// Names are stored in upper case because SQLite ignores their case, while the map's lookups are
// exact: a ColumnDef name matches only when it is upper case itself.
void ReadColumns(sqlite::Connection& db, SqliteTable& t) {
  t.columns.clear();
  sqlite::Statement s(db.get(), "SELECT name, type FROM pragma_table_info(?1)");
  sqlite3_bind_text(s.get(), 1, t.def->name.data(), static_cast<int>(t.def->name.size()),
                    SQLITE_STATIC);
  while (s.Step("reading the columns of " + t.def->name)) {
    const std::string name = lp::text::AsciiUpper(sqlite::ColumnText(s.get(), 0));
    t.columns[name] = std::string(sqlite::ColumnText(s.get(), 1));
  }
}

}  // namespace

std::string QuoteSqliteName(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out.push_back('"');
  out += identifier;
  out.push_back('"');
  return out;
}

// The comparison is case-sensitive, unlike SQLite's own lookup of names. A table made in another
// case therefore counts as missing, and IF NOT EXISTS then leaves it as it is.
bool ObjectExists(sqlite::Connection& db, const char* type, const std::string& name) {
  sqlite::Statement s(db.get(), "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  sqlite3_bind_text(s.get(), 1, type, -1, SQLITE_STATIC);
  sqlite3_bind_text(s.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  return s.Step("reading the schema");
}

void EnsureTable(sqlite::Connection& db, SqliteTable& t, sqlite::Transaction* tx, const LogFunction& log) {
  const TableDef& def = *t.def;
  bool complete = ObjectExists(db, "table", def.name);
  for (const std::string& column : def.indexes) {
    complete = complete && ObjectExists(db, "index", IndexName(def, column));
  }
  if (!def.firedColumn.empty()) complete = complete && ObjectExists(db, "index", IndexName(def, def.firedColumn));
  // Columns are worth reading only when the table and its indexes exist; one documented column
  // lacking still sends the table through the creating branch.
  if (complete) {
    ReadColumns(db, t);
    for (const ColumnDef& c : def.columns) complete = complete && t.columns.count(c.name) != 0;
  }
  if (!complete) {
    std::optional<sqlite::Transaction> own;
    // SQLite does not nest BEGIN, so a transaction is opened only when the caller has none.
    if (tx == nullptr) own.emplace(db.get(), "creating table " + def.name);
    std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteSqliteName(def.name) + " (" +
                      QuoteSqliteName(kKeyColumn) + " INTEGER PRIMARY KEY";
    for (const ColumnDef& c : def.columns) sql += ", " + QuoteSqliteName(c.name) + " " + SqlType(c.type);
    sql += ")";
    db.Exec(sql.c_str(), "creating table " + def.name);
    // CREATE TABLE does nothing to an older table, so its real columns are read before looking for
    // those it lacks. They are added ahead of the indexes, which may name them. Types go unchecked
    // here; InsertRows checks those of the batch's columns.
    ReadColumns(db, t);
    AddMissingColumns(db, t, def.columns, log, false);
    for (const std::string& column : def.indexes) {
      sql = "CREATE INDEX IF NOT EXISTS " + QuoteSqliteName(IndexName(def, column)) + " ON " + QuoteSqliteName(def.name) +
            " (" + QuoteSqliteName(column) + ")";
      db.Exec(sql.c_str(), "creating an index of " + def.name);
    }
    if (!def.firedColumn.empty()) {
      // A partial index: it holds only the rows whose column is 1, and SQLite uses it only for
      // queries whose condition implies that.
      sql = "CREATE INDEX IF NOT EXISTS " + QuoteSqliteName(IndexName(def, def.firedColumn)) + " ON " +
            QuoteSqliteName(def.name) + " (" + QuoteSqliteName(def.firedColumn) + ") WHERE " +
            QuoteSqliteName(def.firedColumn) + " = 1";
      db.Exec(sql.c_str(), "creating an index of " + def.name);
    }
    if (own) own->Commit();
  }
  t.ready = true;
}

// Clearing `ready` is what makes InsertRows start over. `columns` may stay, since EnsureTable
// reads it afresh.
void Forget(SqliteTable& t) {
  t.ready = false;
  t.insert = sqlite::Statement();
  t.insertMany = sqlite::Statement();
  t.layout.clear();
}

void AddMissingColumns(sqlite::Connection& db, SqliteTable& t, const std::vector<ColumnDef>& columns,
                       const LogFunction& log, bool checkTypes) {
  for (const ColumnDef& c : columns) {
    auto it = t.columns.find(c.name);
    if (it == t.columns.end()) {
      std::string sql = "ALTER TABLE " + QuoteSqliteName(t.def->name) + " ADD COLUMN " + QuoteSqliteName(c.name) +
                        " " + SqlType(c.type);
      db.Exec(sql.c_str(), "adding column " + c.name + " to " + t.def->name);
      // Recorded at once, so that the next batch does not add the column again, which SQLite would
      // refuse as a duplicate.
      t.columns[c.name] = SqlType(c.type);
      log(kLogInformation, "added column " + c.name + " to " + t.def->name);
    } else if (checkTypes && !TakesType(it->second, c.type)) {
      throw std::invalid_argument("column " + c.name + " of " + t.def->name + " is " +
                                  (it->second.empty() ? std::string("untyped") : it->second) +
                                  " and cannot take the batch's " + SqlType(c.type) + " values");
    }
  }
}

// Both statements share the same column list and take values by position, so rows must be bound in
// the order of `columns`. There must be at least one column, as the parameter limit is divided by
// their number.
void PrepareInsert(sqlite::Connection& db, SqliteTable& t, const std::vector<ColumnDef>& columns) {
  std::string sql = "INSERT INTO " + QuoteSqliteName(t.def->name) + " (";
  std::string row = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      sql += ", ";
      row += ", ";
    }
    sql += QuoteSqliteName(columns[i].name);
    row += "?";
  }
  sql += ") VALUES ";
  row += ")";
  t.insert.Prepare(db.get(), sql + row, true);
  // A new limit of -1 changes nothing and only returns the current one.
  const auto parameters = static_cast<size_t>(sqlite3_limit(db.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  // With a limit of 999, 50 columns give 999 / 50 = 19 rows, while 10 columns give 99, cut to 32.
  // The floor of 1 keeps InsertRows' group loop advancing.
  t.rowsPerInsert = std::max<size_t>(1, std::min(kRowsPerInsert, parameters / columns.size()));
  std::string many = sql;
  many.reserve(sql.size() + t.rowsPerInsert * (row.size() + 2));
  for (size_t i = 0; i < t.rowsPerInsert; ++i) {
    if (i > 0) many += ", ";
    many += row;
  }
  t.insertMany.Prepare(db.get(), many, true);
}

namespace {

// Binds `count` rows from row `first` of `rows` to the parameters of `s`
// and runs it once.
void BindAndStep(sqlite::Connection& db, sqlite::Statement& s, const SqliteRows& rows, size_t first, size_t count,
                 const std::string& doing) {
  const int rc = rows.Bind(s.get(), first, count);
  if (rc != SQLITE_OK) sqlite::Fail(db.get(), rc, doing);
  s.Step(doing);
  // A statement must be reset before it can be bound again. The reset keeps the old bindings,
  // which the next Bind replaces.
  sqlite3_reset(s.get());
}

}  // namespace

// `batch` only supplies the columns; the values come from `rows`. With no rows nothing is
// inserted, but the table is still made or widened.
void InsertRows(sqlite::Connection& db, SqliteTable& t, Batch& batch, const SqliteRows& rows, const std::string& table,
                sqlite::Transaction& tx, const std::string& doing, const LogFunction& log) {
  const bool same = t.ready && t.insert && SameColumns(batch, t.layout);
  if (!same) {
    const std::vector<ColumnDef> columns = BatchColumns(batch, table);
    if (!t.ready) EnsureTable(db, t, &tx, log);
    // Columns must exist before PrepareInsert, because SQLite resolves column names when it
    // prepares. A column of an unfit type raises here, before any row is stored.
    AddMissingColumns(db, t, columns, log);
    PrepareInsert(db, t, columns);
    t.layout = ColumnLayout(batch);
    t.types.clear();
    for (const ColumnDef& c : columns) t.types.push_back(c.type);
  }
  if (rows.ColumnCount() != t.types.size()) throw std::logic_error("a batch's values do not fit its columns");
  // Full groups of rowsPerInsert rows go in one statement, the rest one by one.
  const size_t count = rows.RowCount();
  size_t r = 0;
  // With 70 rows and groups of 32, two steps store rows 0 to 31 and 32 to 63, and the loop below
  // stores the last 6 singly.
  for (; r + t.rowsPerInsert <= count; r += t.rowsPerInsert) BindAndStep(db, t.insertMany, rows, r, t.rowsPerInsert, doing);
  for (; r < count; ++r) BindAndStep(db, t.insert, rows, r, 1, doing);
  // The statements are kept for the next batch, and a reset alone would leave this batch's values
  // bound to them.
  sqlite3_clear_bindings(t.insert.get());
  sqlite3_clear_bindings(t.insertMany.get());
}

}  // namespace lp::store
