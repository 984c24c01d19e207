/*
 * Compiles a filter expression into a tree of test nodes plus the list of fields they read. The
 * Lexer cuts the text into tokens on demand with one token of lookahead, and the Parser descends
 * through or, and, not and single tests, building nodes on the way back up. Nodes refer to fields
 * by slot, an index into the list that the Parser fills as names appear. The first error throws a
 * ParseError with its offset, which CompileFilter turns into a returned FilterError. Tokens hold
 * views of the expression, so its text must stay alive throughout the parse.
 */
#include "FilterParser.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "logicprocessor/common/Ascii.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

// Both texts are spliced into messages between "expected " and what was found, so they read as the
// middle of a sentence.
constexpr const char* kOperandExpected =
    "a field name (upper case, such as MESSAGE), 'not', '(', exists(FIELD), empty(FIELD), true or false";
constexpr const char* kOperatorExpected =
    "an operator: ==, !=, <, <=, >, >=, contains, icontains, startswith, istartswith, endswith, "
    "iendswith, iequals, matches (~), imatches, in, iin or in_cidr";

// Unwinds the parser to CompileFilter with the first error.
struct ParseError {
  // Counted in UTF-16 units from the start of the expression.
  size_t offset;
  std::string message;
};

// Never returns, which is why switch cases and functions in this file can end in a Fail without a
// break or a return.
[[noreturn]] void Fail(size_t offset, std::string message) { throw ParseError{offset, std::move(message)}; }

// These tests cover ASCII alone: a letter such as é is no word part and becomes an invalid token
// outside quotes.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsWordStart(char16_t c) { return IsUpper(c) || IsLower(c) || c == u'_'; }
bool IsWordPart(char16_t c) { return IsWordStart(c) || IsDigit(c); }

// Answers -1 for anything but a hexadecimal digit, so callers can test and convert in one call.
int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::string Quote(std::u16string_view text) {
  std::string quoted(1, '\'');
  quoted += lp::text::ToUtf8(text);
  quoted += '\'';
  return quoted;
}

struct Token {
  enum class Kind { kEnd, kWord, kText, kNumber, kLeft, kRight, kComma, kOperator, kInvalid };
  Kind kind = Kind::kEnd;
  size_t offset = 0;
  std::u16string_view source;  // the token as written
  std::u16string text;         // kText: the decoded text
  int64_t number = 0;          // kNumber
};

// Names a token for the "not ..." half of a message. Texts and numbers appear as written, quotes
// included.
std::string Describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::kEnd:
      return "the end of the filter";
    case Token::Kind::kText:
      return "the text " + lp::text::ToUtf8(token.source);
    case Token::Kind::kNumber:
      return "the number " + lp::text::ToUtf8(token.source);
    case Token::Kind::kInvalid: {
      const char16_t c = token.source.front();
      // Printable ASCII is shown as it is; anything else is shown by its code, since a control
      // character or half of a surrogate pair would not be readable.
      if (c >= 0x20 && c < 0x7F) return "the character " + Quote(token.source);
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("the character ") + code;
    }
    default:
      return Quote(token.source);
  }
}

// Scanning happens in Peek, and Next hands over the token Peek holds, so a lexical error surfaces
// when the parser first looks at the bad token, not before.
class Lexer {
 public:
  explicit Lexer(std::u16string_view source) : source_(source) {}

  // The reference is to current_: after Next it names a moved-from token, and the following Peek
  // overwrites it. Use it up before calling Next, or take the token from Next instead.
  const Token& Peek() {
    if (!peeked_) {
      current_ = Scan();
      peeked_ = true;
    }
    return current_;
  }

  Token Next() {
    Peek();
    peeked_ = false;
    return std::move(current_);
  }

