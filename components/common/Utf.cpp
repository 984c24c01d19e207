#include "logicprocessor/common/Utf.h"

#include <utf8cpp/utf8.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LP_TEXT_SSE2 1
#else
#define LP_TEXT_SSE2 0
#endif

namespace lp::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Copies the ASCII start of `wide` (`size` units) into `narrow`, one byte a
// unit, and returns its length: sixteen and eight units at a time where the
// processor has 128-bit vectors (a last part shorter than eight done again
// as the text's last eight), else four at a time, then one.
size_t NarrowAscii(const char16_t* wide, size_t size, char* narrow) {
  size_t i = 0;
#if LP_TEXT_SSE2
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const auto ascii = [&](__m128i units) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) == 0xFFFF;
  };
  const auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + at)); };
  for (; i + 16 <= size; i += 16) {
    const __m128i a = load(i);
    const __m128i b = load(i + 8);
    if (!ascii(_mm_or_si128(a, b))) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(narrow + i), _mm_packus_epi16(a, b));
  }
  for (; i + 8 <= size; i += 8) {
    const __m128i a = load(i);
    if (!ascii(a)) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(narrow + i), _mm_packus_epi16(a, a));
  }
  if (i < size && i + 8 > size && size >= 8) {
    const __m128i a = load(size - 8);
    if (ascii(a)) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(narrow + size - 8), _mm_packus_epi16(a, a));
      return size;
    }
  }
#else
  for (; i + 4 <= size; i += 4) {
    uint64_t word;
    std::memcpy(&word, wide + i, sizeof word);
    if ((word & 0xFF80FF80FF80FF80ull) != 0) break;
    for (size_t k = 0; k < 4; ++k) narrow[i + k] = static_cast<char>(wide[i + k]);
  }
#endif
  for (; i < size && wide[i] < 0x80; ++i) narrow[i] = static_cast<char>(wide[i]);
  return i;
}

// Widens the ASCII start of `narrow` (`size` bytes) into `wide` and returns
// its length, as NarrowAscii goes (eight bytes at a time without vectors).
size_t WidenAscii(const unsigned char* narrow, size_t size, char16_t* wide) {
  size_t i = 0;
#if LP_TEXT_SSE2
  const __m128i zero = _mm_setzero_si128();
  const auto store = [&](size_t at, __m128i units) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + at), units);
  };
  const auto load8 = [&](size_t at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(narrow + at)); };
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(narrow + i));
    if (_mm_movemask_epi8(bytes) != 0) break;
    store(i, _mm_unpacklo_epi8(bytes, zero));
    store(i + 8, _mm_unpackhi_epi8(bytes, zero));
  }
  for (; i + 8 <= size; i += 8) {
    const __m128i bytes = load8(i);
    if (_mm_movemask_epi8(bytes) != 0) break;
    store(i, _mm_unpacklo_epi8(bytes, zero));
  }
  if (i < size && i + 8 > size && size >= 8) {
    const __m128i bytes = load8(size - 8);
    if (_mm_movemask_epi8(bytes) == 0) {
      store(size - 8, _mm_unpacklo_epi8(bytes, zero));
      return size;
    }
  }
#else
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, narrow + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    for (size_t k = 0; k < 8; ++k) wide[i + k] = static_cast<char16_t>(narrow[i + k]);
  }
#endif
  for (; i < size && narrow[i] < 0x80; ++i) wide[i] = static_cast<char16_t>(narrow[i]);
  return i;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  // A lower bound: a unit outside a pair takes one to three bytes, a pair four.
  out.reserve(text.size());
  AppendUtf8(text, out);
  return out;
}

void AppendUtf8(std::u16string_view text, std::string& out) {
  // ASCII, by far the most common text, is found and narrowed in one pass
  // into storage sized for it; the rest goes through the full conversion.
  const size_t base = out.size();
  out.resize(base + text.size());
  const size_t ascii = NarrowAscii(text.data(), text.size(), out.data() + base);
  out.resize(base + ascii);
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
  // Repaired in a copy first, because the unchecked conversion relies on well-formed sequences and
  // could read past the end on a truncated one.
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
  const size_t i = WidenAscii(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data() + start);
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
    // Splits the 20 bits left after the subtraction: 0x1F600 leaves 0xF600, whose upper ten bits
    // give D83D and lower ten DE00.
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
