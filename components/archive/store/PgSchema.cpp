#include "store/PgSchema.h"

#include <stdexcept>

#include "logicprocessor/common/Ascii.h"
#include "store/PgConnection.h"

namespace lp::store {
namespace {

// Whether a column of PostgreSQL type `dataType` takes values of field type `type`
// in binary COPY form.
bool TakesType(const std::string& dataType, int32_t type) {
  if (type == FieldTypeInteger) return dataType == "integer";
  return dataType == "text" || dataType == "character varying";
}

// Date-times are texts that sort in time order byte by byte: the "C"
// collation keeps their index fast whatever the database's locale.
const char* PgType(int32_t type) {
  if (type == FieldTypeInteger) return "INTEGER";
  return type == FieldTypeDateTime ? "TEXT COLLATE \"C\"" : "TEXT";
}

void ReadColumns(PGconn* conn, PgTable& t) {
  const std::string name = lp::text::AsciiLower(t.def->name);
  PgResult r = ExecParams(conn,
                          "SELECT column_name, data_type FROM information_schema.columns "
                          "WHERE table_schema = current_schema() AND table_name = $1",
                          {name.c_str()}, "reading the columns of " + t.def->name);
  t.columns.clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    t.columns[PQgetvalue(r.get(), i, 0)] = PQgetvalue(r.get(), i, 1);
  }
}

void AddColumn(PGconn* conn, const TableDef& def, const ColumnDef& c) {
  Exec(conn, "ALTER TABLE " + QuotePgName(def.name) + " ADD COLUMN IF NOT EXISTS " + QuotePgName(c.name) + " " +
                 PgType(c.type),
       "adding column " + c.name + " to " + def.name);
}

[[noreturn]] void RaiseWrongType(const PgTable& t, const ColumnDef& c, const std::string& has) {
  throw std::invalid_argument("column " + c.name + " of " + t.def->name + " is " + has +
                              " and cannot take the batch's " + PgType(c.type) + " values");
}

}  // namespace

std::string QuotePgName(std::string_view identifier) { return "\"" + lp::text::AsciiLower(identifier) + "\""; }

void EnsureTable(PGconn* conn, PgTable& t) {
  if (t.ensured) return;
  const TableDef& def = *t.def;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + QuotePgName(def.name) + " (" + QuotePgName(kKeyColumn) +
                    " BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
  for (const ColumnDef& c : def.columns) sql += ", " + QuotePgName(c.name) + " " + PgType(c.type);
  sql += ")";
  for (int attempt = 0;; ++attempt) {
    try {
      Exec(conn, sql, "creating table " + def.name);
      ReadColumns(conn, t);
      // An older table gets the documented columns it lacks.
      for (const ColumnDef& c : def.columns) {
        if (t.columns.count(lp::text::AsciiLower(c.name)) == 0) AddColumn(conn, def, c);
      }
      for (const std::string& column : def.indexes) {
        // A B-tree index takes a search and a WAL record per row; a BRIN
        // index over a column that grows with the insertion order only
        // summarizes each range of pages once it is full.
        const bool blockRange = column == def.insertOrdered;
        Exec(conn, "CREATE INDEX IF NOT EXISTS " + QuotePgName("IX_" + def.name + "_" + column) + " ON " +
                       QuotePgName(def.name) + (blockRange ? " USING brin (" : " (") + QuotePgName(column) + ")" +
                       (blockRange ? " WITH (autosummarize = on)" : ""),
             "creating an index of " + def.name);
      }
      if (!def.firedColumn.empty()) {
        Exec(conn, "CREATE INDEX IF NOT EXISTS " + QuotePgName("IX_" + def.name + "_" + def.firedColumn) + " ON " +
                       QuotePgName(def.name) + " (" + QuotePgName(kKeyColumn) + ") WHERE " +
                       QuotePgName(def.firedColumn) + " = 1",
             "creating an index of " + def.name);
      }
      break;
    } catch (const PgError& e) {
      // Two connections creating the same table at once: the loser sees a
      // duplicate, and the table is there on a later try (each try finds
      // more of it made).
      if (!MadeMeanwhile(e) || attempt >= 3) throw;
    }
  }
  ReadColumns(conn, t);
  t.ensured = true;
}

bool LacksColumns(const PgTable& t, const std::vector<ColumnDef>& columns) {
  bool lacks = false;
  for (const ColumnDef& c : columns) {
    auto it = t.columns.find(lp::text::AsciiLower(c.name));
    if (it == t.columns.end()) {
      lacks = true;
    } else if (!TakesType(it->second, c.type)) {
      RaiseWrongType(t, c, it->second);
    }
  }
  return lacks;
}

void AddMissingColumns(PGconn* conn, PgTable& t, const std::vector<ColumnDef>& columns, const LogFunction& log) {
  bool added = false;
  for (const ColumnDef& c : columns) {
    if (t.columns.count(lp::text::AsciiLower(c.name)) != 0) continue;
    AddColumn(conn, *t.def, c);
    log(kLogInformation, "added column " + c.name + " to " + t.def->name);
    added = true;
  }
  if (added) ReadColumns(conn, t);
  for (const ColumnDef& c : columns) {
    auto it = t.columns.find(lp::text::AsciiLower(c.name));
    if (it == t.columns.end()) RaiseWrongType(t, c, "missing");
    if (!TakesType(it->second, c.type)) RaiseWrongType(t, c, it->second);
  }
}

}  // namespace lp::store
