/*
 * Cuts a filter expression into tokens on demand, one token ahead of the parser. Peek scans a
 * token and keeps it, Next hands it over, and Scan picks the token's kind from its first one or
 * two characters. Numbers and quoted texts are decoded while they are scanned, so the parser
 * receives finished values. The first mistake throws a ParseError through Fail. A token's source
 * is a view into the expression, which must outlive the tokens.
 */
#include "FilterLexer.h"

#include <cstdio>
#include <utility>

#include "logicprocessor/common/Utf.h"

namespace lp::filter::syntax {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
// ASCII letters only: an accented letter outside quotes starts no word and comes out as kInvalid.
bool IsWordStart(char16_t c) { return IsUpper(c) || IsLower(c) || c == u'_'; }
bool IsWordPart(char16_t c) { return IsWordStart(c) || IsDigit(c); }

int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Throws, so control never comes back; the switch cases and value-returning functions that end in
// Fail rely on this.
void Fail(size_t offset, std::string message) { throw ParseError{offset, std::move(message)}; }

std::string Quote(std::u16string_view text) {
  std::string quoted(1, '\'');
  quoted += lp::text::ToUtf8(text);
  quoted += '\'';
  return quoted;
}

std::string Describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::kEnd:
      return "the end of the filter";
    // The source still has its own quotes, so it is not wrapped in Quote again.
    case Token::Kind::kText:
      return "the text " + lp::text::ToUtf8(token.source);
    case Token::Kind::kNumber:
      return "the number " + lp::text::ToUtf8(token.source);
    case Token::Kind::kInvalid: {
      const char16_t c = token.source.front();
      // Printable ASCII is shown as it is; other characters are given by code, since a control
      // character would be invisible in the message.
      if (c >= 0x20 && c < 0x7F) return "the character " + Quote(token.source);
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("the character ") + code;
    }
    default:
      return Quote(token.source);
  }
}

// The reference names the lexer's single look-ahead token. Next moves that token out and a later
// scan overwrites it, so use the reference before calling Next, or take a copy.
const Token& Lexer::Peek() {
  if (!peeked_) {
    current_ = Scan();
    peeked_ = true;
  }
  return current_;
}

Token Lexer::Next() {
  Peek();
  peeked_ = false;
  // The move empties current_, which is harmless because peeked_ is already false and the next
  // Peek scans anew.
  return std::move(current_);
}

Token Lexer::Scan() {
  while (position_ < source_.size() && IsBlank(source_[position_])) ++position_;
  Token token;
  token.offset = position_;
  if (position_ == source_.size()) {
    token.kind = Token::Kind::kEnd;
    return token;
  }
  const char16_t c = source_[position_];
  // At the end of the expression next is a null character, which equals none of the characters it
  // is compared with below.
  const char16_t next = position_ + 1 < source_.size() ? source_[position_ + 1] : u'\0';
  if (c == u'"' || c == u'\'') return ScanText(false);
  // Tested before the word rule, which would otherwise take the r as a word and leave the quote to
  // start an ordinary text.
  if (c == u'r' && (next == u'"' || next == u'\'')) return ScanText(true);
  if (IsWordStart(c)) {
    size_t end = position_;
    while (end < source_.size() && IsWordPart(source_[end])) ++end;
    return Make(Token::Kind::kWord, end);
  }
  // A minus belongs to the number only when a digit follows directly; there is no minus operator,
  // so any other '-' is an error.
  if (IsDigit(c) || (c == u'-' && IsDigit(next))) return ScanNumber();
  switch (c) {
    case u'-':
      Fail(position_, "expected a digit after '-' (numbers are written like -1 or 500)");
    case u'(':
      return Make(Token::Kind::kLeft, position_ + 1);
    case u')':
      return Make(Token::Kind::kRight, position_ + 1);
    case u',':
      return Make(Token::Kind::kComma, position_ + 1);
    case u'~':
      return Make(Token::Kind::kOperator, position_ + 1);
    case u'<':
    case u'>':
      return Make(Token::Kind::kOperator, position_ + (next == u'=' ? 2 : 1));
    // A lone '!' is a token of its own, which the parser reads as 'not'.
    case u'!':
      return Make(Token::Kind::kOperator, position_ + (next == u'=' ? 2 : 1));
    case u'=':
      if (next == u'=') return Make(Token::Kind::kOperator, position_ + 2);
      Fail(position_, "expected '==' (a single '=' is not an operator)");
    case u'&':
      if (next == u'&') return Make(Token::Kind::kOperator, position_ + 2);
      Fail(position_, "expected '&&' or 'and' (a single '&' is not an operator)");
    case u'|':
      if (next == u'|') return Make(Token::Kind::kOperator, position_ + 2);
      Fail(position_, "expected '||' or 'or' (a single '|' is not an operator)");
    default:
      // The parser says what it expected instead.
      return Make(Token::Kind::kInvalid, position_ + 1);
  }
}

