// How a test sees one field of the row being judged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/Types.h"

namespace lp::filter {

// One field as read from the row. A field the rowset has no column for is
// kMissing: it reads as the empty text and has no number.
struct FieldValue {
  enum class Kind { kMissing, kText, kInteger, kTimestamp };
  Kind kind = Kind::kMissing;
  std::u16string_view text;  // kText
  int32_t integer = 0;       // kInteger
  EventTimestamp timestamp{};  // kTimestamp
};

// The text form of a field: a text as it is, an integer in decimal, a
// date-time as "YYYY-MM-DD HH:MM:SS", a missing field as "". Lives on the
// stack of the test that asks for it.
class RowReader;
class FieldText {
 public:
  explicit FieldText(const FieldValue& value);
  // The text form of the field in `slot` of the row `reader` is bound to; a
  // text column is read as it is, with nothing in between (inline: every
  // text test of every filter starts here).
  inline FieldText(const RowReader& reader, uint32_t slot);
  std::u16string_view view() const { return view_; }

 private:
  void Format(const FieldValue& value);

  char16_t buffer_[24];
  std::u16string_view view_;
};

// The number of a field: an integer field's value, or a text field that is a
// whole decimal integer. Nothing otherwise.
std::optional<int64_t> FieldNumber(const FieldValue& value);

// Reads fields of one row through columns resolved once per rowset layout.
// The columns of the first few fields are kept inside the reader, so that a
// filter evaluated once per rule tried touches no storage of its own beyond it.
class RowReader {
 public:
  // `names` are the distinct field names of a filter, by slot number; they
  // must outlive the reader (the compiled program holds them).
  explicit RowReader(const std::vector<std::u16string>& names);
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // Makes `row` the row to read; resolves the columns when its layout is new.
  void Bind(EventRow* row) {
    if (row == nullptr || (!names_.empty() && (!resolved_ || row->GetLayoutId() != layoutId_))) {
      BindNew(row);
      return;
    }
    row_ = row;
  }

  FieldValue Read(uint32_t slot) const;
  // When the field in `slot` is a text column: its text into `text`, and true.
  bool ReadText(uint32_t slot, std::u16string_view& text) const {
    const Column& column = ColumnAt(slot);
    if (column.type != FieldTypeText) return false;  // a missing column has type 0
    const char16_t* data = row_->GetFieldText(column.index);
    const int32_t length = row_->GetFieldTextLength(column.index);
    if (length < 0) ThrowNegativeLength(slot);
    text = data != nullptr ? std::u16string_view(data, static_cast<size_t>(length)) : std::u16string_view();
    return true;
  }
  bool HasColumn(uint32_t slot) const { return ColumnAt(slot).index >= 0; }

 private:
  struct Column {
    int32_t index = -1;
    int32_t type = 0;
  };
  static constexpr size_t kInlineColumns = 4;

  const Column& ColumnAt(size_t slot) const {
    return slot < kInlineColumns ? inline_[slot] : more_[slot - kInlineColumns];
  }
  Column& ColumnAt(size_t slot) { return slot < kInlineColumns ? inline_[slot] : more_[slot - kInlineColumns]; }
  void Resolve(EventRow* row);
  void BindNew(EventRow* row);
  [[noreturn]] void ThrowNegativeLength(uint32_t slot) const;

  const std::vector<std::u16string>& names_;
  Column inline_[kInlineColumns];
  std::vector<Column> more_;  // the columns of the fields past the first few
  EventRow* row_ = nullptr;
  uint64_t layoutId_ = 0;
  bool resolved_ = false;
};

inline FieldText::FieldText(const RowReader& reader, uint32_t slot) {
  if (!reader.ReadText(slot, view_)) Format(reader.Read(slot));
}

}  // namespace lp::filter
