// A batch of rows as the stores read it: the archive's event rowsets and the
// monitor's reports both come in this shape.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/archive/RuleStates.h"
#include "logicprocessor/Types.h"

namespace lp::store {

// How far into one input (a file, by its path) a batch reaches: stored in
// the batch's own transaction, so that a later run of the same input goes on
// after it (docs/reliability.md).
struct InputMark {
  std::string input;
  int64_t offset = 0;
  std::string head;  // a hash of the input's first bytes, to tell another file of the same name
  // The position the writer last stored (-1: none yet), checked in the
  // transaction so that a writer another one replaced stores nothing;
  // kAnyPosition: not checked.
  static constexpr int64_t kAnyPosition = INT64_MIN;
  int64_t expected = kAnyPosition;
};

// Raised in a batch's transaction when the stored position is not the one
// the writer expected: another reader has taken the input over.
class PositionMoved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raises PositionMoved when `stored` (-1: no row) is not what `mark` expects.
inline void CheckExpected(const InputMark& mark, int64_t stored) {
  if (mark.expected == InputMark::kAnyPosition || mark.expected == stored) return;
  throw PositionMoved("the stored position of " + mark.input + " is " + std::to_string(stored) + ", not " +
                      std::to_string(mark.expected) + ": another reader took it over; nothing stored");
}

class Batch {
 public:
  virtual ~Batch() = default;
  // The input position to store with the batch; null: none.
  virtual const InputMark* Mark() { return nullptr; }
  // Rule state rows to store in the batch's transaction (with the mark); null: none.
  virtual const std::vector<lp::archive::RuleStateRow>* RuleStates() { return nullptr; }
  // A batch replayed from the spool: its id, stored in the same transaction,
  // so that a batch the database holds already is not stored again. Null: a
  // batch stored for the first time.
  virtual const std::string* BatchId() { return nullptr; }
  virtual int32_t ColumnCount() = 0;
  virtual std::u16string_view ColumnName(int32_t column) = 0;
  // FieldType code of the column.
  virtual int32_t ColumnType(int32_t column) = 0;
  virtual int32_t RowCount() = 0;
  // False for a row that is not to be stored.
  virtual bool IsKept(int32_t row) = 0;
  // Values of a kept row; a text stays valid until the batch changes.
  virtual std::u16string_view Text(int32_t row, int32_t column) = 0;
  virtual int32_t Integer(int32_t row, int32_t column) = 0;
  virtual EventTimestamp Timestamp(int32_t row, int32_t column) = 0;
};

// An EventRowset as a batch: the rows it did not discard.
class RowsetBatch final : public Batch {
 public:
  explicit RowsetBatch(EventRowset* rowset, const InputMark* mark = nullptr,
                       const std::vector<lp::archive::RuleStateRow>* states = nullptr)
      : rowset(rowset), mark(mark), states(states) {}
  const InputMark* Mark() override { return mark; }
  const std::vector<lp::archive::RuleStateRow>* RuleStates() override { return states; }
  int32_t ColumnCount() override { return rowset->GetColumnCount(); }
  std::u16string_view ColumnName(int32_t column) override {
    const char16_t* name = rowset->GetColumnName(column);
    return name == nullptr ? std::u16string_view() : std::u16string_view(name);
  }
  int32_t ColumnType(int32_t column) override { return rowset->GetColumnType(column); }
  int32_t RowCount() override { return rowset->GetRowCount(); }
  bool IsKept(int32_t row) override { return !rowset->IsRowDiscarded(row); }
  std::u16string_view Text(int32_t row, int32_t column) override {
    EventRow* r = Row(row);
    const char16_t* text = r->GetFieldText(column);
    return std::u16string_view(text, static_cast<size_t>(r->GetFieldTextLength(column)));
  }
  int32_t Integer(int32_t row, int32_t column) override {
    return Row(row)->GetFieldInteger(column);
  }
  EventTimestamp Timestamp(int32_t row, int32_t column) override {
    return Row(row)->GetFieldTimestamp(column);
  }

 private:
  EventRow* Row(int32_t row) {
    if (row != currentIndex) {
      current = rowset->GetRow(row);
      currentIndex = row;
    }
    return current;
  }
  EventRowset* rowset;
  const InputMark* mark;
  const std::vector<lp::archive::RuleStateRow>* states;
  EventRow* current = nullptr;
  int32_t currentIndex = -1;
};

// What the store reads of a batch besides its rows, copied: its columns, its
// mark and its rule states. A store that goes on after the batch is gone
// (its rows converted beforehand) reads these; it has no rows of its own.
class BatchShape final : public Batch {
 public:
  explicit BatchShape(Batch& batch) {
    for (int32_t c = 0; c < batch.ColumnCount(); ++c) {
      names.emplace_back(batch.ColumnName(c));
      types.push_back(batch.ColumnType(c));
    }
    if (const InputMark* m = batch.Mark()) mark = *m;
    if (const auto* s = batch.RuleStates()) states = *s;
    hasMark = batch.Mark() != nullptr;
    hasStates = batch.RuleStates() != nullptr;
  }
  const InputMark* Mark() override { return hasMark ? &mark : nullptr; }
  const std::vector<lp::archive::RuleStateRow>* RuleStates() override { return hasStates ? &states : nullptr; }
  int32_t ColumnCount() override { return static_cast<int32_t>(names.size()); }
  std::u16string_view ColumnName(int32_t column) override { return names.at(static_cast<size_t>(column)); }
  int32_t ColumnType(int32_t column) override { return types.at(static_cast<size_t>(column)); }
  int32_t RowCount() override { return 0; }
  bool IsKept(int32_t) override { return false; }
  std::u16string_view Text(int32_t, int32_t) override { return {}; }
  int32_t Integer(int32_t, int32_t) override { return 0; }
  EventTimestamp Timestamp(int32_t, int32_t) override { return {}; }

 private:
  std::vector<std::u16string> names;
  std::vector<int32_t> types;
  InputMark mark;
  std::vector<lp::archive::RuleStateRow> states;
  bool hasMark = false;
  bool hasStates = false;
};

}  // namespace lp::store
