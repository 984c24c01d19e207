// The event rowset the host fills: one batch of rows with a fixed list of
// columns, handed to the engine as an EventRowset.
//
// Conventions:
//  1. Made once per batch shape and reused: Clear() empties it for the next
//     batch and keeps every buffer, so filling and reading rows allocates
//     nothing once the rowset has held a batch as large as the current one
//     (a text longer than any before it grows its buffer once).
//  2. One thread at a time uses a rowset and its rows (as the contract says).
//  3. Failures: std::out_of_range for a row or column index outside the
//     rowset; std::invalid_argument for a field name that is not a column, a
//     null text or name, or a value of the wrong type for its column.
//  4. Row pointers (GetRow, AddRow, MutableRow) stay valid until the rowset is
//     destroyed; Clear() and AddRow() never move a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/Export.h"
#include "logicprocessor/Types.h"

namespace lp::rowset {

// One column of a rowset: its field name and its type.
struct Column {
  std::u16string name;
  FieldType type;
};

class Rowset;

// The column list of a rowset, shared by the rowset and its rows.
struct Layout;

// Where the value of a column lives: its type, and its index in the row's
// value array of that type.
struct ColumnSlot {
  int32_t type;
  int32_t index;
};

// One row of a Rowset. A new row (AddRow) holds empty texts, zero integers
// and zero timestamps until set.
class LP_COMPONENT_API Row final : public EventRow {
 public:
  // Setters by column index; the column must have the value's type.
  void SetText(int32_t column, std::u16string_view text);
  // The same from UTF-8, converted straight into the field (invalid
  // sequences become U+FFFD, as lp::text::AppendUtf16 does).
  void SetTextFromUtf8(int32_t column, std::string_view text);
  void SetInteger(int32_t column, int32_t value) {
    integers[static_cast<size_t>(Slot(column, FieldTypeInteger))] = value;
  }
  void SetTimestamp(int32_t column, const EventTimestamp& value) {
    timestamps[static_cast<size_t>(Slot(column, FieldTypeDateTime))] = value;
  }

  // EventRow.
  int32_t GetFieldType(int32_t column) override;
  const char16_t* GetFieldText(int32_t column) override;
  const char16_t* GetFieldTextByName(const char16_t* name) override;
  EventTime GetFieldTimeByName(const char16_t* name) override;
  EventDate GetFieldDateByName(const char16_t* name) override;
  EventTimestamp GetFieldTimestamp(int32_t column) override;
  EventTimestamp GetFieldTimestampByName(const char16_t* name) override;
  int32_t GetFieldInteger(int32_t column) override;
  void SetFieldTextByName(const char16_t* text, const char16_t* name) override;
  void SetFieldIntegerByName(int32_t value, const char16_t* name) override;
  int32_t GetFieldTextLength(int32_t column) override;
  int32_t GetColumnIndex(const char16_t* name) override;
  uint64_t GetLayoutId() override;
  int32_t GetColumnCount() override;
  const char16_t* GetColumnName(int32_t column) override;

  // The text of a text column as a view (its length included).
  std::u16string_view TextView(int32_t column) const;

  ~Row();

 private:
  friend class Rowset;
  explicit Row(const Layout* layout);
  // Slot of `column` in the value array of its type, after checking the
  // index and the type (every field read and write goes through here).
  int32_t Slot(int32_t column, FieldType type) const {
    if (static_cast<size_t>(static_cast<uint32_t>(column)) >= slotCount) ThrowBadSlot(column, type);
    const ColumnSlot& slot = slots[static_cast<size_t>(column)];
    if (slot.type != type) ThrowBadSlot(column, type);
    return slot.index;
  }
  // Raises the error of a column index outside the row or of another type.
  [[noreturn]] void ThrowBadSlot(int32_t column, FieldType type) const;
  int32_t ColumnByName(const char16_t* name) const;
  void Reset();

  const Layout* layout;
  const ColumnSlot* slots;  // the layout's, one a column
  size_t slotCount;
  std::vector<std::u16string> texts;
  std::vector<int32_t> integers;
  std::vector<EventTimestamp> timestamps;
  bool discarded = false;
  // Whether a text of the row may hold more than Rowset::kKeptTextCapacity
  // (so that Clear looks at the texts of those rows only).
  bool longText = false;
};

// A batch of event rows with a fixed column list.
class LP_COMPONENT_API Rowset final : public EventRowset {
 public:
  // Raises std::invalid_argument for an empty or duplicate column name or a
  // type that is not a FieldType.
  explicit Rowset(std::vector<Column> columns);
  ~Rowset();
  Rowset(const Rowset&) = delete;
  Rowset& operator=(const Rowset&) = delete;

  // Appends a row (reusing the storage of a row a Clear() emptied) and returns it.
  Row& AddRow();
  // Row `row` as the host's type.
  Row& MutableRow(int32_t row);
  // Empties the rowset for the next batch: no rows, no discards, ArchiveDone
  // count back to 0. Storage is kept, except that of texts longer than
  // kKeptTextCapacity code units, which is freed.
  void Clear();
  static constexpr size_t kKeptTextCapacity = 16384;
  // How many times ArchiveDone was called since the rowset was made or cleared.
  int32_t GetArchiveDoneCount() const;
  // Number of rows not discarded.
  int32_t GetKeptRowCount() const;
  // The columns, in order.
  const std::vector<Column>& GetColumns() const;

  // EventRowset.
  void DiscardRow(int32_t row) override;
  int32_t GetRowCount() override;
  EventRow* GetRow(int32_t row) override;
  int32_t GetColumnCount() override;
  const char16_t* GetColumnName(int32_t column) override;
  void ArchiveDone() override;
  bool IsRowDiscarded(int32_t row) override;
  int32_t GetColumnType(int32_t column) override;
  int32_t GetColumnIndex(const char16_t* name) override;

 private:
  Row& CheckedRow(int32_t row) const;

  std::unique_ptr<Layout> layout;
  std::vector<std::unique_ptr<Row>> rows;  // rows[0, rowCount) are in use
  int32_t rowCount = 0;
  std::atomic<int32_t> archiveDoneCount{0};
};

}  // namespace lp::rowset