 private:
  Token Scan() {
    while (position_ < source_.size() && IsBlank(source_[position_])) ++position_;
    Token token;
    token.offset = position_;
    if (position_ == source_.size()) {
      token.kind = Token::Kind::kEnd;
      return token;
    }
    const char16_t c = source_[position_];
    // NUL stands for "no next character"; it equals none of the characters compared below.
    const char16_t next = position_ + 1 < source_.size() ? source_[position_ + 1] : u'\0';
    if (c == u'"' || c == u'\'') return ScanText(false);
    // Must precede the word test, because r is also a word start. r"x" is a raw text, while r "x"
    // is the word r and then a text.
    if (c == u'r' && (next == u'"' || next == u'\'')) return ScanText(true);
    if (IsWordStart(c)) {
      size_t end = position_;
      while (end < source_.size() && IsWordPart(source_[end])) ++end;
      return Make(Token::Kind::kWord, end);
    }
    // The minus belongs to the number only when a digit follows directly: -1 is one token, while -
    // 1 fails in the switch below.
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
        // Takes the longer operator when it can, so <= is never split into < and a stray =.
        return Make(Token::Kind::kOperator, position_ + (next == u'=' ? 2 : 1));
      case u'!':
        // A lone ! is a token of its own, which ParseNegation reads as 'not'.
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

  // Cuts the token from position_ up to `end` and moves position_ there, so position_ must still
  // be at the token's start.
  Token Make(Token::Kind kind, size_t end) {
    Token token;
    token.kind = kind;
    token.offset = position_;
    token.source = source_.substr(position_, end - position_);
    position_ = end;
    return token;
  }

  Token ScanNumber() {
    const size_t start = position_;
    size_t end = position_ + (source_[position_] == u'-' ? 1 : 0);
    while (end < source_.size() && IsDigit(source_[end])) ++end;
    // 12abc is refused as a whole instead of being read as 12 and then the word abc.
    if (end < source_.size() && IsWordPart(source_[end])) {
      Fail(start, "expected a number of decimal digits, not " +
                      Quote(source_.substr(start, WordEnd(end) - start)));
    }
    Token token = Make(Token::Kind::kNumber, end);
    const std::u16string_view digits = token.source;
    const bool negative = digits.front() == u'-';
    uint64_t magnitude = 0;
    // Digits are gathered unsigned so that the magnitude of INT64_MIN, one above INT64_MAX, can be
    // held before the sign is applied.
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;  // magnitude of INT64_MIN
    for (char16_t d : digits.substr(negative ? 1 : 0)) {
      const uint64_t digit = static_cast<uint64_t>(d - u'0');
      // Tests before multiplying, so nothing overflows. After 922337203685477580 a digit 8 passes
      // and gives exactly kLimit; with a digit 9 the bound drops to 922337203685477579 and the
      // number is refused.
      if (magnitude > (kLimit - digit) / 10) {
        Fail(start, "expected a number from -9223372036854775808 to 9223372036854775807");
      }
      magnitude = magnitude * 10 + digit;
    }
    // The limit itself is reachable only with a minus sign.
    if (!negative && magnitude == kLimit) {
      Fail(start, "expected a number from -9223372036854775808 to 9223372036854775807");
    }
    // Negated while unsigned, where wrapping is defined; negating INT64_MIN's magnitude as a
    // signed value would overflow.
    token.number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return token;
  }

  size_t WordEnd(size_t from) const {
    while (from < source_.size() && IsWordPart(source_[from])) ++from;
    return from;
  }

  // Reads a quoted text up to the same quote that opened it; the other kind of quote and line
  // breaks are ordinary characters inside. position_ stays at the start until the text is
  // complete, so the token's source covers the prefix and both quotes.
  Token ScanText(bool raw) {
    const size_t start = position_;
    size_t i = position_ + (raw ? 1 : 0);
    const char16_t quote = source_[i++];
    std::u16string text;
    for (;;) {
      if (i >= source_.size()) {
        Fail(start, std::string("expected a closing ") + static_cast<char>(quote) +
                        " for the text that starts here");
      }
      const char16_t c = source_[i];
      // Comes before the backslash test, so a raw text ends at its first matching quote even when
      // a backslash precedes it.
      if (c == quote) {
        ++i;
        break;
      }
      // In a raw text the backslash is kept: r"\d" holds two characters, while "\d" fails as an
      // unknown escape.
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

  // Decodes the escape at `at` (its backslash) into `text`; answers the
  // offset after it.
  size_t ScanEscape(size_t at, std::u16string& text) {
    constexpr const char* kEscapes =
        "expected an escape after '\\': \\\\, \\\", \\', \\n, \\r, \\t, \\0, \\xHH, \\uHHHH or \\u{H...} "
        "(write a regular expression as r\"...\" to keep its backslashes)";
    // A backslash at the very end has nothing to escape; the test also keeps the next read inside
    // the text.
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
      // Takes just the one digit, so \012 is a NUL followed by the characters 1 and 2.
      case u'0':
        text.push_back(u'\0');
        return at + 2;
      case u'x':
        // Two digits give one UTF-16 unit: \x41 is A. The offset moves by 4, over backslash, x and
        // both digits.
        text.push_back(static_cast<char16_t>(FixedHex(at, at + 2, 2)));
        return at + 4;
      case u'u':
        if (at + 2 < source_.size() && source_[at + 2] == u'{') return ScanCodePoint(at, text);
        text.push_back(static_cast<char16_t>(FixedHex(at, at + 2, 4)));
        return at + 6;
      default:
        Fail(at, kEscapes);
    }
  }

  // Reads exactly `count` digits and fails when the source ends early or another character comes
  // first. The callers ask for 2 or 4, which fit the result.
  uint32_t FixedHex(size_t escape, size_t from, size_t count) {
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

  size_t ScanCodePoint(size_t at, std::u16string& text) {
    constexpr const char* kExpected = "expected a code point of 1 to 6 hexadecimal digits up to 10FFFF, "
                                      "not a surrogate, in \\u{...}";
    size_t i = at + 3;
    uint32_t value = 0;
    size_t digits = 0;
    // Stops after a seventh digit: by then the escape is known to be too long, and seven digits
    // still fit in 32 bits.
    while (i < source_.size() && HexValue(source_[i]) >= 0 && digits < 7) {
      value = value * 16 + static_cast<uint32_t>(HexValue(source_[i]));
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 6 || i >= source_.size() || source_[i] != u'}' || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      Fail(at, kExpected);
    }
    // Code points above U+FFFF become a surrogate pair. For 1F600 the rest is F600; its upper bits
    // 3D give D83D and its lower ten bits 200 give DE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(value));
    }
    return i + 1;
  }

  std::u16string_view source_;
  size_t position_ = 0;
  Token current_;
  bool peeked_ = false;
};

// The kind is compared too, so a quoted "and" is never taken for the keyword.
bool IsWord(const Token& token, std::u16string_view word) {
  return token.kind == Token::Kind::kWord && token.source == word;
}

bool IsOperator(const Token& token, std::u16string_view op) {
  return token.kind == Token::Kind::kOperator && token.source == op;
}

// The first character must be an upper-case letter; digits and underscores may follow. A2_B is a
// field name, while _A and Ab are not.
bool IsFieldName(std::u16string_view word) {
  if (word.empty() || !IsUpper(word.front())) return false;
  for (char16_t c : word) {
    if (!IsUpper(c) && !IsDigit(c) && c != u'_') return false;
  }
  return true;
}

// Matches in lower case exactly. A new word operator has to be added here, in IsWordOperator and
// in ParseWordOperator, or messages and parsing will disagree.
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


// Has one method per level of precedence, loosest first. `depth` counts the open parentheses and
// negations around the current position. Parse may be called once, as it moves the field lists
// out.
class Parser {
 public:
  explicit Parser(std::u16string_view source) : lexer_(source) {}

  Program Parse() {
    Program program;
    // An empty or blank expression lets every row pass and reads no field.
    if (lexer_.Peek().kind == Token::Kind::kEnd) {
      program.root = std::make_unique<ConstantNode>(true);
      return program;
    }
    program.root = ParseExpression(0);
    const Token& rest = lexer_.Peek();
    // ParseExpression stops at the first token it cannot use, so anything left over here is an
    // error, as in (LEVEL == 1)).
    if (rest.kind != Token::Kind::kEnd) {
      if (rest.kind == Token::Kind::kRight) {
        Fail(rest.offset, "expected 'and', 'or' or the end of the filter, not a ')' that closes no '('");
      }
      Fail(rest.offset, "expected 'and', 'or' or the end of the filter, not " + Describe(rest) +
                            KeywordCaseHint(rest));
    }
    // Moved at the end, when every name has its slot; the two lists run in parallel.
    program.fields = std::move(fields_);
    program.fieldOffsets = std::move(fieldOffsets_);
    return program;
  }

 private:
  // A chain gives one flat node: three tests joined by 'or' become one OrNode with three operands
  // in written order. A single operand is passed up unwrapped, so a plain test costs no extra
  // node.
  NodePtr ParseExpression(int depth) {
    std::vector<NodePtr> operands;
    operands.push_back(ParseConjunction(depth));
    while (IsWord(lexer_.Peek(), u"or") || IsOperator(lexer_.Peek(), u"||")) {
      lexer_.Next();
      operands.push_back(ParseConjunction(depth));
    }
    if (operands.size() == 1) return std::move(operands.front());
    return std::make_unique<OrNode>(std::move(operands));
  }

  // Sits below ParseExpression, so 'and' binds tighter: LEVEL == 1 or CODE == 2 and CODE == 3 is
  // an OR of the first test and an AND of the other two.
  NodePtr ParseConjunction(int depth) {
    std::vector<NodePtr> operands;
    operands.push_back(ParseNegation(depth));
    while (IsWord(lexer_.Peek(), u"and") || IsOperator(lexer_.Peek(), u"&&")) {
      lexer_.Next();
      operands.push_back(ParseNegation(depth));
    }
    if (operands.size() == 1) return std::move(operands.front());
    return std::make_unique<AndNode>(std::move(operands));
  }

  // Covers just the next test or group: not LEVEL == 1 and CODE == 2 negates the first test alone.
  NodePtr ParseNegation(int depth) {
    const Token& token = lexer_.Peek();
    if (IsWord(token, u"not") || IsOperator(token, u"!")) {
      // Runs before Next because `token` refers to the lexer's own token, whose offset the error
      // needs.
      Enter(token, depth);
      lexer_.Next();
      return std::make_unique<NotNode>(ParseNegation(depth + 1));
    }
    return ParsePrimary(depth);
  }

  // Reads a group, a constant, a function or a field test. The later branches only choose the most
  // helpful message for a word that can start none of these.
  NodePtr ParsePrimary(int depth) {
    Token token = lexer_.Next();
    switch (token.kind) {
      case Token::Kind::kLeft: {
        // Parentheses and 'not' share one count, so not (...) uses up two levels.
        Enter(token, depth);
        NodePtr inner = ParseExpression(depth + 1);
        const Token& close = lexer_.Peek();
        if (close.kind != Token::Kind::kRight) {
          Fail(close.offset, "expected ')' to close the '(' at offset " + std::to_string(token.offset) +
                                 ", or 'and' or 'or', not " + Describe(close) + KeywordCaseHint(close));
        }
        lexer_.Next();
        return inner;
      }
      case Token::Kind::kWord:
        break;
      default:
        Fail(token.offset, std::string("expected ") + kOperandExpected + ", not " + Describe(token));
    }
    const std::u16string_view word = token.source;
    if (word == u"true" || word == u"false") return std::make_unique<ConstantNode>(word == u"true");
    if (word == u"exists" || word == u"empty") return ParseFunction(token);
    if (IsFieldName(word)) {
      // A field may be named like a keyword, so the next token decides. NOT == 1 tests a field
      // called NOT, while NOT exists(HOST) is refused with a hint. Such a field therefore works
      // with symbol operators but not with word operators.
      if (IsKeyword(lp::text::AsciiLower(word))) {
        // "NOT x" or "AND" where an operand belongs: a keyword in upper case.
        const Token& next = lexer_.Peek();
        if (next.kind == Token::Kind::kWord || next.kind == Token::Kind::kLeft) {
          Fail(token.offset, std::string("expected ") + kOperandExpected + ", not " + Quote(word) +
                                 " (keywords are lower case: " + Quote(lp::text::AsciiLower(word)) + ")");
        }
      }
      return ParseTest(token);
    }
    if (IsKeyword(word)) {
      Fail(token.offset, std::string("expected ") + kOperandExpected + " before " + Quote(word));
    }
    // Checked after the keywords, so and(...) is reported as a missing operand and not as an
    // unknown function.
    if (lexer_.Peek().kind == Token::Kind::kLeft) {
      Fail(token.offset, "expected exists(FIELD) or empty(FIELD): there is no function " + Quote(word));
    }
    Fail(token.offset, "expected a field name in upper case such as " + Quote(lp::text::AsciiUpper(word)) + ", not " +
                           Quote(word));
  }

  NodePtr ParseFunction(const Token& name) {
    const Token open = lexer_.Next();
    if (open.kind != Token::Kind::kLeft) {
      Fail(open.offset, "expected '(' after " + Quote(name.source) + ", not " + Describe(open));
    }
    const Token field = lexer_.Next();
    if (field.kind != Token::Kind::kWord || !IsFieldName(field.source)) {
      Fail(field.offset, "expected a field name (upper case, such as MESSAGE) in " + Quote(name.source) +
                             "(...), not " + Describe(field));
    }
    const Token close = lexer_.Next();
    if (close.kind != Token::Kind::kRight) {
      Fail(close.offset, "expected ')' after the field name, not " + Describe(close));
    }
    // The slot is taken once the call is complete and well formed; until then nothing has been
    // recorded.
    const uint32_t slot = Slot(field.source, field.offset);
    if (name.source == u"exists") return std::make_unique<ExistsNode>(slot);
    return std::make_unique<EmptyNode>(slot);
  }

  // The field is consumed already; this reads the operator and its operand. Symbol operators are
  // settled here, and word operators go to ParseWordOperator.
  NodePtr ParseTest(const Token& field) {
    const uint32_t slot = Slot(field.source, field.offset);
    Token op = lexer_.Next();
    if (op.kind == Token::Kind::kOperator) {
      if (op.source == u"~") return MakeMatch(slot, op, false);
      std::optional<CompareOp> compare = CompareOperator(op.source);
      // Catches the operators that join or negate tests: in LEVEL && CODE == 1 the field has no
      // comparison of its own.
      if (!compare) {
        Fail(op.offset, std::string("expected ") + kOperatorExpected + " after " + Quote(field.source) +
                            ", not " + Describe(op));
      }
      Token value = lexer_.Next();
      // The literal, not the field, picks the kind of comparison: CODE == 5 compares numbers and
      // CODE == "5" compares texts.
      if (value.kind == Token::Kind::kNumber) {
        return std::make_unique<NumberCompareNode>(slot, *compare, value.number);
      }
      if (value.kind == Token::Kind::kText) {
        return std::make_unique<TextCompareNode>(slot, *compare, std::move(value.text));
      }
      Fail(value.offset, "expected a text in quotes or a number after " + Quote(op.source) + ", not " +
                             Describe(value));
    }
    bool negated = false;
    // Handles the infix form, as in HOST not in ("a"), which gives the same tree as not HOST in
    // ("a"). It wraps one finished test without recursing, so it is not counted by Enter.
    if (IsWord(op, u"not")) {
      negated = true;
      op = lexer_.Next();
      // Symbol operators are refused after 'not'; LEVEL not == 1 has to be written with !=.
      if (op.kind != Token::Kind::kWord || !IsWordOperator(op.source)) {
        Fail(op.offset, "expected contains, icontains, startswith, istartswith, endswith, iendswith, "
                        "iequals, matches, imatches, in, iin or in_cidr after 'not', not " +
                            Describe(op));
      }
    }
    NodePtr test = ParseWordOperator(slot, field, op);
    if (negated) return std::make_unique<NotNode>(std::move(test));
    return test;
  }

  NodePtr ParseWordOperator(uint32_t slot, const Token& field, const Token& op) {
    // Stays empty for a token that is no word, so it matches no name below and ends in the error.
    const std::u16string_view word = op.kind == Token::Kind::kWord ? op.source : std::u16string_view();
    struct TextOperator {
      std::u16string_view name;
      TextOp op;
      bool ignoreCase;
    };
    static constexpr TextOperator kTextOperators[] = {
        {u"contains", TextOp::kContains, false},     {u"icontains", TextOp::kContains, true},
        {u"startswith", TextOp::kStartsWith, false}, {u"istartswith", TextOp::kStartsWith, true},
        {u"endswith", TextOp::kEndsWith, false},     {u"iendswith", TextOp::kEndsWith, true},
        {u"iequals", TextOp::kEquals, true}};
    for (const TextOperator& candidate : kTextOperators) {
      if (word == candidate.name) {
        Token literal = ExpectText(op);
        return std::make_unique<TextTestNode>(slot, candidate.op, candidate.ignoreCase, std::move(literal.text));
      }
    }
    if (word == u"matches" || word == u"imatches") return MakeMatch(slot, op, word == u"imatches");
    if (word == u"in" || word == u"iin") return ParseList(slot, op, word == u"iin");
    if (word == u"in_cidr") return ParseCidr(slot, op);
    std::string hint;
    // Reached with a word that matched nothing, so finding it in lower case means that only the
    // case was wrong, as in HOST CONTAINS "a".
    if (op.kind == Token::Kind::kWord && IsWordOperator(lp::text::AsciiLower(op.source))) {
      hint = " (operators are lower case: " + Quote(lp::text::AsciiLower(op.source)) + ")";
    }
    Fail(op.offset, std::string("expected ") + kOperatorExpected + " after " + Quote(field.source) + ", not " +
                        Describe(op) + hint);
  }

  // Compiles the pattern once, at parse time, so a bad one is reported with the filter and not
  // while rows are judged.
  NodePtr MakeMatch(uint32_t slot, const Token& op, bool ignoreCase) {
    const Token pattern = ExpectText(op);
    RE2::Options options;
    options.set_log_errors(false);
    // Treats (...) as plain grouping: a filter asks whether the pattern matches, and recording
    // groups would cost time on each row.
    options.set_never_capture(true);
    options.set_case_sensitive(!ignoreCase);
    auto regex = std::make_unique<RE2>(lp::text::ToUtf8(pattern.text), options);
    if (!regex->ok()) {
      // Points at the pattern's opening, not at the place inside it where RE2 stopped.
      Fail(pattern.offset, "expected a valid regular expression (RE2 syntax): " + regex->error());
    }
    return std::make_unique<MatchNode>(slot, std::move(regex), pattern.text, ignoreCase);
  }

  // Texts and numbers may be mixed and are kept in two lists, so the order between the kinds is
  // lost. At least one member is required.
  NodePtr ParseList(uint32_t slot, const Token& op, bool ignoreCase) {
    const Token open = lexer_.Next();
    if (open.kind != Token::Kind::kLeft) {
      Fail(open.offset, "expected '(' and a list of texts or numbers after " + Quote(op.source) + ", not " +
                            Describe(open));
    }
    std::vector<std::u16string> texts;
    std::vector<int64_t> numbers;
    for (;;) {
      Token member = lexer_.Next();
      if (member.kind == Token::Kind::kText) {
        texts.push_back(std::move(member.text));
      } else if (member.kind == Token::Kind::kNumber) {
        numbers.push_back(member.number);
      } else {
        Fail(member.offset, "expected a text in quotes or a number in the list, not " + Describe(member));
      }
      const Token separator = lexer_.Next();
      // Only a comma leads back to the loop, where another member must follow: both () and ("a",)
      // are refused.
      if (separator.kind == Token::Kind::kRight) break;
      if (separator.kind != Token::Kind::kComma) {
        Fail(separator.offset, "expected ',' or ')' in the list that starts at offset " +
                                   std::to_string(open.offset) + ", not " + Describe(separator));
      }
    }
    return std::make_unique<InListNode>(slot, ignoreCase, std::move(texts), std::move(numbers));
  }

  NodePtr ParseCidr(uint32_t slot, const Token& op) {
    std::vector<AddressRange> ranges;
    // The message comes from AddressRange::Parse, while the offset is that of the text, so in a
    // list the error points at the faulty member.
    auto add = [&ranges](const Token& text) {
      std::string error;
      std::optional<AddressRange> range = AddressRange::Parse(text.text, error);
      if (!range) Fail(text.offset, error);
      ranges.push_back(*range);
    };
    if (lexer_.Peek().kind != Token::Kind::kLeft) {
      add(ExpectText(op));
      return std::make_unique<CidrNode>(slot, std::move(ranges));
    }
    const Token open = lexer_.Next();
    for (;;) {
      const Token member = lexer_.Next();
      if (member.kind != Token::Kind::kText) {
        Fail(member.offset, "expected a network in quotes, such as \"10.0.0.0/8\", in the list, not " +
                                Describe(member));
      }
      add(member);
      const Token separator = lexer_.Next();
      if (separator.kind == Token::Kind::kRight) break;
      if (separator.kind != Token::Kind::kComma) {
        Fail(separator.offset, "expected ',' or ')' in the list that starts at offset " +
                                   std::to_string(open.offset) + ", not " + Describe(separator));
      }
    }
    return std::make_unique<CidrNode>(slot, std::move(ranges));
  }

  Token ExpectText(const Token& op) {
    Token token = lexer_.Next();
    if (token.kind != Token::Kind::kText) {
      Fail(token.offset, "expected a text in quotes after " + Quote(op.source) + ", not " + Describe(token));
    }
    return token;
  }

  static bool IsWordOperator(std::u16string_view word) {
    return word == u"contains" || word == u"icontains" || word == u"startswith" || word == u"istartswith" ||
           word == u"endswith" || word == u"iendswith" || word == u"iequals" || word == u"matches" ||
           word == u"imatches" || word == u"in" || word == u"iin" || word == u"in_cidr";
  }

  static std::optional<CompareOp> CompareOperator(std::u16string_view op) {
    if (op == u"==") return CompareOp::kEqual;
    if (op == u"!=") return CompareOp::kNotEqual;
    if (op == u"<") return CompareOp::kLess;
    if (op == u"<=") return CompareOp::kLessEqual;
    if (op == u">") return CompareOp::kGreater;
    if (op == u">=") return CompareOp::kGreaterEqual;
    return std::nullopt;
  }

  // Adds a hint when the word would have continued the filter in lower case, such as AND. A word
  // already in lower case gets none, as its case is not the problem.
  static std::string KeywordCaseHint(const Token& token) {
    if (token.kind != Token::Kind::kWord) return "";
    const std::u16string lower = lp::text::AsciiLower(token.source);
    if (lower != token.source && (lower == u"and" || lower == u"or")) {
      return " (keywords are lower case: " + Quote(lower) + ")";
    }
    return "";
  }

  void Enter(const Token& token, int depth) {
    // Bounds the recursion, and with it the stack used by parsing and by later walks of the tree.
    // Depth starts at 0, so exactly kMaxDepth levels are accepted.
    if (depth >= kMaxDepth) {
      Fail(token.offset, "expected at most " + std::to_string(kMaxDepth) +
                             " levels of '(' and 'not' nested in one another");
    }
  }

  // Gives a name the same slot each time it appears: HOST, LEVEL, HOST yields 0, 1, 0, and each
  // field is resolved once per layout. The search is linear in the number of distinct names.
  uint32_t Slot(std::u16string_view name, size_t offset) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) return static_cast<uint32_t>(i);
    }
    fields_.emplace_back(name);
    // Pushed together with the name, so the offset is that of the field's first use.
    fieldOffsets_.push_back(offset);
    return static_cast<uint32_t>(fields_.size() - 1);
  }

  Lexer lexer_;
  std::vector<std::u16string> fields_;
  std::vector<size_t> fieldOffsets_;
};

}  // namespace

// Answers the finished program or the first error, never both. Only ParseError is caught; anything
// else, such as a failed allocation, passes through to the caller.
std::variant<Program, FilterError> CompileFilter(std::u16string_view expression) {
  try {
    return Parser(expression).Parse();
  } catch (ParseError& error) {
    return FilterError{error.offset, std::move(error.message)};
  }
}

}  // namespace lp::filter
