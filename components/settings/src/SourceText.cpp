#include "SourceText.h"

#include <algorithm>

#include "logicprocessor/common/Utf.h"

namespace lp::settings {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// Position after the line break at `i` (\n, \r or \r\n).
size_t SkipBreak(std::string_view text, size_t i) {
  if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
  return i + 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value that the double-quoted escape at `i` (the backslash) stands for,
// and its length in the file; nothing for an escape this does not know.
std::optional<std::pair<std::string, size_t>> Escape(std::string_view text, size_t i) {
  if (i + 1 >= text.size()) return std::nullopt;
  char c = text[i + 1];
  size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (digits != 0) {
    if (i + 2 + digits > text.size()) return std::nullopt;
    char32_t code = 0;
    for (size_t k = 0; k < digits; ++k) {
      int v = HexValue(text[i + 2 + k]);
      if (v < 0) return std::nullopt;
      code = code << 4 | static_cast<char32_t>(v);
    }
    std::u32string one(1, code);
    return std::pair{text::ToUtf8(text::ToUtf16(one)), 2 + digits};
  }
  static constexpr std::string_view kFrom = "0abtnvfre \"/\\\t";
  static constexpr std::string_view kTo = std::string_view("\0\a\b\t\n\v\f\r\x1b \"/\\\t", 14);
  if (auto k = kFrom.find(c); k != std::string_view::npos) return std::pair{std::string(1, kTo[k]), size_t{2}};
  if (c == 'N') return std::pair{std::string("\xc2\x85"), size_t{2}};
  if (c == '_') return std::pair{std::string("\xc2\xa0"), size_t{2}};
  if (c == 'L') return std::pair{std::string("\xe2\x80\xa8"), size_t{2}};
  if (c == 'P') return std::pair{std::string("\xe2\x80\xa9"), size_t{2}};
  return std::nullopt;
}

bool BeginsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }

}  // namespace

SourceText::SourceText(std::string_view text) : text_(text) {
  lineStarts_.push_back(0);
  size_t characters = 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (i % kBlock == 0) blockCharacters_.push_back(characters);
    if (BeginsCharacter(text_[i])) ++characters;
    if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
      lineStarts_.push_back(i + 1);
    }
  }
}

Place SourceText::PlaceAt(size_t offset) const {
  offset = std::min(offset, text_.size());
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  size_t line = static_cast<size_t>(it - lineStarts_.begin());  // 1-based
  size_t start = lineStarts_[line - 1];
  size_t column = CharactersBefore(offset) - CharactersBefore(start) + 1;
  return Place{static_cast<int>(line), static_cast<int>(column)};
}

size_t SourceText::CharactersBefore(size_t offset) const {
  size_t block = offset / kBlock;
  if (block >= blockCharacters_.size()) block = blockCharacters_.empty() ? 0 : blockCharacters_.size() - 1;
  size_t characters = blockCharacters_.empty() ? 0 : blockCharacters_[block];
  for (size_t i = block * kBlock; i < offset; ++i) {
    if (BeginsCharacter(text_[i])) ++characters;
  }
  return characters;
}

std::optional<size_t> SourceText::ScalarOffset(size_t nodeOffset, std::string_view value,
                                               size_t valueOffset) const {
  std::string_view t = text_;
  size_t i = nodeOffset;
  // Skip the node's properties: an anchor (&name) and a tag (!tag), in any
  // order, each followed by blanks or line breaks.
  while (i < t.size() && (t[i] == '&' || t[i] == '!')) {
    while (i < t.size() && !IsBlank(t[i]) && !IsBreak(t[i])) ++i;
    while (i < t.size() && (IsBlank(t[i]) || IsBreak(t[i]))) ++i;
  }
  if (i >= t.size()) return valueOffset == 0 && value.empty() ? std::optional<size_t>(i) : std::nullopt;

  enum class Style { kPlain, kSingle, kDouble, kBlock } style = Style::kPlain;
  size_t indent = 0;  // block scalars: the indentation that each content line drops
  if (t[i] == '\'') {
    style = Style::kSingle;
    ++i;
  } else if (t[i] == '"') {
    style = Style::kDouble;
    ++i;
  } else if (t[i] == '|' || t[i] == '>') {
    style = Style::kBlock;
    // The header: indicators, maybe a comment, then the line break.
    while (i < t.size() && !IsBreak(t[i])) {
      if (t[i] >= '1' && t[i] <= '9') return std::nullopt;  // explicit indentation: not followed here
      ++i;
    }
    if (i >= t.size()) return std::nullopt;
    i = SkipBreak(t, i);
    // The indentation of the first line that holds more than spaces.
    for (size_t j = i; j < t.size();) {
      size_t k = j;
      while (k < t.size() && t[k] == ' ') ++k;
      if (k < t.size() && IsBreak(t[k])) {
        j = SkipBreak(t, k);
        continue;
      }
      indent = k - j;
      break;
    }
  }

  // After a line break: the indentation of the next line.
  auto skipIndent = [&](size_t j) {
    if (style == Style::kBlock) {
      for (size_t n = 0; n < indent && j < t.size() && t[j] == ' '; ++n) ++j;
    } else {
      while (j < t.size() && IsBlank(t[j])) ++j;
    }
    return j;
  };
  if (style == Style::kBlock) i = skipIndent(i);

  // Walk the value and the file side by side. Every byte of the value must be
  // the same byte of the file, or come from an escape, a doubled quote or a
  // folded line break; blanks of the file the value dropped are skipped.
  size_t v = 0;
  // The answer is the place of the byte that yields value[valueOffset].
  while (v < value.size()) {
    if (i >= t.size()) return std::nullopt;
    char s = t[i];
    if (style == Style::kDouble && s == '\\') {
      if (i + 1 < t.size() && IsBreak(t[i + 1])) {
        i = skipIndent(SkipBreak(t, i + 1));
        continue;
      }
      auto escape = Escape(t, i);
      if (!escape || value.compare(v, escape->first.size(), escape->first) != 0) return std::nullopt;
      if (valueOffset < v + escape->first.size()) return i;
      v += escape->first.size();
      i += escape->second;
      continue;
    }
    if (style == Style::kSingle && s == '\'') {
      if (i + 1 >= t.size() || t[i + 1] != '\'' || value[v] != '\'') return std::nullopt;
      if (v == valueOffset) return i;
      ++v;
      i += 2;
      continue;
    }
    if (IsBreak(s)) {
      if (value[v] == '\n' || value[v] == ' ') {
        if (v == valueOffset) return i;
        ++v;
      }
      i = skipIndent(SkipBreak(t, i));
      continue;
    }
    if (s == value[v]) {
      if (v == valueOffset) return i;
      ++v;
      ++i;
      continue;
    }
    if (IsBlank(s)) {
      ++i;
      continue;
    }
    return std::nullopt;
  }
  // valueOffset is the end of the value: the place after its last byte.
  return valueOffset == value.size() ? std::optional<size_t>(i) : std::nullopt;
}

}  // namespace lp::settings
