/*
 * Flattens a batch into one list of values, row after row, whose texts lie end to end in a shared
 * buffer, then binds any run of those rows to a statement. Encode must come before Bind, and Trim
 * may discard what was encoded.
 */
#include "store/SqliteRows.h"

#include <climits>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"
#include "store/Schema.h"

namespace lp::store {
namespace {

// Beyond this the buffer is given back after the batch (very long texts).
constexpr size_t kKeptBufferBytes = 4u << 20;

}  // namespace

// Clearing keeps the capacity, so an object used again seldom allocates. Rows that are not kept
// leave no gap: row numbers in Bind count kept rows only.
void SqliteRows::Encode(Batch& batch, const std::string& table) {
  values.clear();
  pending.clear();
  rows = 0;
  const int32_t columnCount = batch.ColumnCount();
  columns = columnCount > 0 ? static_cast<size_t>(columnCount) : 0;
  std::vector<int32_t> types(columns);
  for (size_t c = 0; c < columns; ++c) types[c] = batch.ColumnType(static_cast<int32_t>(c));
  const int32_t rowCount = batch.RowCount();
  for (int32_t r = 0; r < rowCount; ++r) {
    if (!batch.IsKept(r)) continue;
    ++rows;
    for (size_t c = 0; c < columns; ++c) {
      const auto column = static_cast<int32_t>(c);
      if (types[c] == FieldTypeText) {
        const size_t offset = values.size();
        std::u16string_view text = batch.Text(r, column);
        // One UTF-16 unit becomes at most three UTF-8 bytes, so this limit keeps the converted
        // size within int32_t.
        if (text.size() > INT_MAX / 3) throw std::invalid_argument("a text of " + table + " is too long to store");
        lp::text::AppendUtf8(text, values);
        // An offset is stored, not a pointer, because later appends may move the buffer.
        pending.push_back({offset, static_cast<int32_t>(values.size() - offset), 0});
      } else if (types[c] == FieldTypeInteger) {
        pending.push_back({0, -1, batch.Integer(r, column)});
      } else if (IsFieldType(types[c])) {
        const size_t offset = values.size();
        // Makes room for the longest timestamp, then cuts back to the characters written.
        values.resize(offset + kTimestampTextSize);
        const size_t n = FormatTimestamp(batch.Timestamp(r, column), values.data() + offset);
        values.resize(offset + n);
        pending.push_back({offset, static_cast<int32_t>(n), 0});
      } else {
        // Not a field type: the store refuses the batch when it reads its columns.
        pending.push_back({0, -1, 0});
      }
    }
  }
}

// With 3 columns, first = 2 and count = 2 cover values 6 to 11, bound to parameters 1 to 6.
int SqliteRows::Bind(sqlite3_stmt* stmt, size_t first, size_t count) const {
  const size_t begin = first * columns;
  const size_t end = (first + count) * columns;
  for (size_t i = begin; i < end; ++i) {
    const Value& v = pending[i];
    const int parameter = static_cast<int>(i - begin + 1);
    // SQLITE_STATIC makes no copy, so the rows must stay unchanged while the statement may still
    // read them. An empty text has size 0 and is bound as text, not as an integer.
    const int rc = v.size < 0 ? sqlite3_bind_int(stmt, parameter, v.integer)
                              : sqlite3_bind_text(stmt, parameter, values.data() + v.offset, v.size, SQLITE_STATIC);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

void SqliteRows::Trim() {
  // Swapping with an empty object releases the memory, which clear() would keep.
  if (values.capacity() > kKeptBufferBytes) std::string().swap(values);
  if (pending.capacity() * sizeof(Value) > kKeptBufferBytes) std::vector<Value>().swap(pending);
}

}  // namespace lp::store
