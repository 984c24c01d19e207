// Why a filter passes or not for one row, for `explain`: the test that
// decided, written as in the filter language, and the text of its field.
#include <algorithm>
#include <variant>

#include "FilterParser.h"
#include "Nodes.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {
namespace {

using Shape = FilterShape;

// Escapes only the quote and the backslash, so a"b is written "a\"b". Every other code unit, a
// line feed included, goes through unchanged.
std::u16string Quoted(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// std::to_string gives only ASCII digits and a minus sign, so widening each char is enough to make
// UTF-16.
std::u16string Number(int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// The field a test reads: its own, or that of the members of an `in` list
// or the equality under a "!=".
const std::u16string& FieldOf(const Shape& shape) {
  // Follows the first operand down until a shape names a field; that one operand speaks for the
  // whole list. With no field and no operands left, the answer is an empty string. The reference
  // points into `shape`, which must outlive it.
  if (!shape.field.empty() || shape.operands.empty()) return shape.field;
  return FieldOf(shape.operands.front());
}

// A test as the filter language writes it.
std::u16string TestText(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::kTrue: return u"true";
    case Shape::Kind::kFalse: return u"false";
    case Shape::Kind::kExists: return u"exists(" + shape.field + u")";
    case Shape::Kind::kText: {
      // Indexed by the numeric value of textOp, as is kCaseless, so both tables must keep the
      // order of that enumeration.
      static constexpr const char16_t* kOps[] = {u" == ", u" startswith ", u" contains ", u" endswith "};
      static constexpr const char16_t* kCaseless[] = {u" iequals ", u" istartswith ", u" icontains ", u" iendswith "};
      const int op = static_cast<int>(shape.textOp);
      return shape.field + (shape.ignoreCase ? kCaseless[op] : kOps[op]) + Quoted(shape.literal);
    }
    case Shape::Kind::kNumber: {
      // Indexed by numberOp in the same way: a reordered enumeration would print the wrong
      // operator without any error.
      static constexpr const char16_t* kOps[] = {u" == ", u" != ", u" < ", u" <= ", u" > ", u" >= "};
      return shape.field + kOps[static_cast<int>(shape.numberOp)] + Number(shape.number);
    }
    case Shape::Kind::kOpaque: return shape.key.empty() ? shape.field + u" in_cidr (...)" : shape.key;
    case Shape::Kind::kNot: return u"not (" + TestText(shape.operands.at(0)) + u")";
    case Shape::Kind::kOr:  // an `in` list
    case Shape::Kind::kAnd: {
      // The field is written once and the members give only their values: two number tests of n
      // for 1 and 2 read as n in (1, 2). A member that is not a number is shown through its
      // literal.
      std::u16string text = FieldOf(shape) + u" in (";
      for (size_t i = 0; i < shape.operands.size(); ++i) {
        const Shape& member = shape.operands[i];
        text += (i > 0 ? u", " : u"") +
                (member.kind == Shape::Kind::kNumber ? Number(member.number) : Quoted(member.literal));
      }
      return text + u")";
    }
  }
  return u"?";
}

}  // namespace

void Node::Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
               std::u16string& out) const {
  // Must stay alive to the end of the function, since `field` below refers into it.
  const Shape shape = Describe(fields);
  out += TestText(shape) + (verdict ? u" holds" : u" does not hold");
  const std::u16string& field = FieldOf(shape);
  if (field.empty()) return;
  // The position of a name in `fields` is the slot the reader takes. A name not found gives
  // fields.size(), which the next test stops before it reaches Read.
  const auto slot = std::find(fields.begin(), fields.end(), field) - fields.begin();
  if (static_cast<size_t>(slot) >= fields.size()) return;
  const FieldValue value = reader.Read(static_cast<uint32_t>(slot));
  if (value.kind == FieldValue::Kind::kMissing) {
    out += u" (the row has no field " + field + u")";
    return;
  }
  const FieldText fieldText(value);  // owns the text of a number or a date
  const std::u16string_view text = fieldText.view();
  constexpr size_t kShown = 200;
  // The cut at 200 code units comes before quoting, so added backslashes neither count nor get
  // split, and the dots stand outside the closing quote.
  out += u": " + field + u" is " + Quoted(text.substr(0, kShown)) + (text.size() > kShown ? u"..." : u"");
}

void AndNode::Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
                  std::u16string& out) const {
  // The verdict does not say which operand decided, so they are evaluated again in order. For
  // operands true, false, false the second is explained and the third is not looked at. A true
  // verdict selects no operand and ends in the sentence below the loop.
  for (const NodePtr& operand : operands_) {
    if (operand->Evaluate(reader) == verdict && !verdict) {
      operand->Why(reader, fields, false, out);  // the first operand that fails decides
      return;
    }
  }
  out += u"every part holds";
}

void OrNode::Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
                 std::u16string& out) const {
  // One operand that holds is enough to explain a true verdict, so the first one found is the
  // whole answer.
  if (verdict) {
    for (const NodePtr& operand : operands_) {
      if (operand->Evaluate(reader)) {
        operand->Why(reader, fields, true, out);
        return;
      }
    }
  }
  // A false verdict needs every operand to have failed, so each is explained with false, as in:
  // none of: a == "x" does not hold: a is "z"; and so on.
  out += u"none of: ";
  for (size_t i = 0; i < operands_.size(); ++i) {
    if (i > 0) out += u"; ";
    operands_[i]->Why(reader, fields, false, out);
  }
}

void NotNode::Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
                  std::u16string& out) const {
  out += u"not: ";
  // The operand's result is the opposite of this node's, so a negation that failed is explained by
  // its operand holding.
  operand_->Why(reader, fields, !verdict, out);
}

std::string ExplainFilterVerdict(std::u16string_view expression, EventRow* row) {
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  auto* program = std::get_if<Program>(&compiled);
  // An expression that does not compile and a null row both give an empty string.
  if (program == nullptr || row == nullptr) return {};
  // Built on the program's own field list, the same one handed to Why, so slots found there by
  // name match those of the reader.
  RowReader reader(program->fields);
  reader.Bind(row);
  const bool verdict = program->root->Evaluate(reader);
  std::u16string out;
  program->root->Why(reader, program->fields, verdict, out);
  return lp::text::ToUtf8(out);
}

}  // namespace lp::filter
