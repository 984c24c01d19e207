/*
 * Builds PostgreSQL binary COPY data in a string the caller owns. CopyEncoder writes the header
 * when constructed, then field counts and length-prefixed values, and the trailer in Finish.
 * RowEncoder drives it over a batch and remembers the next row, so repeated calls to More continue
 * one stream until Done.
 */
#include "store/CopyEncoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::store {
namespace {

// Longest value the archive sends (PostgreSQL's own limit is 1 GB).
constexpr size_t kMaxValueBytes = 0x3FFFFFFF;

}  // namespace

CopyEncoder::CopyEncoder(std::string& out_) : out(out_) {
  // sizeof counts the terminating zero, which belongs to the signature: 11 bytes in all.
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its terminating zero
  out.assign(kSignature, sizeof(kSignature));
  Put32(0);  // flags
  Put32(0);  // header extension length
}

void CopyEncoder::BeginRow(int16_t fieldCount) { Put16(static_cast<uint16_t>(fieldCount)); }

void CopyEncoder::Integer(int32_t value) {
  // The length comes before the value: 258 is sent as 00 00 00 04, then 00 00 01 02.
  Put32(4);
  Put32(static_cast<uint32_t>(value));
}

void CopyEncoder::Text(std::u16string_view text) {
  // The text is converted straight into the data behind a length that is
  // filled in afterwards: no copy of its own.
  const size_t lengthAt = out.size();
  Put32(0);
  const size_t start = out.size();
  lp::text::AppendUtf8(text, out);
  // In UTF-8 a zero byte occurs only for U+0000, so a byte search is enough, and text without one
  // avoids the copy in ReplaceZeros.
  if (std::memchr(out.data() + start, '\0', out.size() - start) != nullptr) ReplaceZeros(start);
  const size_t length = out.size() - start;
  // On this throw, the unfinished row remains in out.
  if (length > kMaxValueBytes) throw std::invalid_argument("a text is too long to store");
  PutAt(lengthAt, static_cast<uint32_t>(length));
}

void CopyEncoder::Utf8(std::string_view text) {
  Put32(static_cast<uint32_t>(text.size()));
  out += text;
}

// The trailer is -1 in 16 bits, standing where the next row's field count would be.
void CopyEncoder::Finish() { Put16(0xFFFF); }

void CopyEncoder::ReplaceZeros(size_t start) {
  // Each zero byte grows to three bytes, so the tail is copied, cut off and appended again.
  const std::string converted = out.substr(start);
  out.resize(start);
  for (char c : converted) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
}

// High byte first, as COPY requires; shifting makes this independent of the machine's byte order.
void CopyEncoder::Put16(uint16_t v) {
  const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  out.append(bytes, sizeof bytes);
}

void CopyEncoder::Put32(uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                         static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
  out.append(bytes, sizeof bytes);
}

void CopyEncoder::PutAt(size_t at, uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>((v >> 16) & 0xFF);
  out[at + 2] = static_cast<char>((v >> 8) & 0xFF);
  out[at + 3] = static_cast<char>(v & 0xFF);
}

void RowEncoder::More(size_t bytes) {
  // The minimum keeps the sum from wrapping: with 100 bytes in out, All gives a limit of exactly
  // SIZE_MAX.
  const size_t until = out.size() + std::min(bytes, SIZE_MAX - out.size());
  const auto columnCount = static_cast<int32_t>(columns.size());
  try {
    // The size is tested only between rows, so a part ends on a whole row and may exceed the
    // requested bytes.
    while (next < rowCount && out.size() < until) {
      const int32_t r = next++;
      if (!batch.IsKept(r)) continue;
      encoder.BeginRow(static_cast<int16_t>(columnCount));
      for (int32_t c = 0; c < columnCount; ++c) {
        switch (columns[static_cast<size_t>(c)].type) {
          case FieldTypeText: encoder.Text(batch.Text(r, c)); break;
          case FieldTypeInteger: encoder.Integer(batch.Integer(r, c)); break;
          // Every type other than text and integer is read as a timestamp and sent as its text.
          default: {
            const size_t n = FormatTimestamp(batch.Timestamp(r, c), stamp.data());
            encoder.Utf8(std::string_view(stamp.data(), n));
          }
        }
      }
    }
  } catch (const std::invalid_argument& e) {
    throw EncodeError(e.what());
  }
  // A batch with no kept rows still gets its trailer, and done keeps a further call from adding a
  // second one.
  if (next == rowCount && !done) {
    encoder.Finish();
    done = true;
  }
}

}  // namespace lp::store
