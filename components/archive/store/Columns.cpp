/*
 * Checks the column headers of a batch before a table takes them, and remembers a header so that a
 * later batch can be compared with it. BatchColumns converts and validates each name and stops at
 * the first bad column. ColumnLayout and SameColumns work on the raw UTF-16 names instead, without
 * conversion or validation.
 */
#include "store/Columns.h"

#include <set>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::store {

std::vector<ColumnDef> BatchColumns(Batch& batch, const std::string& table) {
  const int32_t count = batch.ColumnCount();
  if (count <= 0) throw std::invalid_argument("a batch for " + table + " has no columns");
  std::vector<ColumnDef> columns;
  columns.reserve(static_cast<size_t>(count));
  std::set<std::string> seen;
  for (int32_t i = 0; i < count; ++i) {
    ColumnDef c{{}, batch.ColumnType(i)};
    std::u16string_view name = batch.ColumnName(i);
    if (!ToIdentifier(name, c.name)) {
      throw std::invalid_argument("column name \"" + lp::text::ToUtf8(name) + "\" of a batch for " +
                                  table + " is not 1 to 63 characters of A-Z, 0-9 and _");
    }
    if (c.name == kKeyColumn) {
      throw std::invalid_argument("a batch for " + table + " brings the column ID, the table's key");
    }
    if (!IsFieldType(c.type)) {
      throw std::invalid_argument("column " + c.name + " of a batch for " + table + " has type " +
                                  std::to_string(c.type) + ", not a field type");
    }
    // Names are compared after conversion, so two raw names that convert to one identifier also
    // count as a repeat.
    if (!seen.insert(c.name).second) {
      throw std::invalid_argument("a batch for " + table + " brings the column " + c.name + " twice");
    }
    columns.push_back(std::move(c));
  }
  return columns;
}

bool SameColumns(Batch& batch, const std::vector<std::pair<std::u16string, int32_t>>& layout) {
  const int32_t count = batch.ColumnCount();
  // An empty layout matches nothing, not even a batch without columns, so a layout not yet filled
  // always gives false.
  if (layout.empty() || static_cast<size_t>(count) != layout.size()) return false;
  for (int32_t i = 0; i < count; ++i) {
    const auto& [name, type] = layout[static_cast<size_t>(i)];
    // Position counts: A, B against a remembered B, A is a different layout.
    if (batch.ColumnType(i) != type || batch.ColumnName(i) != name) return false;
  }
  return true;
}

std::vector<std::pair<std::u16string, int32_t>> ColumnLayout(Batch& batch) {
  std::vector<std::pair<std::u16string, int32_t>> layout;
  for (int32_t i = 0; i < batch.ColumnCount(); ++i) {
    // The name is copied because the batch hands out only a view of it.
    layout.emplace_back(std::u16string(batch.ColumnName(i)), batch.ColumnType(i));
  }
  return layout;
}

}  // namespace lp::store
