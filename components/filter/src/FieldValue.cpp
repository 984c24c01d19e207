/*
 * Turns the columns of a row into values that filter tests can compare, as text or as a number.
 * RowReader binds to a row, looks up the column and type of each field name when the layout is
 * new, and from then on reads by slot number. FieldText and FieldNumber convert what Read returns.
 * A row must be bound before Read is called, and a text view stays tied to the row it came from.
 */
#include "FieldValue.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "TextSearch.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter {

FieldText::FieldText(const FieldValue& value) { Format(value); }

void FieldText::Format(const FieldValue& value) {
  switch (value.kind) {
    case FieldValue::Kind::kText:
      view_ = value.text;
      break;
    case FieldValue::Kind::kInteger:
      view_ = FormatInteger(value.integer, buffer_);
      break;
    case FieldValue::Kind::kTimestamp: {
      const EventTimestamp& t = value.timestamp;
      char narrow[sizeof buffer_ / sizeof buffer_[0]];
      // A date-time with a four-digit year takes 19 characters, such as 2024-03-05 07:08:09, so it
      // fits in the 24 with its terminator. snprintf returns the length it wanted to write, not
      // what it wrote, hence the clamp below.
      const int n = std::snprintf(narrow, sizeof narrow, "%04d-%02u-%02u %02u:%02u:%02u",
                                  static_cast<int>(t.year), static_cast<unsigned>(t.month),
                                  static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
      // Out-of-range members can make the text longer than the buffer; the
      // text is then cut, which no valid date-time needs.
      const size_t length = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof narrow - 1);
      for (size_t i = 0; i < length; ++i) buffer_[i] = static_cast<char16_t>(narrow[i]);
      view_ = std::u16string_view(buffer_, length);
      break;
    }
    // view_ keeps its default, the empty text.
    case FieldValue::Kind::kMissing:
      break;
  }
}

std::optional<int64_t> FieldNumber(const FieldValue& value) {
  switch (value.kind) {
    case FieldValue::Kind::kInteger:
      return value.integer;
    case FieldValue::Kind::kText:
      return ParseInteger(value.text);
    // A date-time and a missing field have no number.
    default:
      return std::nullopt;
  }
}

RowReader::RowReader(const std::vector<std::u16string>& names)
    : names_(names), more_(names.size() > kInlineColumns ? names.size() - kInlineColumns : 0) {}

void RowReader::BindNew(EventRow* row) {
  if (row == nullptr) throw std::invalid_argument("filter: no row to evaluate");
  row_ = row;
  // A filter that names no fields needs no layout, so the row is not asked for one.
  if (names_.empty()) return;
  const uint64_t layout = row->GetLayoutId();
  if (!resolved_ || layout != layoutId_) {
    // Cleared before Resolve, which can throw halfway through the columns; the next Bind then
    // resolves again instead of using a half-filled table.
    resolved_ = false;
    Resolve(row);
    layoutId_ = layout;
    resolved_ = true;
  }
}

void RowReader::ThrowNegativeLength(uint32_t slot) const {
  throw std::invalid_argument("filter: column " + lp::text::ToUtf8(names_[slot]) + " reports a negative text length");
}

void RowReader::Resolve(EventRow* row) {
  for (size_t i = 0; i < names_.size(); ++i) {
    Column& column = ColumnAt(i);
    column.index = row->GetColumnIndex(names_[i].c_str());
    // Type 0 marks a missing column, which is how ReadText tells it from a text column without
    // looking at the index.
    column.type = 0;
    if (column.index < 0) {
      column.index = -1;
      continue;
    }
    column.type = row->GetFieldType(column.index);
    if (column.type != FieldTypeText && column.type != FieldTypeInteger &&
        column.type != FieldTypeDateTime) {
      throw std::invalid_argument("filter: column " + lp::text::ToUtf8(names_[i]) +
                                  " has the unknown field type " + std::to_string(column.type));
    }
  }
}

FieldValue RowReader::Read(uint32_t slot) const {
  const Column& column = ColumnAt(slot);
  FieldValue value;
  if (column.index < 0) return value;
  switch (column.type) {
    case FieldTypeText: {
      const char16_t* text = row_->GetFieldText(column.index);
      const int32_t length = row_->GetFieldTextLength(column.index);
      // Checked before the cast to size_t, where -1 would become a huge length.
      if (length < 0) ThrowNegativeLength(slot);
      value.kind = FieldValue::Kind::kText;
      if (text != nullptr) value.text = std::u16string_view(text, static_cast<size_t>(length));
      break;
    }
    case FieldTypeInteger:
      value.kind = FieldValue::Kind::kInteger;
      value.integer = row_->GetFieldInteger(column.index);
      break;
    // Resolve has refused unknown types, so what is left here is a date-time.
    default:
      value.kind = FieldValue::Kind::kTimestamp;
      value.timestamp = row_->GetFieldTimestamp(column.index);
      break;
  }
  return value;
}

}  // namespace lp::filter
