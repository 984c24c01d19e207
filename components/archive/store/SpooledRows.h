// A batch read back from the spool: the rows of an entry's COPY data (the
// form CopyEncoder writes), as a Batch any database can store, with the
// entry's id and the input position it carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/Batch.h"
#include "store/Spool.h"

namespace lp::store {

class SpooledRows final : public Batch {
 public:
  // Reads the rows of `entry`. Raises std::invalid_argument for data that is
  // not what CopyEncoder writes for the entry's columns.
  explicit SpooledRows(const SpooledBatch& entry);

  const InputMark* Mark() override { return hasMark ? &mark : nullptr; }
  const std::string* BatchId() override { return &batchId; }
  int32_t ColumnCount() override { return static_cast<int32_t>(columns.size()); }
  std::u16string_view ColumnName(int32_t column) override { return names[static_cast<size_t>(column)]; }
  int32_t ColumnType(int32_t column) override { return columns[static_cast<size_t>(column)].type; }
  int32_t RowCount() override { return rowCount; }
  bool IsKept(int32_t) override { return true; }
  std::u16string_view Text(int32_t row, int32_t column) override { return Value(row, column).text; }
  int32_t Integer(int32_t row, int32_t column) override { return Value(row, column).integer; }
  EventTimestamp Timestamp(int32_t row, int32_t column) override { return Value(row, column).stamp; }

 private:
  struct Field {
    std::u16string text;
    int32_t integer = 0;
    EventTimestamp stamp{};
  };
  const Field& Value(int32_t row, int32_t column) const {
    return values[static_cast<size_t>(row) * columns.size() + static_cast<size_t>(column)];
  }

  std::string batchId;
  std::vector<ColumnDef> columns;
  std::vector<std::u16string> names;
  bool hasMark = false;
  InputMark mark;
  int32_t rowCount = 0;
  std::vector<Field> values;  // row after row
};

}  // namespace lp::store
