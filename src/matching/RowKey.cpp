/*
 * Turns chosen fields of a row into one string usable as a lookup key. SetFields parses the names;
 * Build then has Bind look up their columns, again only when the layout id changes, and AppendText
 * add each value behind its length.
 */
#include "matching/RowKey.h"

#include "logicprocessor/Types.h"

namespace lp {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void RowKey::SetFields(std::u16string_view fields) {
  fields_.clear();
  // Columns found for the old names must not be used for the new ones, even under the same layout.
  bound_ = false;
  while (!fields.empty()) {
    const size_t comma = fields.find(u',');
    const std::u16string_view name = Trimmed(fields.substr(0, comma));
    // Empty names are dropped, so "a, ,b" gives the two fields "a" and "b".
    if (!name.empty()) fields_.emplace_back(name);
    if (comma == std::u16string_view::npos) break;
    fields.remove_prefix(comma + 1);
  }
  columns_.assign(fields_.size(), -1);
}

void RowKey::Bind(EventRow& row) {
  const uint64_t layout = row.GetLayoutId();
  if (bound_ && layout == layout_) return;
  for (size_t i = 0; i < fields_.size(); ++i) columns_[i] = row.GetColumnIndex(fields_[i].c_str());
  layout_ = layout;
  bound_ = true;
}

void RowKey::AppendText(EventRow& row, size_t field, std::u16string& out) {
  const int32_t column = columns_[field];
  if (column < 0) return;
  switch (row.GetFieldType(column)) {
    case FieldTypeText: {
      const char16_t* text = row.GetFieldText(column);
      out.append(text, static_cast<size_t>(row.GetFieldTextLength(column)));
      return;
    }
    case FieldTypeInteger: {
      const std::string number = std::to_string(row.GetFieldInteger(column));
      out.append(number.begin(), number.end());
      return;
    }
    // Any other type is read as a timestamp, without zero padding: 2024-3-5 7:4:9.
    default: {
      const EventTimestamp s = row.GetFieldTimestamp(column);
      const std::string stamp = std::to_string(s.year) + "-" + std::to_string(s.month) + "-" +
                                std::to_string(s.day) + " " + std::to_string(s.hour) + ":" +
                                std::to_string(s.minute) + ":" + std::to_string(s.second);
      out.append(stamp.begin(), stamp.end());
      return;
    }
  }
}

void RowKey::Build(EventRow& row, std::u16string& key) {
  key.clear();
  Bind(row);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const size_t lengthAt = key.size();
    // Two units hold the place of the length, which is known only after the text is appended.
    key.append(2, u'\0');
    AppendText(row, i, key);
    const size_t length = key.size() - lengthAt - 2;
    // Low 16 bits first: a length of 70000 is stored as 4464 and 1, since 70000 = 65536 + 4464.
    key[lengthAt] = static_cast<char16_t>(length & 0xFFFF);
    key[lengthAt + 1] = static_cast<char16_t>(length >> 16);
  }
}

}  // namespace lp
