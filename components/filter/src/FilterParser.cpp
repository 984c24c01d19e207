/*
 * Compiles a filter expression into a tree of test nodes by recursive descent, with one method per
 * level of precedence: 'or' binds loosest, then 'and', then 'not', then a single test or a group
 * in parentheses. Each method takes its tokens from the lexer and returns the node it built. Field
 * names are replaced by slot numbers on the way, and the list of names goes into the Program with
 * the tree. The first mistake throws a ParseError, which CompileFilter turns into a FilterError.
 */
#include "FilterParser.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "FilterLexer.h"
#include "logicprocessor/common/Ascii.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

using syntax::Describe;
using syntax::Fail;
using syntax::IsFieldName;
using syntax::IsKeyword;
using syntax::IsOperator;
using syntax::IsWord;
using syntax::Lexer;
using syntax::ParseError;
using syntax::Quote;
using syntax::Token;

// Both texts are spliced into messages after the word "expected", so they are worded as fragments;
// the operator list has to be extended by hand when an operator is added.
constexpr const char* kOperandExpected =
    "a field name (upper case, such as MESSAGE), 'not', '(', exists(FIELD), empty(FIELD), true or false";
constexpr const char* kOperatorExpected =
    "an operator: ==, !=, <, <=, >, >=, contains, icontains, startswith, istartswith, endswith, "
    "iendswith, iequals, matches (~), imatches, in, iin or in_cidr";

class Parser {
 public:
  explicit Parser(std::u16string_view source) : lexer_(source) {}

  // Runs once per Parser, since it uses up the tokens and moves the field lists out at the end.
  Program Parse() {
    Program program;
    // The lexer skips blanks first, so an expression of spaces alone also passes every row.
    if (lexer_.Peek().kind == Token::Kind::kEnd) {
      program.root = std::make_unique<ConstantNode>(true);
      return program;
    }
    program.root = ParseExpression(0);
    // ParseExpression stops at the first token it cannot use and does not complain. Without this
    // check the second test in A == 1 B == 2 would be dropped silently.
    const Token& rest = lexer_.Peek();
    if (rest.kind != Token::Kind::kEnd) {
      if (rest.kind == Token::Kind::kRight) {
        Fail(rest.offset, "expected 'and', 'or' or the end of the filter, not a ')' that closes no '('");
      }
      Fail(rest.offset, "expected 'and', 'or' or the end of the filter, not " + Describe(rest) +
                            KeywordCaseHint(rest));
    }
    program.fields = std::move(fields_);
    program.fieldOffsets = std::move(fieldOffsets_);
    return program;
  }

 private:
  // Collects a whole chain into one node: A == 1 or B == 2 or C == 3 gives a single OrNode with
  // three operands. Chains do not nest, so depth is passed on unchanged.
  NodePtr ParseExpression(int depth) {
    std::vector<NodePtr> operands;
    operands.push_back(ParseConjunction(depth));
    while (IsWord(lexer_.Peek(), u"or") || IsOperator(lexer_.Peek(), u"||")) {
      lexer_.Next();
      operands.push_back(ParseConjunction(depth));
    }
    // A single operand is returned as it is, so the tree holds no OrNode with only one child.
    if (operands.size() == 1) return std::move(operands.front());
    return std::make_unique<OrNode>(std::move(operands));
  }

  // Called for each operand of 'or', which is what makes 'and' bind tighter: A == 1 or B == 2 and
  // C == 3 becomes an OrNode of A == 1 and an AndNode of the other two.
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

  // 'not' covers only the next test or group: not A == 1 and B == 2 negates the first test alone.
  // It calls itself for its operand, so not not A == 1 is accepted and counts as two levels.
  NodePtr ParseNegation(int depth) {
    const Token& token = lexer_.Peek();
    if (IsWord(token, u"not") || IsOperator(token, u"!")) {
      // Comes before Next because token refers to the lexer's look-ahead, which Next gives away.
      Enter(token, depth);
      lexer_.Next();
      return std::make_unique<NotNode>(ParseNegation(depth + 1));
    }
    return ParsePrimary(depth);
  }

