// The logical shape of each node (FilterShape.h), read off the compiled tree.
#include <variant>

#include "FilterParser.h"
#include "Nodes.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

using Shape = FilterShape;

// Members not set here keep FilterShape's defaults; Text and Number start from this shape and add
// their own.
Shape Leaf(Shape::Kind kind, std::u16string field) {
  Shape shape;
  shape.kind = kind;
  shape.field = std::move(field);
  return shape;
}

Shape Text(std::u16string field, Shape::TextOp op, bool ignoreCase, std::u16string literal) {
  Shape shape = Leaf(Shape::Kind::kText, std::move(field));
  shape.textOp = op;
  shape.ignoreCase = ignoreCase;
  shape.literal = std::move(literal);
  return shape;
}

Shape Number(std::u16string field, Shape::NumberOp op, int64_t value) {
  Shape shape = Leaf(Shape::Kind::kNumber, std::move(field));
  shape.numberOp = op;
  shape.number = value;
  return shape;
}

Shape Combine(Shape::Kind kind, std::vector<Shape> operands) {
  Shape shape;
  shape.kind = kind;
  shape.operands = std::move(operands);
  return shape;
}

// Maps by name rather than by cast, so the two enums need not share an order. The last return
// answers for a value outside the enumerators.
Shape::NumberOp NumberOpOf(CompareOp op) {
  switch (op) {
    case CompareOp::kEqual: return Shape::NumberOp::kEqual;
    case CompareOp::kNotEqual: return Shape::NumberOp::kNotEqual;
    case CompareOp::kLess: return Shape::NumberOp::kLess;
    case CompareOp::kLessEqual: return Shape::NumberOp::kLessEqual;
    case CompareOp::kGreater: return Shape::NumberOp::kGreater;
    case CompareOp::kGreaterEqual: return Shape::NumberOp::kGreaterEqual;
  }
  return Shape::NumberOp::kEqual;
}

// The spaces belong to the text, as TextCompareNode pastes it between field and literal. It
// handles equality and inequality before calling here, so those two share the default.
const char16_t* OperatorText(CompareOp op) {
  switch (op) {
    case CompareOp::kLess: return u" < ";
    case CompareOp::kLessEqual: return u" <= ";
    case CompareOp::kGreater: return u" > ";
    case CompareOp::kGreaterEqual: return u" >= ";
    default: return u" ? ";
  }
}

}  // namespace

Shape ConstantNode::Describe(const std::vector<std::u16string>&) const {
  return Leaf(value_ ? Shape::Kind::kTrue : Shape::Kind::kFalse, {});
}

// Operands keep their order and all get the same field list, since slots are numbered across the
// whole program.
Shape AndNode::Describe(const std::vector<std::u16string>& fields) const {
  std::vector<Shape> operands;
  for (const NodePtr& operand : operands_) operands.push_back(operand->Describe(fields));
  return Combine(Shape::Kind::kAnd, std::move(operands));
}

Shape OrNode::Describe(const std::vector<std::u16string>& fields) const {
  std::vector<Shape> operands;
  for (const NodePtr& operand : operands_) operands.push_back(operand->Describe(fields));
  return Combine(Shape::Kind::kOr, std::move(operands));
}

Shape NotNode::Describe(const std::vector<std::u16string>& fields) const {
  std::vector<Shape> operands;
  operands.push_back(operand_->Describe(fields));
  return Combine(Shape::Kind::kNot, std::move(operands));
}

Shape ExistsNode::Describe(const std::vector<std::u16string>& fields) const {
  return Leaf(Shape::Kind::kExists, fields[slot_]);
}

// A missing field reads as "", an integer or a date-time never does.
Shape EmptyNode::Describe(const std::vector<std::u16string>& fields) const {
  return Text(fields[slot_], Shape::TextOp::kEquals, false, {});
}

Shape NumberCompareNode::Describe(const std::vector<std::u16string>& fields) const {
  return Number(fields[slot_], NumberOpOf(op_), value_);
}

Shape TextCompareNode::Describe(const std::vector<std::u16string>& fields) const {
  // Inequality is described as a negated equality: HOST != "a" gives kNot over kEquals "a". The
  // ordering operators have no text shape and come out opaque.
  if (op_ == CompareOp::kEqual || op_ == CompareOp::kNotEqual) {
    Shape equal = Text(fields[slot_], Shape::TextOp::kEquals, false, value_);
    if (op_ == CompareOp::kEqual) return equal;
    std::vector<Shape> operands;
    operands.push_back(std::move(equal));
    return Combine(Shape::Kind::kNot, std::move(operands));
  }
  Shape shape = Leaf(Shape::Kind::kOpaque, fields[slot_]);
  // The key spells out the whole test, such as HOST < "m", because the opaque shape carries the
  // operator and literal nowhere else.
  shape.key = fields[slot_] + OperatorText(op_) + u"\"" + value_ + u"\"";
  return shape;
}

Shape TextTestNode::Describe(const std::vector<std::u16string>& fields) const {
  // Indexed by the numeric value of op_, so the order here must match that enum's; reordering one
  // alone would mislabel tests.
  static constexpr Shape::TextOp kOps[] = {Shape::TextOp::kEquals, Shape::TextOp::kContains,
                                           Shape::TextOp::kStartsWith, Shape::TextOp::kEndsWith};
  return Text(fields[slot_], kOps[static_cast<int>(op_)], ignoreCase_, literal_);
}

Shape MatchNode::Describe(const std::vector<std::u16string>& fields) const {
  Shape shape = Leaf(Shape::Kind::kOpaque, fields[slot_]);
  // The case rule is part of the key, since one pattern with and without case makes two different
  // tests.
  shape.key = fields[slot_] + (regex_->options().case_sensitive() ? u" matches " : u" imatches ") +
              lp::text::ToUtf16(regex_->pattern());
  return shape;
}

// A list is an OR of equality tests: CODE in (1, "a") gives equals "a", then equals 1, texts first
// whatever the written order. A single member still gives a kOr, with one operand.
Shape InListNode::Describe(const std::vector<std::u16string>& fields) const {
  std::vector<Shape> members;
  for (const std::u16string& text : texts_) {
    members.push_back(Text(fields[slot_], Shape::TextOp::kEquals, ignoreCase_, text));
  }
  for (int64_t number : numbers_) members.push_back(Number(fields[slot_], Shape::NumberOp::kEqual, number));
  return Combine(Shape::Kind::kOr, std::move(members));
}

Shape CidrNode::Describe(const std::vector<std::u16string>& fields) const {
  return Leaf(Shape::Kind::kOpaque, fields[slot_]);  // no key: equal to no other test
}

// Compiles the expression, then walks its tree once; the program is dropped on return. A blank
// expression compiles to a constant true and so gives kTrue.
std::variant<FilterShape, FilterError> DescribeFilterExpression(std::u16string_view expression) {
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  if (auto* error = std::get_if<FilterError>(&compiled)) return std::move(*error);
  const Program& program = std::get<Program>(compiled);
  // Slots in the nodes index program.fields, so a tree must be described with the list it was
  // compiled with.
  return program.root->Describe(program.fields);
}

}  // namespace lp::filter
