// Extractors (RE2 named groups written into the row) and the explanation of
// why a filter passes a row or not, over the host's rowset.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::filter::testing {
namespace {

using lp::rowset::Column;
using lp::rowset::Rowset;

// The tests address columns by position, so this order matters: 0 MESSAGE, 1 PROGRAM, 2 SEVERITY,
// 3 USER, 4 SRC_IP.
Rowset MakeRowset() {
  return Rowset({{u"MESSAGE", FieldTypeText},
                 {u"PROGRAM", FieldTypeText},
                 {u"SEVERITY", FieldTypeInteger},
                 {u"USER", FieldTypeText},
                 {u"SRC_IP", FieldTypeText}});
}

// Lets unique_ptr end an extractor through Release instead of delete.
struct Released {
  void operator()(IFieldExtractor* extractor) const { extractor->Release(); }
};

constexpr const char16_t* kSsh =
    u"Failed password for (invalid user )?(?P<USER>.*) from (?P<SRC_IP>[0-9a-fA-F.:]+) port \\d+";

TEST(Extractor, WritesTheNamedGroupsOfAMatch) {
  struct Case {
    const char16_t* message;
    int32_t written;
    const char16_t* user;
    const char16_t* address;
  } cases[] = {
      {u"Failed password for root from 203.0.113.9 port 4022 ssh2", 2, u"root", u"203.0.113.9"},
      {u"Failed password for invalid user  0101 from 5.188.10.180 port 36279 ssh2", 2, u" 0101", u"5.188.10.180"},
      // The client names the user; the address is the one before "port".
      {u"Failed password for invalid user x from 1.2.3.4 from 10.0.0.1 port 22 ssh2", 2, u"x from 1.2.3.4",
       u"10.0.0.1"},
      {u"Failed password for root from 2001:db8::7 port 22 ssh2", 2, u"root", u"2001:db8::7"},
      {u"Accepted password for root from 203.0.113.9 port 4022 ssh2", 0, u"", u""},
      {u"Failed password for caf\u00e9 from 203.0.113.9 port 1", 2, u"caf\u00e9", u"203.0.113.9"},
  };
  std::unique_ptr<IFieldExtractor, Released> extractor(CreateFieldExtractor(u"MESSAGE", kSsh));
  for (const Case& c : cases) {
    SCOPED_TRACE(lp::text::ToUtf8(c.message));
    // A new rowset per case leaves USER and SRC_IP empty beforehand, so the "Accepted" line can
    // show that a failed match writes nothing.
    Rowset rowset = MakeRowset();
    lp::rowset::Row& row = rowset.AddRow();
    row.SetText(0, c.message);
    // Extract returns the number of fields written, not the number of groups matched.
    EXPECT_EQ(extractor->Extract(&row), c.written);
    EXPECT_EQ(row.TextView(3), c.user);
    EXPECT_EQ(row.TextView(4), c.address);
  }
}

TEST(Extractor, LeavesWhatItCannotWrite) {
  // A group that takes no part keeps its field; a group the row has no
  // column for is left out; a row without the searched field gives nothing.
  std::unique_ptr<IFieldExtractor, Released> optional(
      CreateFieldExtractor(u"MESSAGE", u"user=(?P<USER>\\w+)|ip=(?P<SRC_IP>\\S+)|(?P<NOT_A_COLUMN>zzz)"));
  Rowset rowset = MakeRowset();
  lp::rowset::Row& row = rowset.AddRow();
  row.SetText(0, u"ip=10.0.0.1");
  row.SetText(3, u"kept");
  // Only the ip alternative takes part, so one field is written and USER keeps its earlier text.
  EXPECT_EQ(optional->Extract(&row), 1);
  EXPECT_EQ(row.TextView(3), u"kept");
  EXPECT_EQ(row.TextView(4), u"10.0.0.1");
  row.SetText(0, u"zzz");
  // The third alternative matches, but its group names no column, so the count is 0 although the
  // pattern was found.
  EXPECT_EQ(optional->Extract(&row), 0);

  std::unique_ptr<IFieldExtractor, Released> elsewhere(CreateFieldExtractor(u"CS_URI_STEM", u"(?P<USER>.+)"));
  EXPECT_EQ(elsewhere->Extract(&row), 0);
  // SEVERITY is an integer column, and this row never sets it.
  std::unique_ptr<IFieldExtractor, Released> notText(CreateFieldExtractor(u"SEVERITY", u"(?P<USER>.+)"));
  EXPECT_EQ(notText->Extract(&row), 0);
}

TEST(Extractor, RefusesPatternsThatGiveNoField) {
  // The first pattern lacks a closing parenthesis; the second is valid RE2 but has no named group,
  // so it could fill no field.
  EXPECT_THROW(CreateFieldExtractor(u"MESSAGE", u"(?P<USER>x"), std::invalid_argument);
  EXPECT_THROW(CreateFieldExtractor(u"MESSAGE", u"from (\\S+)"), std::invalid_argument);
  // The names come back in pattern order, and the unnamed (c) between them is skipped.
  const PatternCheck good = CheckExtractorPattern("a(?P<B>.)(c)(?P<D>.)");
  EXPECT_TRUE(good.error.empty());
  EXPECT_EQ(good.groups, (std::vector<std::string>{"B", "D"}));
  EXPECT_FALSE(CheckExtractorPattern("(?P<B>").error.empty());
}

// A failed "and" names just the operand that failed, a failed "or" lists its alternatives after
// "none of:", and "not" explains why its operand holds.
TEST(FilterWhy, NamesTheTestThatDecidedAndTheFieldsText) {
  struct Case {
    const char16_t* expression;
    std::string why;
  } cases[] = {
      {u"PROGRAM istartswith \"sshd\" and MESSAGE contains \"Failed password\"",
       "MESSAGE contains \"Failed password\" does not hold: MESSAGE is \"Accepted publickey for deploy\""},
      {u"SEVERITY <= 3", "SEVERITY <= 3 does not hold: SEVERITY is \"6\""},
      {u"PROGRAM in (\"su\", \"sudo\") or SEVERITY == 0",
       "none of: PROGRAM in (\"su\", \"sudo\") does not hold: PROGRAM is \"sshd(pam_unix)\"; SEVERITY == 0 does not "
       "hold: SEVERITY is \"6\""},
      {u"not PROGRAM startswith \"sshd\"",
       "not: PROGRAM startswith \"sshd\" holds: PROGRAM is \"sshd(pam_unix)\""},
      {u"C_IP == \"1\"", "C_IP == \"1\" does not hold (the row has no field C_IP)"},
      {u"PROGRAM istartswith \"sshd\"", "PROGRAM istartswith \"sshd\" holds: PROGRAM is \"sshd(pam_unix)\""},
      {u"MESSAGE matches r\"^Failed\"", "MESSAGE matches ^Failed does not hold: MESSAGE is \"Accepted publickey for deploy\""},
      {u"PROGRAM == \"a(", ""},  // does not compile
  };
  // One row serves all cases: explaining a verdict only reads it.
  Rowset rowset = MakeRowset();
  lp::rowset::Row& row = rowset.AddRow();
  row.SetText(0, u"Accepted publickey for deploy");
  row.SetText(1, u"sshd(pam_unix)");
  row.SetInteger(2, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(lp::text::ToUtf8(c.expression));
    // The explanation starts from the expression's text, not from a compiled filter. A text that
    // does not compile therefore yields an empty explanation here instead of an exception.
    EXPECT_EQ(ExplainFilterVerdict(c.expression, &row), c.why);
  }
}

}  // namespace
}  // namespace lp::filter::testing