  // Reads one operand: a group, a constant, a function or a field test. The token is taken by
  // value, as it is still needed after the lexer has moved on.
  NodePtr ParsePrimary(int depth) {
    Token token = lexer_.Next();
    switch (token.kind) {
      case Token::Kind::kLeft: {
        Enter(token, depth);
        // The group starts again at the loosest level, so it may hold an 'or' even inside an
        // 'and'. No node is made for the parentheses themselves.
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
    // Constants and functions are lower-case words, so they can never be mistaken for field names,
    // which are upper case.
    if (word == u"true" || word == u"false") return std::make_unique<ConstantNode>(word == u"true");
    if (word == u"exists" || word == u"empty") return ParseFunction(token);
    if (IsFieldName(word)) {
      if (IsKeyword(lp::text::AsciiLower(word))) {
        // "NOT x" or "AND" where an operand belongs: a keyword in upper case.
        const Token& next = lexer_.Peek();
        // A word or '(' after an upper-case keyword is taken as a miswritten keyword. A field
        // called IN can therefore be tested as IN == 5, but not with a word operator, as in IN
        // contains "x".
        if (next.kind == Token::Kind::kWord || next.kind == Token::Kind::kLeft) {
          Fail(token.offset, std::string("expected ") + kOperandExpected + ", not " + Quote(word) +
                                 " (keywords are lower case: " + Quote(lp::text::AsciiLower(word)) + ")");
        }
      }
      return ParseTest(token);
    }
    // A lower-case keyword here means the operand in front of it is absent, as in a filter that
    // starts with contains.
    if (IsKeyword(word)) {
      Fail(token.offset, std::string("expected ") + kOperandExpected + " before " + Quote(word));
    }
    if (lexer_.Peek().kind == Token::Kind::kLeft) {
      Fail(token.offset, "expected exists(FIELD) or empty(FIELD): there is no function " + Quote(word));
    }
    Fail(token.offset, "expected a field name in upper case such as " + Quote(lp::text::AsciiUpper(word)) + ", not " +
                           Quote(word));
  }

  // Parses the part of exists(FIELD) and empty(FIELD) after the name. The argument must be a bare
  // field name; a quoted text or a nested expression is refused.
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
    const uint32_t slot = Slot(field.source, field.offset);
    if (name.source == u"exists") return std::make_unique<ExistsNode>(slot);
    return std::make_unique<EmptyNode>(slot);
  }

  // Parses what follows a field name: an operator and its literal, or 'not' and a word operator.
  NodePtr ParseTest(const Token& field) {
    const uint32_t slot = Slot(field.source, field.offset);
    Token op = lexer_.Next();
    if (op.kind == Token::Kind::kOperator) {
      // Handled before the comparisons because '~' takes a pattern in quotes and never a number.
      if (op.source == u"~") return MakeMatch(slot, op, false);
      std::optional<CompareOp> compare = CompareOperator(op.source);
      // Reached by tokens such as '&&' or a lone '!', which the lexer also marks as operators but
      // which compare nothing.
      if (!compare) {
        Fail(op.offset, std::string("expected ") + kOperatorExpected + " after " + Quote(field.source) +
                            ", not " + Describe(op));
      }
      Token value = lexer_.Next();
      // The literal decides the kind of comparison, not the column: X == 5 compares numbers, X ==
      // "5" compares texts.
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
    if (IsWord(op, u"not")) {
      negated = true;
      op = lexer_.Next();
      // Only word operators may follow 'not', so X not == 5 and X not ~ "a" are refused; they are
      // written with != or with 'not' in front of the field.
      if (op.kind != Token::Kind::kWord || !IsWordOperator(op.source)) {
        Fail(op.offset, "expected contains, icontains, startswith, istartswith, endswith, iendswith, "
                        "iequals, matches, imatches, in, iin or in_cidr after 'not', not " +
                            Describe(op));
      }
    }
    NodePtr test = ParseWordOperator(slot, field, op);
    // X not contains "a" gives the same tree as not X contains "a". This 'not' does not recurse,
    // so it is not counted by Enter.
    if (negated) return std::make_unique<NotNode>(std::move(test));
    return test;
  }

  NodePtr ParseWordOperator(uint32_t slot, const Token& field, const Token& op) {
    // Any token that is not a word becomes the empty text, which equals no operator name, so it
    // falls through to the error at the end.
    const std::u16string_view word = op.kind == Token::Kind::kWord ? op.source : std::u16string_view();
    struct TextOperator {
      std::u16string_view name;
      TextOp op;
      bool ignoreCase;
    };
    // iequals has no case-sensitive partner in the table, because '==' with a text already does
    // that.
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
    // X CONTAINS "a" ends up here, and the hint then names the lower-case spelling.
    if (op.kind == Token::Kind::kWord && IsWordOperator(lp::text::AsciiLower(op.source))) {
      hint = " (operators are lower case: " + Quote(lp::text::AsciiLower(op.source)) + ")";
    }
    Fail(op.offset, std::string("expected ") + kOperatorExpected + " after " + Quote(field.source) + ", not " +
                        Describe(op) + hint);
  }

  // Compiles the pattern now, so that a bad one is reported with the filter and not when a row is
  // judged. Used for '~', matches and imatches.
  NodePtr MakeMatch(uint32_t slot, const Token& op, bool ignoreCase) {
    const Token pattern = ExpectText(op);
    RE2::Options options;
    // The error goes into the message below, so RE2 need not log it too.
    options.set_log_errors(false);
    // Makes RE2 treat every '(' as non-capturing; the test asks only whether the pattern matches.
    options.set_never_capture(true);
    options.set_case_sensitive(!ignoreCase);
    auto regex = std::make_unique<RE2>(lp::text::ToUtf8(pattern.text), options);
    // RE2 does not throw for a bad pattern, so this has to be asked. The offset reported is where
    // the quoted pattern starts, not the place inside it.
    if (!regex->ok()) {
      Fail(pattern.offset, "expected a valid regular expression (RE2 syntax): " + regex->error());
    }
    return std::make_unique<MatchNode>(slot, std::move(regex), pattern.text, ignoreCase);
  }

  // Texts and numbers may be mixed and are sorted into two lists: in (1, "a", 2) gives the numbers
  // 1 and 2 and the text "a". An empty list and a trailing comma are both refused, as a member
  // must follow each '(' and ','.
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
      if (separator.kind == Token::Kind::kRight) break;
      if (separator.kind != Token::Kind::kComma) {
        Fail(separator.offset, "expected ',' or ')' in the list that starts at offset " +
                                   std::to_string(open.offset) + ", not " + Describe(separator));
      }
    }
    return std::make_unique<InListNode>(slot, ignoreCase, std::move(texts), std::move(numbers));
  }

