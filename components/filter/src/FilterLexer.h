// The tokens of a filter expression (FilterParser.h has the grammar) and the
// error that unwinds compiling at the first mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lp::filter::syntax {

// Unwinds the parser to CompileFilter with the first error.
struct ParseError {
  size_t offset;
  std::string message;
};

[[noreturn]] void Fail(size_t offset, std::string message);

// `text` in UTF-8 between single quotes, for messages.
std::string Quote(std::u16string_view text);

struct Token {
  enum class Kind { kEnd, kWord, kText, kNumber, kLeft, kRight, kComma, kOperator, kInvalid };
  Kind kind = Kind::kEnd;
  size_t offset = 0;
  std::u16string_view source;  // the token as written
  std::u16string text;         // kText: the decoded text
  int64_t number = 0;          // kNumber
};

// How a message names `token`: "the end of the filter", "the text ...".
std::string Describe(const Token& token);

class Lexer {
 public:
  explicit Lexer(std::u16string_view source) : source_(source) {}

  const Token& Peek();
  Token Next();

 private:
  Token Scan();
  Token Make(Token::Kind kind, size_t end);
  Token ScanNumber();
  size_t WordEnd(size_t from) const;
  Token ScanText(bool raw);

  // Decodes the escape at `at` (its backslash) into `text`; answers the
  // offset after it.
  size_t ScanEscape(size_t at, std::u16string& text);
  uint32_t FixedHex(size_t escape, size_t from, size_t count);
  size_t ScanCodePoint(size_t at, std::u16string& text);

  std::u16string_view source_;
  size_t position_ = 0;
  Token current_;
  bool peeked_ = false;
};

bool IsWord(const Token& token, std::u16string_view word);
bool IsOperator(const Token& token, std::u16string_view op);
// An upper-case word of letters, digits and underscores, starting with a letter.
bool IsFieldName(std::u16string_view word);
// A word of the language (operators, constants, functions), in lower case.
bool IsKeyword(std::u16string_view word);

}  // namespace lp::filter::syntax
