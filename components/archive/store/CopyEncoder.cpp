#include "store/CopyEncoder.h"

#include <stdexcept>

#include "logicprocessor/common/Utf.h"

namespace lp::store {

CopyEncoder::CopyEncoder(std::string& out_) : out(out_) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its terminating zero
  out.assign(kSignature, sizeof(kSignature));
  Put32(0);  // flags
  Put32(0);  // header extension length
}

void CopyEncoder::BeginRow(int16_t fieldCount) { Put16(static_cast<uint16_t>(fieldCount)); }

void CopyEncoder::Integer(int32_t value) {
  Put32(4);
  Put32(static_cast<uint32_t>(value));
}

void CopyEncoder::Text(std::u16string_view text) {
  std::string utf8 = lp::text::ToUtf8(text);
  size_t zeros = 0;
  for (char c : utf8) zeros += c == '\0' ? 1 : 0;
  if (utf8.size() + zeros * 2 > 0x3FFFFFFF) throw std::invalid_argument("a text is too long to store");
  Put32(static_cast<uint32_t>(utf8.size() + zeros * 2));
  if (zeros == 0) {
    out += utf8;
    return;
  }
  for (char c : utf8) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
}

void CopyEncoder::Utf8(std::string_view text) {
  Put32(static_cast<uint32_t>(text.size()));
  out += text;
}

void CopyEncoder::Finish() { Put16(0xFFFF); }

void CopyEncoder::Put16(uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void CopyEncoder::Put32(uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace lp::store
