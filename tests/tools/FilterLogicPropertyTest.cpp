// The checks behind `check`'s warnings against the filter component itself:
// random filters over two text fields and a number, judged on every row of a
// small but exhaustive space of values. A "no row passes" must hold for every
// row, and a "covers" for every row the later filter accepts; a warning that
// is not true of some row would tell the user to delete a rule that works.
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "FilterLogic.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::tools {
namespace {

class Definition final : public IFilterDefinition {
 public:
  explicit Definition(std::u16string text) : text(std::move(text)) {}
  const char16_t* GetExpression() override { return text.c_str(); }

 private:
  std::u16string text;
};

// Every text of up to two characters over {a, b, A}, for F1 and for F2 (F2
// left out of some rows' layout would need another rowset: exists() is
// judged on G, which no row has), and SEV from -1 to 3.
struct RowSpace {
  RowSpace() : rowset({{u"F1", FieldTypeText}, {u"F2", FieldTypeText}, {u"SEV", FieldTypeInteger}}) {
    std::vector<std::u16string> texts{u""};
    for (char16_t a : std::u16string(u"abA")) {
      texts.push_back(std::u16string(1, a));
      for (char16_t b : std::u16string(u"abA")) texts.push_back(std::u16string{a, b});
    }
    for (const auto& f1 : texts) {
      for (const auto& f2 : {std::u16string(u""), std::u16string(u"a"), std::u16string(u"ab"), std::u16string(u"bA")}) {
        for (int sev = -1; sev <= 3; ++sev) {
          lp::rowset::Row& row = rowset.AddRow();
          row.SetText(0, f1);
          row.SetText(1, f2);
          row.SetInteger(2, sev);
        }
      }
    }
  }
  // Which rows pass `expression`.
  std::vector<bool> Passing(const std::string& expression) {
    Definition definition(lp::text::ToUtf16(expression));
    IFilter* filter = CreateFilterFromFilterDefinition(&definition);
    std::vector<bool> passing;
    for (int32_t i = 0; i < rowset.GetRowCount(); ++i) passing.push_back(filter->Evaluate(rowset.GetRow(i)) > 0);
    filter->Release();
    return passing;
  }
  lp::rowset::Rowset rowset;
};

std::string RandomTest(std::mt19937& random) {
  static const char* const kFields[] = {"F1", "F2", "G"};
  static const char* const kLiterals[] = {"\"\"", "\"a\"", "\"b\"", "\"A\"", "\"ab\"", "\"ba\"", "\"aA\""};
  static const char* const kTextOps[] = {"==", "!=", "iequals", "startswith", "istartswith", "endswith",
                                         "iendswith", "contains", "icontains"};
  const std::string field = kFields[random() % 3];
  switch (random() % 6) {
    case 0: return "exists(" + field + ")";
    case 1: return "empty(" + field + ")";
    case 2: return "SEV " + std::string(kTextOps[random() % 2]) + " " + std::to_string(static_cast<int>(random() % 5) - 1);
    case 3: return "SEV " + std::string(random() % 2 ? "<=" : ">") + " " + std::to_string(static_cast<int>(random() % 4));
    case 4: return field + (random() % 2 ? " in (" : " iin (") + kLiterals[random() % 7] + ", " + kLiterals[random() % 7] + ")";
    default: return field + " " + kTextOps[random() % 9] + " " + kLiterals[random() % 7];
  }
}

std::string RandomFilter(std::mt19937& random, int depth) {
  if (depth == 0 || random() % 3 == 0) return RandomTest(random);
  switch (random() % 3) {
    case 0: return "not (" + RandomFilter(random, depth - 1) + ")";
    case 1: return "(" + RandomFilter(random, depth - 1) + ") and (" + RandomFilter(random, depth - 1) + ")";
    default: return "(" + RandomFilter(random, depth - 1) + ") or (" + RandomFilter(random, depth - 1) + ")";
  }
}

lp::filter::FilterShape ShapeOf(const std::string& expression) {
  return std::get<lp::filter::FilterShape>(lp::filter::DescribeFilterExpression(lp::text::ToUtf16(expression)));
}

TEST(FilterLogicPropertyTest, EveryAnswerHoldsOnEveryRow) {
  RowSpace space;
  std::mt19937 random(20261218);  // fixed: the same filters on every run
  int covered = 0, unsatisfiable = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string earlier = RandomFilter(random, 3), later = RandomFilter(random, 3);
    const std::vector<bool> a = space.Passing(earlier), b = space.Passing(later);
    if (CanPass(ShapeOf(later)) == Answer::kNo) {
      ++unsatisfiable;
      for (size_t i = 0; i < b.size(); ++i) ASSERT_FALSE(b[i]) << later << " passes row " << i;
    }
    if (Covers(ShapeOf(earlier), ShapeOf(later)) == Answer::kYes) {
      ++covered;
      for (size_t i = 0; i < b.size(); ++i) ASSERT_TRUE(!b[i] || a[i]) << earlier << "  does not cover  " << later << " at row " << i;
    }
    // A filter always covers itself and its conjunction with another.
    ASSERT_EQ(Covers(ShapeOf(later), ShapeOf("(" + later + ") and (" + earlier + ")")), Answer::kYes) << later;
  }
  // The random filters reach both answers often (392 and 103 times with this
  // seed), so the test checks something.
  EXPECT_GT(covered, 10);
  EXPECT_GT(unsatisfiable, 5);
}

}  // namespace
}  // namespace lp::tools
