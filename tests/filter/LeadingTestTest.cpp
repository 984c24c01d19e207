// CreateLeadingTestFilter: which filters have a leading test, what the test
// answers, and when two tests share a key.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "TestFilter.h"
#include "TestRow.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"

namespace lp::filter::testing {
namespace {

// What LeadingOf found for one expression. A null `filter` means the expression has no leading
// test, and `key` then stays empty.
struct Leading {
  FilterPtr filter;
  // A copy of the text, so that it can still be compared after the filter it came with has ended,
  // as happens with `LeadingOf(...).key` on a temporary.
  std::u16string key;
};

Leading LeadingOf(const std::u16string& expression) {
  Definition definition(expression.c_str());
  const char16_t* key = nullptr;
  Leading leading{FilterPtr(CreateLeadingTestFilter(&definition, &key)), {}};
  // `key` is still null when no filter came back, and a string must not be assigned from a null
  // pointer.
  if (leading.filter) leading.key = key;
  return leading;
}

FilterPtr Whole(const std::u16string& expression) {
  Definition definition(expression.c_str());
  return FilterPtr(CreateFilterFromFilterDefinition(&definition));
}

// Every row gets layout id 1, so the order of the three fields must stay the same: filters look
// columns up once per layout, not once per row.
TestRow Row(std::u16string program, int32_t severity, std::u16string message) {
  return TestRow(1, {{u"PROGRAM", std::move(program)}, {u"SEVERITY", severity}, {u"MESSAGE", std::move(message)}});
}

TEST(LeadingTest, OnlyTheFirstOperandOfATopAndThatTheShapeSpellsOut) {
  const struct {
    const char16_t* expression;
    bool hasLeading;
  } cases[] = {
      {u"PROGRAM == \"sshd\" and MESSAGE contains \"Failed\"", true},
      {u"PROGRAM istartswith \"SSH\" and false", true},
      {u"SEVERITY <= 3 and PROGRAM == \"kernel\"", true},
      {u"PROGRAM iin (\"su\", \"sudo\") and true", true},
      {u"exists(HOST) and true", true},
      {u"PROGRAM != \"cron\" && true", true},
      {u"MESSAGE matches r\"Failed\" and PROGRAM == \"sshd\"", false},  // a regular expression
      {u"PROGRAM < \"m\" and true", false},                           // an ordering of texts
      {u"PROGRAM == \"sshd\"", false},                                 // no `and`
      {u"PROGRAM == \"sshd\" or MESSAGE contains \"x\"", false},
      {u"(PROGRAM == \"a\" or PROGRAM == \"b\") and true", false},
      {u"not (PROGRAM == \"a\" and true)", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeadingOf(c.expression).filter != nullptr, c.hasLeading) << lp::text::ToUtf8(c.expression);
  }
  // A syntax error throws, which keeps it apart from the null answer for a valid expression
  // without a leading test.
  Definition bad(u"PROGRAM ==");
  const char16_t* key = nullptr;
  EXPECT_THROW(CreateLeadingTestFilter(&bad, &key), std::invalid_argument);
}

// The leading test answers what the first operand answers, and a row it
// fails fails the whole filter.
TEST(LeadingTest, AnswersAsTheFirstOperandAndNeverPassesWhatTheFilterFails) {
  const std::u16string expressions[] = {
      u"PROGRAM istartswith \"sshd\" and MESSAGE contains \"Failed password\"",
      u"SEVERITY <= 3 and MESSAGE contains \"error\"",
      u"PROGRAM iin (\"cron\", \"CROND\") and (MESSAGE icontains \"error\" or MESSAGE icontains \"failed\")",
      u"PROGRAM != \"kernel\" and SEVERITY > 5",
  };
  // The rows mix letter case, severities on both sides of the limits 3 and 5, and empty texts, so
  // that the leading tests both pass and fail.
  TestRow rows[] = {Row(u"sshd", 6, u"Failed password for root"), Row(u"SSHD-x", 4, u"Accepted key"),
                    Row(u"crond", 2, u"job error"), Row(u"kernel", 7, u"I/O error"), Row(u"", 0, u"")};
  for (const std::u16string& expression : expressions) {
    Leading leading = LeadingOf(expression);
    ASSERT_TRUE(leading.filter) << lp::text::ToUtf8(expression);
    FilterPtr whole = Whole(expression);
    // The first operand alone, as a filter of its own text.
    const std::u16string first = expression.substr(0, expression.find(u" and "));
    // The cut is at the first " and ", so the expressions above must spell the operator that way.
    // With `&&` nothing would be found, and `first` would be the whole expression.
    FilterPtr alone = Whole(first);
    for (TestRow& row : rows) {
      const bool passes = leading.filter->Evaluate(&row) > 0;
      EXPECT_EQ(passes, alone->Evaluate(&row) > 0) << lp::text::ToUtf8(expression);
      // The rule holds in one direction only. For the first expression, the row "SSHD-x" passes
      // the leading test, yet its message "Accepted key" fails the whole filter.
      if (!passes) {
        EXPECT_LE(whole->Evaluate(&row), 0) << lp::text::ToUtf8(expression);
      }
    }
  }
}

TEST(LeadingTest, KeysAreEqualExactlyForTheSameTest) {
  const std::u16string sshd = LeadingOf(u"PROGRAM istartswith \"sshd\" and MESSAGE contains \"a\"").key;
  // The second operand and the spelling of the operator differ too, so the key depends on the
  // first operand alone.
  EXPECT_EQ(LeadingOf(u"PROGRAM istartswith \"SSHD\" && MESSAGE matches r\"b\"").key, sshd);  // folded alike
  const char16_t* others[] = {
      u"PROGRAM startswith \"sshd\" and true",   // case
      u"PROGRAM istartswith \"sshd2\" and true", // literal
      u"MESSAGE istartswith \"sshd\" and true",  // field
      u"PROGRAM icontains \"sshd\" and true",    // operator
      u"PROGRAM iin (\"sshd\") and true",        // another kind of test
  };
  for (const char16_t* other : others) EXPECT_NE(LeadingOf(other).key, sshd) << lp::text::ToUtf8(other);
  EXPECT_NE(LeadingOf(u"PROGRAM == \"a\" and true").key, LeadingOf(u"PROGRAM != \"a\" and true").key);
  // Both tests pass an empty text, yet their keys differ: a key tells apart the kinds of test, not
  // just their verdicts.
  EXPECT_NE(LeadingOf(u"empty(PROGRAM) and true").key, LeadingOf(u"PROGRAM == \"\" and true").key);
  EXPECT_NE(LeadingOf(u"SEVERITY <= 3 and true").key, LeadingOf(u"SEVERITY < 3 and true").key);
}

}  // namespace
}  // namespace lp::filter::testing
