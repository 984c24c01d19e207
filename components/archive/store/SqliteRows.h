// The kept rows of one batch as an SQLite INSERT binds them: every text
// converted to UTF-8 and every date-time formatted into one buffer. Made by
// the thread that stores the batch before it waits for the connection, so
// that the connection is held only for SQLite's own work.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Batch.h"

namespace lp::store {

class SqliteRows {
 public:
  // Reads the kept rows of `batch` (of table `table`, for messages). Raises
  // std::invalid_argument for a text too long to store; the batch's columns
  // are checked later, by the store, only when it keeps rows.
  void Encode(Batch& batch, const std::string& table);
  // Rows kept, and values per row (the batch's columns).
  size_t RowCount() const { return rows; }
  size_t ColumnCount() const { return columns; }
  // Binds the values of `count` rows from row `first` to the parameters of
  // `stmt` in order. Returns SQLite's code of the first bind that failed, or SQLITE_OK.
  int Bind(sqlite3_stmt* stmt, size_t first, size_t count) const;
  // Gives memory back after a batch of very long texts.
  void Trim();

 private:
  // A value waiting to be bound: a text in `values` or an integer.
  struct Value {
    size_t offset;
    int32_t size;  // -1: an integer
    int32_t integer;
  };
  std::string values;
  std::vector<Value> pending;
  size_t rows = 0;
  size_t columns = 0;
};

}  // namespace lp::store
