#include "Nodes.h"

#include <algorithm>

#include "TextSearch.h"
#include "Utf8Memo.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

template <typename T>
bool Apply(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::kEqual:
      return a == b;
    case CompareOp::kNotEqual:
      return a != b;
    case CompareOp::kLess:
      return a < b;
    case CompareOp::kLessEqual:
      return a <= b;
    case CompareOp::kGreater:
      return a > b;
    case CompareOp::kGreaterEqual:
      return a >= b;
  }
  return false;
}

// The literal text that opens every match of `pattern` (after a leading
// '^'), or "" when there is none worth looking for. Conservative: a pattern
// with any '|' has none.
std::u16string RequiredPrefix(std::u16string_view pattern) {
  if (pattern.find(u'|') != std::u16string_view::npos) return {};
  if (pattern.starts_with(u'^')) pattern.remove_prefix(1);
  constexpr std::u16string_view kSpecial = u"\\^$.|?*+()[]{}";
  size_t length = 0;
  // Surrogates and U+FFFD end the run: an unpaired surrogate of the text
  // reaches RE2 as U+FFFD, so neither compares as written.
  while (length < pattern.size() && kSpecial.find(pattern[length]) == std::u16string_view::npos &&
         (pattern[length] < 0xD800 || pattern[length] > 0xDFFF) && pattern[length] != 0xFFFD) {
    ++length;
  }
  // A quantifier after the run applies to its last character alone.
  if (length < pattern.size() && length > 0 && std::u16string_view(u"?*+{").find(pattern[length]) !=
                                                   std::u16string_view::npos) {
    --length;
  }
  // A single character is not worth a pass of its own.
  if (length < 2) return {};
  return std::u16string(pattern.substr(0, length));
}

}  // namespace

bool AndNode::Evaluate(RowReader& reader) const {
  for (const NodePtr& operand : operands_) {
    if (!operand->Evaluate(reader)) return false;
  }
  return true;
}

bool OrNode::Evaluate(RowReader& reader) const {
  for (const NodePtr& operand : operands_) {
    if (operand->Evaluate(reader)) return true;
  }
  return false;
}

bool EmptyNode::Evaluate(RowReader& reader) const {
  const FieldValue value = reader.Read(slot_);
  return value.kind == FieldValue::Kind::kMissing ||
         (value.kind == FieldValue::Kind::kText && value.text.empty());
}

bool NumberCompareNode::Evaluate(RowReader& reader) const {
  const std::optional<int64_t> number = FieldNumber(reader.Read(slot_));
  if (!number) return op_ == CompareOp::kNotEqual;
  return Apply(op_, *number, value_);
}

bool TextCompareNode::Evaluate(RowReader& reader) const {
  const FieldText text(reader, slot_);
  return Apply(op_, text.view(), std::u16string_view(value_));
}

TextTestNode::TextTestNode(uint32_t slot, TextOp op, bool ignoreCase, std::u16string literal)
    : slot_(slot), op_(op), ignoreCase_(ignoreCase),
      literal_(ignoreCase ? FoldAsciiCopy(literal) : std::move(literal)) {}

bool TextTestNode::Evaluate(RowReader& reader) const {
  const FieldText field(reader, slot_);
  const std::u16string_view text = field.view();
  const std::u16string_view literal = literal_;
  switch (op_) {
    case TextOp::kEquals:
      return ignoreCase_ ? EqualsFolded(text, literal) : text == literal;
    case TextOp::kContains:
      return ignoreCase_ ? ContainsFolded(text, literal) : Contains(text, literal);
    case TextOp::kStartsWith:
      return ignoreCase_ ? StartsWithFolded(text, literal) : text.starts_with(literal);
    case TextOp::kEndsWith:
      return ignoreCase_ ? EndsWithFolded(text, literal) : text.ends_with(literal);
  }
  return false;
}

MatchNode::MatchNode(uint32_t slot, std::unique_ptr<RE2> regex, std::u16string_view pattern, bool ignoreCase)
    : slot_(slot), regex_(std::move(regex)) {
  // Case-insensitive RE2 folds beyond ASCII (the Kelvin sign matches 'k'),
  // which the ASCII folding of the prefilter would miss: no prefilter then.
  if (!ignoreCase) required_ = RequiredPrefix(pattern);
}

bool MatchNode::Evaluate(RowReader& reader) const {
  const FieldText field(reader, slot_);
  if (!required_.empty() && !Contains(field.view(), required_)) return false;
  const std::string_view utf8 = Utf8Of(field.view());
  return RE2::PartialMatch(re2::StringPiece(utf8.data(), utf8.size()), *regex_);
}

InListNode::InListNode(uint32_t slot, bool ignoreCase, std::vector<std::u16string> texts,
                       std::vector<int64_t> numbers)
    : slot_(slot), ignoreCase_(ignoreCase), texts_(std::move(texts)), numbers_(std::move(numbers)) {
  if (ignoreCase_) {
    for (std::u16string& text : texts_) text = FoldAsciiCopy(text);
  }
  std::sort(texts_.begin(), texts_.end());
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
  std::sort(numbers_.begin(), numbers_.end());
  numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
}

bool InListNode::Evaluate(RowReader& reader) const {
  const FieldValue value = reader.Read(slot_);
  if (!numbers_.empty()) {
    const std::optional<int64_t> number = FieldNumber(value);
    if (number && std::binary_search(numbers_.begin(), numbers_.end(), *number)) return true;
  }
  if (texts_.empty()) return false;
  const FieldText field(value);
  const std::u16string_view text = field.view();
  if (!ignoreCase_) {
    return std::binary_search(texts_.begin(), texts_.end(), text,
                              [](std::u16string_view a, std::u16string_view b) { return a < b; });
  }
  // The members are folded and sorted, and folding the field keeps that order
  // consistent: compare the field folded on the fly against each member.
  auto it = std::lower_bound(texts_.begin(), texts_.end(), text,
                             [](const std::u16string& member, std::u16string_view field) {
                               return CompareFolded(field, member) > 0;
                             });
  return it != texts_.end() && CompareFolded(text, *it) == 0;
}

bool CidrNode::Evaluate(RowReader& reader) const {
  const FieldText field(reader, slot_);
  const std::optional<Address> address = ParseAddress(field.view());
  if (!address) return false;
  for (const AddressRange& range : ranges_) {
    if (range.Contains(*address)) return true;
  }
  return false;
}

}  // namespace lp::filter
