/*
 * Holds a batch of table rows that a caller fills cell by cell and database code reads back
 * through the store::Batch interface. Columns are addressed by index, so a caller resolves each
 * name with Column, calls AddRow for each report and sets the cells. Clear resets just the row
 * count, and AddRow then reuses the row buffers.
 */
#include "ReportRows.h"

#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::monitor {

// Keeps a reference to the definition, not a copy, so the definition must outlive this object.
ReportRows::ReportRows(const store::TableDef& def) : def(def) {
  for (const store::ColumnDef& c : def.columns) names.push_back(lp::text::ToUtf16(c.name));
}

int32_t ReportRows::Column(std::string_view name) const {
  for (size_t i = 0; i < def.columns.size(); ++i) {
    if (def.columns[i].name == name) return static_cast<int32_t>(i);
  }
  throw std::logic_error("no column " + std::string(name) + " in " + def.name);
}

int32_t ReportRows::AddRow() {
  const size_t columns = def.columns.size();
  if (static_cast<size_t>(rowCount) == rows.size()) {
    // Each row has a cell of all three kinds per column, so a column index needs no translation.
    rows.push_back(Row{std::vector<std::u16string>(columns), std::vector<int32_t>(columns),
                       std::vector<EventTimestamp>(columns)});
  } else {
    Row& row = rows[static_cast<size_t>(rowCount)];
    for (auto& text : row.texts) text.clear();
    row.integers.assign(columns, 0);
    row.stamps.assign(columns, EventTimestamp{});
  }
  return rowCount++;
}

void ReportRows::SetText(int32_t row, int32_t column, std::u16string_view value) {
  At(row).texts[static_cast<size_t>(column)] = value;
}

void ReportRows::SetInteger(int32_t row, int32_t column, int32_t value) {
  At(row).integers[static_cast<size_t>(column)] = value;
}

void ReportRows::SetTimestamp(int32_t row, int32_t column, const EventTimestamp& value) {
  At(row).stamps[static_cast<size_t>(column)] = value;
}

}  // namespace lp::monitor
