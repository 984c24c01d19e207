// Rows in the binary form of PostgreSQL's COPY: no value is ever escaped or
// written into SQL text, each one travels as its length and its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/Batch.h"
#include "store/Schema.h"

namespace lp::store {

class CopyEncoder {
 public:
  // Starts `out` afresh with the COPY header (its storage is kept, so a
  // caller that keeps one buffer allocates nothing once it is large enough).
  explicit CopyEncoder(std::string& out);
  void BeginRow(int16_t fieldCount);
  void Integer(int32_t value);
  // UTF-16 text, sent as UTF-8. PostgreSQL text cannot hold U+0000: it is
  // sent as U+FFFD.
  void Text(std::u16string_view text);
  // ASCII or UTF-8 text as it is.
  void Utf8(std::string_view text);
  // Ends the data with the COPY trailer.
  void Finish();

 private:
  // The text appended from `start` on, with each U+0000 as U+FFFD.
  void ReplaceZeros(size_t start);
  void Put16(uint16_t value);
  void Put32(uint32_t value);
  // Overwrites the four bytes at `at`.
  void PutAt(size_t at, uint32_t value);
  std::string& out;
};

// Rows that cannot be encoded (a text too long): kept nowhere.
class EncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Encodes the kept rows of a batch as COPY data, a part at a time, so that
// the server reads the first part while the next is made.
class RowEncoder {
 public:
  RowEncoder(std::string& out, Batch& batch, const std::vector<ColumnDef>& columns)
      : encoder(out), out(out), batch(batch), columns(columns), rowCount(batch.RowCount()) {}

  // Encodes rows until `bytes` more are in `out` or every row is (the
  // trailer too). Raises EncodeError.
  void More(size_t bytes);
  void All() { More(SIZE_MAX); }
  bool Done() const { return done; }

 private:
  CopyEncoder encoder;
  std::string& out;
  Batch& batch;
  const std::vector<ColumnDef>& columns;
  const int32_t rowCount;
  int32_t next = 0;
  bool done = false;
  std::array<char, kTimestampTextSize> stamp{};
};

}  // namespace lp::store
