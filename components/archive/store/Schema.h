// The tables the archive and the monitor write, and the rules every name and
// value obeys on its way into SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/Types.h"

namespace lp::store {

// One column: its name (upper case, [A-Z0-9_]) and its field type (FieldType code).
struct ColumnDef {
  std::string name;
  int32_t type;
};

// A table as it is created when missing: an integer key "ID" first, then
// `columns`, and one index per entry of `indexes` (a column name).
// `insertOrdered`, when set, is an indexed column whose values grow with the
// order rows are stored in (the time the host read them): PostgreSQL indexes
// it with a block-range (BRIN) index, which costs next to nothing per row.
// `firedColumn`, when set, is an integer column whose rows holding 1 are
// indexed apart (IX_<TABLE>_<COLUMN>, a partial index on the key): the newest
// of them are found without visiting any other row, and other rows cost no
// index entry. A query uses it by saying "<COLUMN> = 1" in those words.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> indexes;
  std::string insertOrdered;
  std::string firedColumn;
  // `textColumn`, when set, is a text column that searches look into for a
  // text it contains; its index is described in store/TextIndex.h.
  std::string textColumn;
};

// The name of the key column every table begins with. A batch cannot bring it.
inline constexpr std::string_view kKeyColumn = "ID";

const TableDef& SyslogMessagesTable();
const TableDef& W3celfEntriesTable();
const TableDef& MonitorDataTable();
const TableDef& SyslogTotalsTable();

// The table the archive's query text names: exactly
// "SELECT TOP 1 * FROM SYSLOG_MESSAGES" or "SELECT TOP 1 * FROM W3CELF_ENTRIES";
// null for any other text.
const TableDef* ArchiveTableForQuery(std::u16string_view query);

// Longest name either database accepts without truncating it.
inline constexpr size_t kMaxIdentifierLength = 63;

// Whether `name` may become an SQL identifier: 1 to 63 characters of
// [A-Z0-9_], not beginning with a digit. Identifiers are only ever made of
// names that pass, and are always written between double quotes.
bool IsValidIdentifier(std::string_view name);
// The same for a UTF-16 column name; on success `out` holds its ASCII form.
bool ToIdentifier(std::u16string_view name, std::string& out);

// Whether `type` is a FieldType code.
bool IsFieldType(int32_t type);

// Date-times are stored as text "YYYY-MM-DD HH:MM:SS.fffffffff" (every field of
// the record, in order, so the value comes back exactly and texts sort in
// time order). Writes the text into `out` (at least kTimestampTextSize bytes)
// and returns its length.
inline constexpr size_t kTimestampTextSize = 56;
size_t FormatTimestamp(const EventTimestamp& value, char* out);
// Reads a text made by FormatTimestamp; false when `text` is not one.
bool ParseTimestamp(std::string_view text, EventTimestamp& value);

// "NAME:6,OTHER:1": a column list as the spool keeps it, and back (false when
// the text is not such a list of valid names and field types).
std::string FormatColumnList(const std::vector<ColumnDef>& columns);
bool ParseColumnList(std::string_view text, std::vector<ColumnDef>& columns);

}  // namespace lp::store
