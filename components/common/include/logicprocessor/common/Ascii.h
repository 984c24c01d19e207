// Case of ASCII letters only: names, keys and keywords of the product are
// ASCII, and a text's other characters (UTF-8 bytes or UTF-16 units) stay
// exactly as they are, whatever the process's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lp::text {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Whether `a` and `b` are the same text but for the case of ASCII letters.
template <typename Char>
constexpr bool AsciiEqualsIgnoringCaseOf(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}
constexpr bool AsciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiEqualsIgnoringCaseOf(a, b);
}
constexpr bool AsciiEqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return AsciiEqualsIgnoringCaseOf(a, b);
}

// `text` with its ASCII letters in lower (upper) case.
template <typename Char>
std::basic_string<Char> AsciiLowerOf(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out) c = AsciiLower(c);
  return out;
}
template <typename Char>
std::basic_string<Char> AsciiUpperOf(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out) c = AsciiUpper(c);
  return out;
}
inline std::string AsciiLower(std::string_view text) { return AsciiLowerOf(text); }
inline std::u16string AsciiLower(std::u16string_view text) { return AsciiLowerOf(text); }
inline std::string AsciiUpper(std::string_view text) { return AsciiUpperOf(text); }
inline std::u16string AsciiUpper(std::u16string_view text) { return AsciiUpperOf(text); }

}  // namespace lp::text
