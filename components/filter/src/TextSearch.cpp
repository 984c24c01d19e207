#include "TextSearch.h"

#include <bit>
#include <cstring>
#include <string>

namespace lp::filter {
namespace {

// Reads folded.size() units of `text` without a check of its own; callers compare the sizes first.
bool RestEqualsFolded(const char16_t* text, std::u16string_view folded) {
  for (size_t i = 0; i < folded.size(); ++i) {
    if (FoldAscii(text[i]) != folded[i]) return false;
  }
  return true;
}

// Calls `verify` with each start of a `needleSize`-unit window of `text`
// whose first unit is `unit`, until it answers true. Candidates come
// from memchr over the bytes for the unit's low byte (vectorised in the C
// library); a hit counts only where a unit's low byte stands. For an exact
// needle, faster than the scan below.
template <typename Verify>
bool ScanForUnit(std::u16string_view text, size_t needleSize, char16_t unit, Verify verify) {
  const size_t lowByte = std::endian::native == std::endian::little ? 0 : 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Needs 1 <= needleSize <= text.size(), or this wraps. For 10 units and a needle of 3 there are
  // 8 starts, so the scan covers 16 bytes and no window runs past the text.
  const size_t starts = text.size() - needleSize + 1;
  const unsigned char* p = bytes + lowByte;
  const unsigned char* const end = bytes + starts * sizeof(char16_t);
  while (p < end) {
    p = static_cast<const unsigned char*>(std::memchr(p, unit & 0xFF, static_cast<size_t>(end - p)));
    if (p == nullptr) return false;
    const size_t offset = static_cast<size_t>(p - bytes);
    // The byte may be the high half of a unit: a search for 'a' (0x61) also hits U+6100. One byte
    // on, the scan is back at a low byte.
    if (offset % sizeof(char16_t) != lowByte) {
      ++p;
      continue;
    }
    const size_t start = offset / sizeof(char16_t);
    // The low byte alone is not enough: U+0161 shares 0x61 with 'a'.
    if (text[start] == unit && verify(text.data() + start)) return true;
    p += sizeof(char16_t);
  }
  return false;
}

constexpr uint64_t kLaneOnes = 0x0001000100010001ull;
constexpr uint64_t kLaneHighs = 0x8000800080008000ull;

uint64_t LoadFour(const char16_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of every 16-bit lane of `x` that is zero (and perhaps of
// lanes above one that is: candidates only, each is checked).
uint64_t ZeroLanes(uint64_t x) { return (x - kLaneOnes) & ~x & kLaneHighs; }

// The unit of `text` a lane bit of ZeroLanes over LoadFour(text + i) stands for.
size_t LaneOf(uint64_t bit) {
  const size_t lane = static_cast<size_t>(std::countr_zero(bit)) / 16;
  return std::endian::native == std::endian::little ? lane : 3 - lane;
}

// Calls `verify` with each start of a `needleSize`-unit window of `text`
// whose first and last units, with `mask` or-ed in, are `first` and `last`,
// until it answers true. Four windows at a time: their first units and
// their last units are each one 64-bit word, compared lane by lane (mask 0:
// exactly; 0x20: a case-folded needle, where every unit that folds to the
// needle's has the same bits under the mask, so no window is missed).
template <typename Verify>
bool ScanWindows(std::u16string_view text, size_t needleSize, char16_t first, char16_t last, char16_t mask,
                 Verify verify) {
  const char16_t* units = text.data();
  const size_t starts = text.size() - needleSize + 1;
  const uint64_t masks = kLaneOnes * mask;
  const uint64_t firsts = kLaneOnes * static_cast<char16_t>(first | mask);
  const uint64_t lasts = kLaneOnes * static_cast<char16_t>(last | mask);
  size_t i = 0;
  for (; i + 4 <= starts; i += 4) {
    const uint64_t differ = ((LoadFour(units + i) | masks) ^ firsts) |
                            ((LoadFour(units + i + needleSize - 1) | masks) ^ lasts);
    for (uint64_t hits = ZeroLanes(differ); hits != 0; hits &= hits - 1) {
      if (verify(units + i + LaneOf(hits & (~hits + 1)))) return true;
    }
  }
  for (; i < starts; ++i) {
    const bool firstFits = static_cast<char16_t>(units[i] | mask) == static_cast<char16_t>(first | mask);
    if (firstFits && verify(units + i)) return true;
  }
  return false;
}

}  // namespace

std::u16string FoldAsciiCopy(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldAscii(c);
  return out;
}

bool Contains(std::u16string_view text, std::u16string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  const char16_t last = needle.back();
  const size_t restBytes = (needle.size() - 1) * sizeof(char16_t);
  return ScanForUnit(text, needle.size(), needle.front(), [&](const char16_t* candidate) {
    // The scan has already matched the first unit; testing the last one turns most false
    // candidates away before memcmp.
    return candidate[needle.size() - 1] == last &&
           std::memcmp(candidate + 1, needle.data() + 1, restBytes) == 0;
  });
}

bool ContainsFolded(std::u16string_view text, std::u16string_view foldedNeedle) {
  if (foldedNeedle.empty()) return true;
  if (text.size() < foldedNeedle.size()) return false;
  return ScanWindows(text, foldedNeedle.size(), foldedNeedle.front(), foldedNeedle.back(), 0x20,
                     [&](const char16_t* candidate) { return RestEqualsFolded(candidate, foldedNeedle); });
}

bool EqualsFolded(std::u16string_view text, std::u16string_view folded) {
  return text.size() == folded.size() && RestEqualsFolded(text.data(), folded);
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view foldedPrefix) {
  return text.size() >= foldedPrefix.size() && RestEqualsFolded(text.data(), foldedPrefix);
}

bool EndsWithFolded(std::u16string_view text, std::u16string_view foldedSuffix) {
  // The size test must come first, or the subtraction would wrap.
  return text.size() >= foldedSuffix.size() &&
         RestEqualsFolded(text.data() + (text.size() - foldedSuffix.size()), foldedSuffix);
}

// Orders by code unit, a shorter text before a longer one that it begins: "AB" against "abc" gives
// -1. This must stay the order in which InListNode sorts its members.
int CompareFolded(std::u16string_view text, std::u16string_view folded) {
  const size_t common = text.size() < folded.size() ? text.size() : folded.size();
  for (size_t i = 0; i < common; ++i) {
    const char16_t a = FoldAscii(text[i]);
    if (a != folded[i]) return a < folded[i] ? -1 : 1;
  }
  if (text.size() == folded.size()) return 0;
  return text.size() < folded.size() ? -1 : 1;
}

std::optional<int64_t> ParseInteger(std::u16string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) i = 1;
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number: its range holds the magnitude of INT64_MIN.
  int64_t value = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Division truncates toward zero, which gives the smallest value that can still take this
    // digit. At -922337203685477580, an 8 passes and lands on INT64_MIN, while a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The magnitude of INT64_MIN fits only with the minus sign; negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Writes digits backwards from the end of `buffer`, so the view points into it and lasts only as
// long. Nineteen digits and a sign fit in 24 units.
std::u16string_view FormatInteger(int64_t value, char16_t (&buffer)[24]) {
  char16_t* end = buffer + 24;
  char16_t* p = end;
  // Work on the negative value so that INT64_MIN needs no special case.
  int64_t v = value < 0 ? value : -value;
  do {
    *--p = static_cast<char16_t>(u'0' - v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) *--p = u'-';
  return {p, static_cast<size_t>(end - p)};
}

}  // namespace lp::filter
