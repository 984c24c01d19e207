// The logical shape of a filter expression, for tools that reason about rules
// without rows (a rule that an earlier rule always takes first, a filter that
// no row can pass). The shape is read from the compiled tree, so it is exactly
// what the filter evaluates; evaluation itself never uses it.
//
// Conventions:
//  1. A shape is a plain value: the caller owns it and nothing in it points
//     into the filter component.
//  2. Field texts: every test on a text reads the field's text form (a missing
//     field reads as ""); a case-insensitive test holds its literal with the
//     ASCII letters folded to lower case, and compares the field folded the
//     same way (A-Z to a-z only).
//  3. Tests the shape does not spell out (regular expressions, address
//     ranges, ordering of texts) are kOpaque: two opaque tests with the same
//     non-empty `key` accept the same rows; an empty key is equal to no other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logicprocessor/Export.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

struct FilterShape {
  enum class Kind {
    kTrue,
    kFalse,
    kAnd,     // every operand
    kOr,      // any operand
    kNot,     // operands[0] does not hold
    kExists,  // the row has a column named `field`
    kText,    // `field`'s text `textOp` `literal`
    kNumber,  // `field`'s number `numberOp` `number`; false when the field has no number, except kNotEqual
    kOpaque,  // see convention 3
  };
  enum class TextOp { kEquals, kStartsWith, kContains, kEndsWith };
  enum class NumberOp { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

  Kind kind = Kind::kTrue;
  std::u16string field;
  TextOp textOp = TextOp::kEquals;
  bool ignoreCase = false;
  std::u16string literal;
  NumberOp numberOp = NumberOp::kEqual;
  int64_t number = 0;
  std::u16string key;  // kOpaque
  std::vector<FilterShape> operands;
};

// Compiles `expression` and answers its shape, or its first error. An empty
// expression is kTrue. `in` lists come out as a kOr of kText equalities and
// kNumber equalities; `empty(F)` as F's text equal to "". Never raises for a
// bad expression (only std::bad_alloc can escape).
LP_COMPONENT_API std::variant<FilterShape, FilterError> DescribeFilterExpression(std::u16string_view expression);

}  // namespace lp::filter
