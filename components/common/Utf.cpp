#include "logicprocessor/common/Utf.h"

#include <utf8cpp/utf8.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace lp::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The length of the ASCII start of `text`, four units at a time.
size_t AsciiPrefix(std::u16string_view text) {
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0xFF80FF80FF80FF80ull) != 0) break;
  }
  while (i < text.size() && text[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUtf8(text, out);
  return out;
}

void AppendUtf8(std::u16string_view text, std::string& out) {
  // ASCII, by far the most common text, is copied unit by unit into storage
  // sized once; the rest goes through the full conversion.
  const size_t ascii = AsciiPrefix(text);
  const size_t base = out.size();
  out.resize(base + ascii);
  char* narrow = out.data() + base;
  const char16_t* wide = text.data();
  for (size_t i = 0; i < ascii; ++i) narrow[i] = static_cast<char>(wide[i]);
  auto sink = std::back_inserter(out);
  for (size_t i = ascii; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsSurrogate(c)) {
      c = kReplacement;
    }
    sink = utf8::unchecked::append(static_cast<uint32_t>(c), sink);
  }
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  if (utf8::is_valid(text.begin(), text.end())) {
    utf8::unchecked::utf8to16(text.begin(), text.end(), std::back_inserter(out));
    return out;
  }
  std::string fixed;
  fixed.reserve(text.size() + 8);
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed),
                        static_cast<uint32_t>(kReplacement));
  utf8::unchecked::utf8to16(fixed.begin(), fixed.end(), std::back_inserter(out));
  return out;
}

void AppendUtf16(std::string_view text, std::u16string& out) {
  // The ASCII start is found and widened in one pass, eight bytes at a time,
  // into storage sized for the whole text (never more units than bytes).
  const size_t start = out.size();
  out.resize(start + text.size());
  char16_t* wide = out.data() + start;
  const unsigned char* narrow = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, narrow + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    for (size_t k = 0; k < 8; ++k) wide[i + k] = static_cast<char16_t>(narrow[i + k]);
  }
  for (; i < text.size() && narrow[i] < 0x80; ++i) wide[i] = static_cast<char16_t>(narrow[i]);
  if (i == text.size()) return;
  out.resize(start + i);
  // An ASCII byte is never inside a multi-byte sequence: the rest converts on its own.
  out += ToUtf16(text.substr(i));
}

std::u16string ToUtf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) { return utf8::is_valid(text.begin(), text.end()); }

}  // namespace lp::text
