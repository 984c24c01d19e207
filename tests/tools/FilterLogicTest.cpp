// The implication and satisfiability checks behind `check`'s warnings, on
// filters written in the filter language. Every "yes" must be true of every
// row; where the check cannot decide it must say so, never guess.
#include <gtest/gtest.h>

#include <variant>

#include "FilterLogic.h"
#include "TextConstraints.h"
#include "logicprocessor/common/Utf.h"

namespace lp::tools {
namespace {

lp::filter::FilterShape Shape(const char* expression) {
  auto described = lp::filter::DescribeFilterExpression(lp::text::ToUtf16(expression));
  EXPECT_TRUE(std::holds_alternative<lp::filter::FilterShape>(described)) << expression;
  return std::get<lp::filter::FilterShape>(std::move(described));
}

struct CoverCase {
  const char* earlier;
  const char* later;
  Answer covers;
};

TEST(FilterLogicTest, CoversDecidesTheShapesItKnows) {
  const CoverCase cases[] = {
      // Equality, lists and conjunctions.
      {R"(PROGRAM == "sshd")", R"(PROGRAM == "sshd" and MESSAGE contains "Failed")", Answer::kYes},
      {R"(PROGRAM == "sshd" and MESSAGE contains "Failed")", R"(PROGRAM == "sshd")", Answer::kNo},
      {R"(PROGRAM in ("sshd", "sudo"))", R"(PROGRAM == "sudo")", Answer::kYes},
      {R"(PROGRAM in ("sshd", "sudo"))", R"(PROGRAM in ("sudo", "su"))", Answer::kNo},
      {R"(PROGRAM == "a" or PROGRAM == "b")", R"(PROGRAM in ("b", "a"))", Answer::kYes},
      // Texts: a longer prefix, a literal that holds another, endings.
      {R"(MESSAGE startswith "Failed")", R"(MESSAGE startswith "Failed password")", Answer::kYes},
      {R"(MESSAGE contains "pass")", R"(MESSAGE startswith "Failed password")", Answer::kYes},
      {R"(MESSAGE contains "word for")", R"(MESSAGE contains "password")", Answer::kNo},
      {R"(MESSAGE endswith "ssh2")", R"(MESSAGE == "port 22 ssh2")", Answer::kYes},
      {R"(MESSAGE contains "ab" or MESSAGE contains "b")", R"(MESSAGE contains "abc")", Answer::kYes},
      // Every text either starts with "x" or does not: the two together cover all.
      {R"(MESSAGE startswith "x" or not MESSAGE startswith "x")", R"(PROGRAM == "any")", Answer::kYes},
      // Case: folded tests cover exact ones, not the other way round.
      {R"(PROGRAM istartswith "SSH")", R"(PROGRAM == "sshd")", Answer::kYes},
      {R"(PROGRAM istartswith "ssh")", R"(PROGRAM == "SSHd")", Answer::kYes},
      {R"(PROGRAM startswith "ssh")", R"(PROGRAM istartswith "ssh")", Answer::kNo},
      {R"(PROGRAM iequals "Cron")", R"(PROGRAM iin ("CRON", "crond"))", Answer::kNo},
      {R"(PROGRAM iin ("cron", "crond"))", R"(PROGRAM iequals "CronD")", Answer::kYes},
      // Negation and missing fields: a missing field reads as "".
      {R"(not PROGRAM == "cron")", R"(PROGRAM == "sshd")", Answer::kYes},
      {R"(not exists(USER))", R"(empty(USER) and not exists(USER))", Answer::kYes},
      {R"(empty(USER))", R"(not exists(USER))", Answer::kYes},
      {R"(exists(USER))", R"(USER == "root")", Answer::kYes},  // "root" is no missing field
      {R"(exists(USER))", R"(USER != "root")", Answer::kNo},
      // Numbers.
      {R"(SEVERITY <= 3)", R"(SEVERITY == 2 and MESSAGE contains "disk")", Answer::kYes},
      {R"(SEVERITY >= 0 and SEVERITY <= 3)", R"(SEVERITY < 5)", Answer::kNo},
      {R"(SEVERITY != 4)", R"(SEVERITY in (1, 2, 3))", Answer::kYes},
      {R"(SEVERITY == 4)", R"(not SEVERITY != 4)", Answer::kYes},
      // The empty filter takes every row; `false` is taken by anything.
      {"", R"(MESSAGE matches "x+")", Answer::kYes},
      {R"(PROGRAM == "x")", "false", Answer::kYes},
      // Shapes it cannot judge: never a yes, never a no it cannot prove.
      {R"(MESSAGE matches "fail(ed)?")", R"(MESSAGE contains "failed")", Answer::kCannotTell},
      {R"(MESSAGE contains "failed")", R"(MESSAGE matches "failed")", Answer::kCannotTell},
      {R"(MESSAGE matches "a+")", R"(MESSAGE matches "a+" and PROGRAM == "x")", Answer::kYes},
      {R"(C_IP in_cidr "10.0.0.0/8")", R"(C_IP in_cidr "10.0.0.0/8")", Answer::kCannotTell},
      {R"(CS_URI_STEM > "m")", R"(CS_URI_STEM == "z")", Answer::kCannotTell},
  };
  for (const CoverCase& c : cases) {
    EXPECT_EQ(Covers(Shape(c.earlier), Shape(c.later)), c.covers) << c.earlier << "  covers?  " << c.later;
  }
}

TEST(FilterLogicTest, CanPassFindsFiltersNoRowPasses) {
  const std::pair<const char*, Answer> cases[] = {
      {R"(PROGRAM == "a" and PROGRAM == "b")", Answer::kNo},
      {R"(PROGRAM == "a" and not PROGRAM iequals "A")", Answer::kNo},
      {R"(MESSAGE startswith "ab" and MESSAGE startswith "ac")", Answer::kNo},
      {R"(MESSAGE contains "abc" and not MESSAGE contains "b")", Answer::kNo},
      {R"(MESSAGE endswith "xy" and MESSAGE endswith "zy")", Answer::kNo},
      {R"(SEVERITY > 5 and SEVERITY < 3)", Answer::kNo},
      {R"(exists(USER) and not exists(USER))", Answer::kNo},
      {R"(not exists(USER) and USER == "root")", Answer::kNo},
      {R"(MESSAGE contains "ab" and MESSAGE contains "ba" and not MESSAGE contains "aba")", Answer::kYes},  // "abba"
      {R"(MESSAGE startswith "ab" and MESSAGE endswith "ba" and not MESSAGE contains "bb")", Answer::kYes},
      {R"(PROGRAM iequals "Sshd" and PROGRAM != "sshd" and PROGRAM != "SSHD")", Answer::kYes},
      // Only "aaab" (any case) is left: "aab" must be found after a false start.
      {R"(MESSAGE iequals "aaab" and MESSAGE icontains "aab")", Answer::kYes},
      {R"(MESSAGE iequals "aaab" and not MESSAGE icontains "aab")", Answer::kNo},
      {R"(SEVERITY >= 0 and SEVERITY <= 3)", Answer::kYes},
      {R"(MESSAGE matches "a" and not MESSAGE matches "a")", Answer::kNo},
      {R"(MESSAGE matches "^a$" and MESSAGE == "b")", Answer::kCannotTell},
      {"false", Answer::kNo},
      {"", Answer::kYes},
  };
  for (const auto& [expression, answer] : cases) EXPECT_EQ(CanPass(Shape(expression)), answer) << expression;
}

TEST(FilterLogicTest, LargeOrsOfAndsStayBoundedAndSayCannotTell) {
  // (A1 or B1) and ... and (A40 or B40) has 2^40 conjunctions, none of which
  // can hold next to MESSAGE == "q": the search gives up instead of running
  // for ever, and says so.
  std::string expression = "MESSAGE == \"q\"";
  for (int i = 0; i < 40; ++i) {
    expression += " and (MESSAGE contains \"a" + std::to_string(i) + "\" or PROGRAM == \"p" +
                  std::to_string(i) + "\")";
  }
  EXPECT_EQ(Covers(Shape(R"(PROGRAM == "zzz")"), Shape(expression.c_str())), Answer::kCannotTell);
}

}  // namespace
}  // namespace lp::tools