// Builds the token from position_ up to end and moves position_ there. The scanners therefore
// leave position_ at the token's start until they call this.
Token Lexer::Make(Token::Kind kind, size_t end) {
  Token token;
  token.kind = kind;
  token.offset = position_;
  token.source = source_.substr(position_, end - position_);
  position_ = end;
  return token;
}

Token Lexer::ScanNumber() {
  const size_t start = position_;
  size_t end = position_ + (source_[position_] == u'-' ? 1 : 0);
  while (end < source_.size() && IsDigit(source_[end])) ++end;
  // Without this check 10abc would split into the number 10 and the word abc; instead the whole
  // run is quoted in the message.
  if (end < source_.size() && IsWordPart(source_[end])) {
    Fail(start, "expected a number of decimal digits, not " +
                    Quote(source_.substr(start, WordEnd(end) - start)));
  }
  Token token = Make(Token::Kind::kNumber, end);
  const std::u16string_view digits = token.source;
  const bool negative = digits.front() == u'-';
  uint64_t magnitude = 0;
  // One more than INT64_MAX, so that -9223372036854775808 can be read; the positive number of that
  // size is refused after the loop.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;  // magnitude of INT64_MIN
  for (char16_t d : digits.substr(negative ? 1 : 0)) {
    const uint64_t digit = static_cast<uint64_t>(d - u'0');
    // Tests before multiplying, so magnitude never passes kLimit. With magnitude
    // 922337203685477580, a next digit 8 gives exactly kLimit and is accepted, while 9 makes the
    // right side 922337203685477579 and fails.
    if (magnitude > (kLimit - digit) / 10) {
      Fail(start, "expected a number from -9223372036854775808 to 9223372036854775807");
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) {
    Fail(start, "expected a number from -9223372036854775808 to 9223372036854775807");
  }
  // Negated while still unsigned, because the magnitude of INT64_MIN does not fit in int64_t.
  token.number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return token;
}

size_t Lexer::WordEnd(size_t from) const {
  while (from < source_.size() && IsWordPart(source_[from])) ++from;
  return from;
}

// Reads a quoted text up to the same quote character that opened it, so the other kind can stand
// inside unescaped. In a raw text a backslash is an ordinary character, so it cannot escape the
// quote: r"\" is complete and holds one backslash.
Token Lexer::ScanText(bool raw) {
  const size_t start = position_;
  size_t i = position_ + (raw ? 1 : 0);
  const char16_t quote = source_[i++];
  std::u16string text;
  for (;;) {
    if (i >= source_.size()) {
      // Reported at the opening quote, since the end of the expression would not show which text
      // was left open.
      Fail(start, std::string("expected a closing ") + static_cast<char>(quote) +
                      " for the text that starts here");
    }
    const char16_t c = source_[i];
    if (c == quote) {
      ++i;
      break;
    }
    if (c != u'\\' || raw) {
      text.push_back(c);
      ++i;
      continue;
    }
    i = ScanEscape(i, text);
  }
  Token token = Make(Token::Kind::kText, i);
  token.offset = start;
  token.text = std::move(text);
  return token;
}

size_t Lexer::ScanEscape(size_t at, std::u16string& text) {
  constexpr const char* kEscapes =
      "expected an escape after '\\': \\\\, \\\", \\', \\n, \\r, \\t, \\0, \\xHH, \\uHHHH or \\u{H...} "
      "(write a regular expression as r\"...\" to keep its backslashes)";
  if (at + 1 >= source_.size()) Fail(at, kEscapes);
  const char16_t c = source_[at + 1];
  switch (c) {
    case u'\\':
    case u'"':
    case u'\'':
      text.push_back(c);
      return at + 2;
    case u'n':
      text.push_back(u'\n');
      return at + 2;
    case u'r':
      text.push_back(u'\r');
      return at + 2;
    case u't':
      text.push_back(u'\t');
      return at + 2;
    case u'0':
      text.push_back(u'\0');
      return at + 2;
    case u'x':
      // Two digits make one UTF-16 unit from 0 to 255: \x41 gives 4 * 16 + 1 = 65, the letter A.
      text.push_back(static_cast<char16_t>(FixedHex(at, at + 2, 2)));
      return at + 4;
    case u'u':
      if (at + 2 < source_.size() && source_[at + 2] == u'{') return ScanCodePoint(at, text);
      // The four digits become one UTF-16 unit with no surrogate check, so a character above FFFF
      // can be written as two escapes, one for each half of its pair.
      text.push_back(static_cast<char16_t>(FixedHex(at, at + 2, 4)));
      return at + 6;
    default:
      Fail(at, kEscapes);
  }
}

// Reads exactly count digits starting at from. The escape argument is the offset of the backslash;
// it places the error and supplies the letter for the message.
uint32_t Lexer::FixedHex(size_t escape, size_t from, size_t count) {
  uint32_t value = 0;
  for (size_t k = 0; k < count; ++k) {
    const int digit = from + k < source_.size() ? HexValue(source_[from + k]) : -1;
    if (digit < 0) {
      Fail(escape, "expected " + std::to_string(count) + " hexadecimal digits after '\\" +
                       static_cast<char>(source_[escape + 1]) + "'");
    }
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

size_t Lexer::ScanCodePoint(size_t at, std::u16string& text) {
  constexpr const char* kExpected = "expected a code point of 1 to 6 hexadecimal digits up to 10FFFF, "
                                    "not a surrogate, in \\u{...}";
  size_t i = at + 3;
  uint32_t value = 0;
  size_t digits = 0;
  // Takes up to seven digits, one more than allowed, so that too long a number is noticed; seven
  // digits are 28 bits and cannot overflow value.
  while (i < source_.size() && HexValue(source_[i]) >= 0 && digits < 7) {
    value = value * 16 + static_cast<uint32_t>(HexValue(source_[i]));
    ++digits;
    ++i;
  }
  if (digits == 0 || digits > 6 || i >= source_.size() || source_[i] != u'}' || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    Fail(at, kExpected);
  }
  if (value >= 0x10000) {
    // Splits the code point into a surrogate pair. For 1F600 the rest is F600: its upper bits 3D
    // give D83D and its lower ten bits 200 give DE00.
    value -= 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
  } else {
    text.push_back(static_cast<char16_t>(value));
  }
  return i + 1;
}

bool IsWord(const Token& token, std::u16string_view word) {
  return token.kind == Token::Kind::kWord && token.source == word;
}

bool IsOperator(const Token& token, std::u16string_view op) {
  return token.kind == Token::Kind::kOperator && token.source == op;
}

// Upper-case keywords such as AND pass too; the parser tells them apart by what follows.
bool IsFieldName(std::u16string_view word) {
  if (word.empty() || !IsUpper(word.front())) return false;
  for (char16_t c : word) {
    if (!IsUpper(c) && !IsDigit(c) && c != u'_') return false;
  }
  return true;
}

// The comparison is exact, so a caller that wants to catch a keyword in the wrong case lowers the
// word first.
bool IsKeyword(std::u16string_view word) {
  static constexpr std::u16string_view kKeywords[] = {
      u"and",      u"or",         u"not",       u"true",        u"false",    u"exists",
      u"empty",    u"contains",   u"icontains", u"startswith",  u"istartswith",
      u"endswith", u"iendswith",  u"iequals",   u"matches",     u"imatches", u"in",
      u"iin",      u"in_cidr"};
  for (std::u16string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

}  // namespace lp::filter::syntax
