// Whether one text can meet a set of tests at once: equality, startswith,
// endswith and contains of literals, each case-sensitive or folding ASCII
// letters, each required to hold or to fail. Decided exactly by a search
// over the states of one matcher per literal (for each, the longest prefix of
// the literal that the text read so far ends with), over an alphabet of the
// literals' characters, their other ASCII case, and one character none of
// them holds. The search is bounded; past the bound the answer is unknown.
#pragma once

#include <string>
#include <vector>

#include "logicprocessor/filter/FilterShape.h"

namespace lp::tools {

struct TextTest {
  lp::filter::FilterShape::TextOp op = lp::filter::FilterShape::TextOp::kEquals;
  bool ignoreCase = false;
  std::u16string literal;  // folded when ignoreCase
  bool holds = true;       // false: the test must fail
};

enum class Solvable { kYes, kNo, kUnknown };

// Whether some text meets every test of `tests`.
Solvable SolveText(const std::vector<TextTest>& tests);

// Whether `text` meets `test`.
bool Meets(const TextTest& test, std::u16string_view text);

}  // namespace lp::tools
