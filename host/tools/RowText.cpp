/*
 * Picks the typed getter by the column's type; any type but integer and date-time is shown as
 * UTF-8 text.
 */
#include "RowText.h"

#include <cstdio>

#include "logicprocessor/common/Utf.h"

namespace lp::tools {

std::string FieldDisplay(lp::rowset::Rowset& rowset, lp::rowset::Row& row, int32_t column) {
  switch (rowset.GetColumnType(column)) {
    case FieldTypeInteger: return std::to_string(row.GetFieldInteger(column));
    case FieldTypeDateTime: {
      const EventTimestamp s = row.GetFieldTimestamp(column);
      char text[40];
      // Every part is zero-padded to a fixed width, so month 3 prints as 03.
      std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", s.year, s.month, s.day, s.hour, s.minute,
                    s.second);
      return text;
    }
    default: return lp::text::ToUtf8(row.TextView(column));
  }
}

}  // namespace lp::tools
