/*
 * Decodes a spooled payload into typed fields, entirely in the constructor; the accessors then
 * only index the result. Reader moves through the bytes without copying them, so the order of the
 * reads has to follow the layout of the format. A payload that fails a check raises before the
 * object exists.
 */
#include "store/SpooledRows.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "logicprocessor/common/Utf.h"

namespace lp::store {
namespace {

// Reads big-endian numbers and byte runs from COPY data, checking every length.
class Reader {
 public:
  explicit Reader(std::string_view data) : data(data) {}
  // The casts to unsigned char come first because a signed char 0x80 would widen to 0xFFFFFF80 and
  // spoil the higher bytes.
  uint32_t U32() {
    const std::string_view b = Bytes(4);
    return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
  }
  uint16_t U16() {
    const std::string_view b = Bytes(2);
    return static_cast<uint16_t>(static_cast<unsigned char>(b[0]) << 8 | static_cast<unsigned char>(b[1]));
  }
  std::string_view Bytes(size_t n) {
    // `at` never passes the size, so the subtraction cannot wrap, whereas `at + n` could overflow
    // for a huge n.
    if (data.size() - at < n) throw std::invalid_argument("the spooled batch ends too early");
    const std::string_view out = data.substr(at, n);
    at += n;
    return out;
  }
  bool AtEnd() const { return at == data.size(); }

 private:
  std::string_view data;
  size_t at = 0;
};

constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its terminating zero

}  // namespace

SpooledRows::SpooledRows(const SpooledBatch& entry)
    : batchId(entry.batchId), columns(entry.columns), hasMark(entry.hasMark), mark(entry.mark) {
  for (const ColumnDef& c : columns) names.push_back(lp::text::ToUtf16(c.name));
  Reader in(entry.payload);
  if (in.Bytes(sizeof kSignature) != std::string_view(kSignature, sizeof kSignature)) {
    throw std::invalid_argument("the spooled batch is not COPY data");
  }
  in.U32();                  // flags
  in.Bytes(in.U32());        // header extension
  // Each row starts with its field count; 0xFFFF in that place is the trailer that ends the data.
  for (uint16_t fields = in.U16(); fields != 0xFFFF; fields = in.U16()) {
    if (fields != columns.size()) throw std::invalid_argument("a spooled row does not have the batch's columns");
    for (const ColumnDef& c : columns) {
      const uint32_t length = in.U32();
      // This length marks a null, which Field cannot represent.
      if (length == 0xFFFFFFFF) throw std::invalid_argument("a spooled row holds a null");
      const std::string_view bytes = in.Bytes(length);
      Field field;
      if (c.type == FieldTypeInteger) {
        if (length != 4) throw std::invalid_argument("a spooled integer is not four bytes");
        field.integer = static_cast<int32_t>(Reader(bytes).U32());
      } else if (c.type == FieldTypeText) {
        field.text = lp::text::ToUtf16(bytes);
      } else if (!ParseTimestamp(bytes, field.stamp)) {
        throw std::invalid_argument("a spooled date-time does not read: " + std::string(bytes));
      }
      // Value finds a field at row * columns + column, for example index 7 for row 2, column 1 of
      // three columns, which relies on the field count check above.
      values.push_back(std::move(field));
    }
    ++rowCount;
  }
  if (!in.AtEnd()) throw std::invalid_argument("the spooled batch goes on after its end");
}

}  // namespace lp::store
