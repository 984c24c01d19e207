// Rows in the binary form of PostgreSQL's COPY: no value is ever escaped or
// written into SQL text, each one travels as its length and its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace lp::store
