#include "TextSearch.h"

#include <cstring>
#include <string>

namespace lp::filter {
namespace {

// The first position at or after `from` where `c` (already folded) stands,
// comparing folded; npos when none. For an ASCII letter the test
// `(unit | 0x20) == c` is exact: only the two cases of that letter pass it.
size_t FindFolded(std::u16string_view text, size_t from, size_t lastStart, char16_t c) {
  const bool letter = c >= u'a' && c <= u'z';
  for (size_t i = from; i <= lastStart; ++i) {
    const char16_t unit = text[i];
    if (letter ? static_cast<char16_t>(unit | 0x20) == c : unit == c) return i;
  }
  return std::u16string_view::npos;
}

bool RestEqualsFolded(const char16_t* text, std::u16string_view folded) {
  for (size_t i = 0; i < folded.size(); ++i) {
    if (FoldAscii(text[i]) != folded[i]) return false;
  }
  return true;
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
  const char16_t first = needle.front();
  const char16_t last = needle.back();
  const size_t restBytes = (needle.size() - 1) * sizeof(char16_t);
  const char16_t* p = text.data();
  const char16_t* const lastStart = text.data() + (text.size() - needle.size());
  while (p <= lastStart) {
    p = std::char_traits<char16_t>::find(p, static_cast<size_t>(lastStart - p) + 1, first);
    if (p == nullptr) return false;
    if (p[needle.size() - 1] == last && std::memcmp(p + 1, needle.data() + 1, restBytes) == 0) {
      return true;
    }
    ++p;
  }
  return false;
}

bool ContainsFolded(std::u16string_view text, std::u16string_view foldedNeedle) {
  if (foldedNeedle.empty()) return true;
  if (text.size() < foldedNeedle.size()) return false;
  const size_t lastStart = text.size() - foldedNeedle.size();
  const std::u16string_view rest = foldedNeedle.substr(1);
  for (size_t i = 0; i <= lastStart; ++i) {
    i = FindFolded(text, i, lastStart, foldedNeedle.front());
    if (i == std::u16string_view::npos) return false;
    if (RestEqualsFolded(text.data() + i + 1, rest)) return true;
  }
  return false;
}

bool EqualsFolded(std::u16string_view text, std::u16string_view folded) {
  return text.size() == folded.size() && RestEqualsFolded(text.data(), folded);
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view foldedPrefix) {
  return text.size() >= foldedPrefix.size() && RestEqualsFolded(text.data(), foldedPrefix);
}

bool EndsWithFolded(std::u16string_view text, std::u16string_view foldedSuffix) {
  return text.size() >= foldedSuffix.size() &&
         RestEqualsFolded(text.data() + (text.size() - foldedSuffix.size()), foldedSuffix);
}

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
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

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