  // Accepts one network in quotes or a list in parentheses, and builds the same node for both; the
  // single form is a list of one.
  NodePtr ParseCidr(uint32_t slot, const Token& op) {
    std::vector<AddressRange> ranges;
    auto add = [&ranges](const Token& text) {
      std::string error;
      std::optional<AddressRange> range = AddressRange::Parse(text.text, error);
      // Placed at the network that failed to parse, so in a long list the error points at the
      // right member.
      if (!range) Fail(text.offset, error);
      ranges.push_back(*range);
    };
    // Only peeks, so that in the single form ExpectText can still take the token, or report it if
    // it is not a text.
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

  // Returned by value so that the caller can move the decoded text out of it.
  Token ExpectText(const Token& op) {
    Token token = lexer_.Next();
    if (token.kind != Token::Kind::kText) {
      Fail(token.offset, "expected a text in quotes after " + Quote(op.source) + ", not " + Describe(token));
    }
    return token;
  }

  // Has to agree with the names ParseWordOperator handles: a name absent here would be refused
  // after 'not', and one handled only here would pass that check and then fail.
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

  // Adds a hint when A == 1 AND B == 2 stops at AND. Only 'and' and 'or' count, since no other
  // keyword can continue a filter after a complete operand.
  static std::string KeywordCaseHint(const Token& token) {
    if (token.kind != Token::Kind::kWord) return "";
    const std::u16string lower = lp::text::AsciiLower(token.source);
    if (lower != token.source && (lower == u"and" || lower == u"or")) {
      return " (keywords are lower case: " + Quote(lower) + ")";
    }
    return "";
  }

  // Bounds the recursion, and with it the stack a long run of '(' or 'not' can use. Depth starts
  // at 0, so exactly kMaxDepth levels are accepted.
  void Enter(const Token& token, int depth) {
    if (depth >= kMaxDepth) {
      Fail(token.offset, "expected at most " + std::to_string(kMaxDepth) +
                             " levels of '(' and 'not' nested in one another");
    }
  }

  // Gives each distinct field a number in the order of first use. In A == 1 or B == 2 or A == 3, A
  // is slot 0 both times and B is slot 1, and the offset kept for A is that of its first mention.
  uint32_t Slot(std::u16string_view name, size_t offset) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) return static_cast<uint32_t>(i);
    }
    fields_.emplace_back(name);
    fieldOffsets_.push_back(offset);
    return static_cast<uint32_t>(fields_.size() - 1);
  }

  Lexer lexer_;
  // Runs parallel to fieldOffsets_, and a slot number is an index into both, so entries are added
  // to the two together and never reordered.
  std::vector<std::u16string> fields_;
  std::vector<size_t> fieldOffsets_;
};

}  // namespace

std::variant<Program, FilterError> CompileFilter(std::u16string_view expression) {
  try {
    return Parser(expression).Parse();
  } catch (ParseError& error) {
    return FilterError{error.offset, std::move(error.message)};
  }
}

}  // namespace lp::filter
