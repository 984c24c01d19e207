// The reports of one batch for one table (MONITOR_DATA or SYSLOG_TOTALS),
// held here, as the database code reads a batch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Batch.h"
#include "store/Schema.h"

namespace lp::monitor {

class ReportRows final : public store::Batch {
 public:
  explicit ReportRows(const store::TableDef& def);

  // The index of the column `name`; raises std::logic_error for a name the
  // table does not have. Looked up once, then used for every row.
  int32_t Column(std::string_view name) const;
  // Appends a row whose values are all 0 or empty; its index.
  int32_t AddRow();
  void SetText(int32_t row, int32_t column, std::u16string_view value);
  void SetInteger(int32_t row, int32_t column, int32_t value);
  void SetTimestamp(int32_t row, int32_t column, const EventTimestamp& value);
  // Drops the rows; the storage stays for the next batch.
  void Clear() { rowCount = 0; }

  int32_t ColumnCount() override { return static_cast<int32_t>(def.columns.size()); }
  std::u16string_view ColumnName(int32_t c) override { return names[static_cast<size_t>(c)]; }
  int32_t ColumnType(int32_t c) override { return def.columns[static_cast<size_t>(c)].type; }
  int32_t RowCount() override { return rowCount; }
  bool IsKept(int32_t) override { return true; }
  std::u16string_view Text(int32_t row, int32_t c) override { return At(row).texts[static_cast<size_t>(c)]; }
  int32_t Integer(int32_t row, int32_t c) override { return At(row).integers[static_cast<size_t>(c)]; }
  EventTimestamp Timestamp(int32_t row, int32_t c) override { return At(row).stamps[static_cast<size_t>(c)]; }

 private:
  struct Row {
    std::vector<std::u16string> texts;
    std::vector<int32_t> integers;
    std::vector<EventTimestamp> stamps;
  };
  Row& At(int32_t row) { return rows[static_cast<size_t>(row)]; }

  const store::TableDef& def;
  std::vector<std::u16string> names;
  std::vector<Row> rows;  // the first rowCount are in use
  int32_t rowCount = 0;
};

}  // namespace lp::monitor
