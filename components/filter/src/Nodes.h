// The compiled form of a filter: a tree of nodes, made once by the parser and
// then only evaluated. Evaluation reads fields through a RowReader and
// allocates nothing.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FieldValue.h"
#include "logicprocessor/common/AddressRange.h"
#include "logicprocessor/filter/FilterShape.h"

namespace lp::filter {

using lp::net::Address;
using lp::net::AddressRange;
using lp::net::ParseAddress;

class Node {
 public:
  virtual ~Node() = default;
  virtual bool Evaluate(RowReader& reader) const = 0;
  // The node's logical shape (FilterShape.h); `fields` names the slots.
  virtual FilterShape Describe(const std::vector<std::u16string>& fields) const = 0;
  // Appends to `out` why the node answers `verdict` for the row `reader` is
  // bound to: a test says itself and the field's text (Why.cpp); `and`, `or`
  // and `not` say which of their operands decided.
  virtual void Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
                   std::u16string& out) const;
};

using NodePtr = std::unique_ptr<Node>;

class ConstantNode final : public Node {
 public:
  explicit ConstantNode(bool value) : value_(value) {}
  bool Evaluate(RowReader&) const override { return value_; }
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  bool value_;
};

// `and` and `or` over any number of operands, left to right, stopping at the
// first operand that decides.
class AndNode final : public Node {
 public:
  explicit AndNode(std::vector<NodePtr> operands) : operands_(std::move(operands)) {}
  bool Evaluate(RowReader& reader) const override;
  // The operand evaluated first; null when there is none.
  const Node* First() const { return operands_.empty() ? nullptr : operands_.front().get(); }
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;
  void Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
           std::u16string& out) const override;

 private:
  std::vector<NodePtr> operands_;
};

class OrNode final : public Node {
 public:
  explicit OrNode(std::vector<NodePtr> operands) : operands_(std::move(operands)) {}
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;
  void Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
           std::u16string& out) const override;

 private:
  std::vector<NodePtr> operands_;
};

class NotNode final : public Node {
 public:
  explicit NotNode(NodePtr operand) : operand_(std::move(operand)) {}
  bool Evaluate(RowReader& reader) const override { return !operand_->Evaluate(reader); }
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;
  void Why(RowReader& reader, const std::vector<std::u16string>& fields, bool verdict,
           std::u16string& out) const override;

 private:
  NodePtr operand_;
};

// exists(FIELD): the rowset has the column.
class ExistsNode final : public Node {
 public:
  explicit ExistsNode(uint32_t slot) : slot_(slot) {}
  bool Evaluate(RowReader& reader) const override { return reader.HasColumn(slot_); }
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
};

// empty(FIELD): the column is missing, or is a text of length 0.
class EmptyNode final : public Node {
 public:
  explicit EmptyNode(uint32_t slot) : slot_(slot) {}
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
};

enum class CompareOp { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

// FIELD op NUMBER: compares the field's number; a field without one makes
// every operator false except != (which is always the negation of ==).
class NumberCompareNode final : public Node {
 public:
  NumberCompareNode(uint32_t slot, CompareOp op, int64_t value) : slot_(slot), op_(op), value_(value) {}
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  CompareOp op_;
  int64_t value_;
};

// FIELD op TEXT: compares the field's text form, code unit by code unit.
class TextCompareNode final : public Node {
 public:
  TextCompareNode(uint32_t slot, CompareOp op, std::u16string value)
      : slot_(slot), op_(op), value_(std::move(value)) {}
  bool Evaluate(RowReader& reader) const override;
  bool IsEquality() const { return op_ == CompareOp::kEqual || op_ == CompareOp::kNotEqual; }
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  CompareOp op_;
  std::u16string value_;
};

enum class TextOp { kEquals, kContains, kStartsWith, kEndsWith };

// contains / startswith / endswith and their case-insensitive forms, and
// iequals. A case-insensitive node holds its literal folded.
class TextTestNode final : public Node {
 public:
  TextTestNode(uint32_t slot, TextOp op, bool ignoreCase, std::u16string literal);
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  TextOp op_;
  bool ignoreCase_;
  std::u16string literal_;
};

// FIELD matches "re": an unanchored search of the field's text (as UTF-8)
// with a compiled RE2 expression. A literal that every match must begin with
// is looked for first, in the UTF-16 text: most rows fail there, before any
// conversion.
class MatchNode final : public Node {
 public:
  // `pattern` is the expression as written; `ignoreCase` as compiled.
  MatchNode(uint32_t slot, std::unique_ptr<RE2> regex, std::u16string_view pattern, bool ignoreCase);
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  std::unique_ptr<RE2> regex_;
  std::u16string required_;
};

// FIELD in (...): true when == holds for any member. Texts and numbers are
// kept sorted apart and searched by halving.
class InListNode final : public Node {
 public:
  InListNode(uint32_t slot, bool ignoreCase, std::vector<std::u16string> texts,
             std::vector<int64_t> numbers);
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  bool ignoreCase_;
  std::vector<std::u16string> texts_;
  std::vector<int64_t> numbers_;
};

// FIELD in_cidr "net" or ("net", ...): the field's text is an address inside
// one of the ranges.
class CidrNode final : public Node {
 public:
  CidrNode(uint32_t slot, std::vector<AddressRange> ranges) : slot_(slot), ranges_(std::move(ranges)) {}
  bool Evaluate(RowReader& reader) const override;
  FilterShape Describe(const std::vector<std::u16string>& fields) const override;

 private:
  uint32_t slot_;
  std::vector<AddressRange> ranges_;
};

}  // namespace lp::filter
