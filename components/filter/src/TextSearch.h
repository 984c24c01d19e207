// Text tests on UTF-16 in place: no copy, no allocation. Case-insensitive forms
// fold ASCII letters only (A-Z to a-z); every other code unit compares exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lp::filter {

inline constexpr char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// `text` with its ASCII letters folded to lower case (for literals, when compiled).
std::u16string FoldAsciiCopy(std::u16string_view text);

// Whether `text` holds `needle`. `foldedNeedle` variants expect the needle
// already folded with FoldAsciiCopy.
bool Contains(std::u16string_view text, std::u16string_view needle);
bool ContainsFolded(std::u16string_view text, std::u16string_view foldedNeedle);

bool EqualsFolded(std::u16string_view text, std::u16string_view folded);
bool StartsWithFolded(std::u16string_view text, std::u16string_view foldedPrefix);
bool EndsWithFolded(std::u16string_view text, std::u16string_view foldedSuffix);

// Three-way comparison of `text`, folded on the fly, with `folded`.
int CompareFolded(std::u16string_view text, std::u16string_view folded);

// The whole of `text` as a decimal integer: an optional '-' then ASCII digits,
// within the 64-bit range. Nothing for any other text (spaces included).
std::optional<int64_t> ParseInteger(std::u16string_view text);

// Decimal text of `value` written into `buffer`; answers the written part.
std::u16string_view FormatInteger(int64_t value, char16_t (&buffer)[24]);

}  // namespace lp::filter
