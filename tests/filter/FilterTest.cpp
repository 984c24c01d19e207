// The filter language through the component's own entry points:
// CreateFilterFromFilterDefinition and CheckFilterExpression.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/CountingAllocator.h"
#include "TestFilter.h"
#include "TestRow.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter::testing {
namespace {

// The definition lives only until this function returns, and callers often pass a temporary
// string, so the returned filter must work without either of them. A bad expression throws
// std::invalid_argument from the create call, before any FilterPtr exists. The text is passed as a
// null-terminated string, so a NUL inside it would cut it short.
FilterPtr Make(const std::u16string& expression) {
  Definition definition(expression.c_str());
  return FilterPtr(CreateFilterFromFilterDefinition(&definition));
}

EventTimestamp Stamp(int year, int month, int day, int hour, int minute, int second) {
  // The casts are needed because brace initialization refuses to narrow an int that is not a
  // constant.
  return EventTimestamp{static_cast<int16_t>(year),   static_cast<uint16_t>(month),
                        static_cast<uint16_t>(day),   static_cast<uint16_t>(hour),
                        static_cast<uint16_t>(minute), static_cast<uint16_t>(second), 0};
}

// A syslog row as the host makes it from an sshd line.
TestRow SyslogRow() {
  // The first argument is the layout id. It differs from that of the W3C row because filters keep
  // resolved columns per layout, and some tests pass both rows to one filter. This row has no
  // CS_METHOD and no SC_STATUS, which the cases about absent fields rely on.
  return TestRow(1, {{u"VOQ_ID", u""},
                     {u"DATE", Stamp(2024, 3, 9, 0, 0, 0)},
                     {u"TIME", Stamp(2024, 3, 9, 23, 5, 7)},
                     {u"SOURCE_COMPUTER", u"web01"},
                     {u"SOURCE_ADDRESS", u"10.1.2.3"},
                     {u"FACILITY", 10},
                     {u"SEVERITY", 4},
                     {u"PROGRAM", u"sshd"},
                     {u"PROCESS_ID", u"2231"},
                     {u"STRUCTURED_DATA", u""},
                     {u"MESSAGE", u"Failed password for invalid user admin from 203.0.113.7 port 52211 ssh2"},
                     {u"RULE_NAME", u""},
                     {u"PC_ALERT_LEVEL", 0}});
}

// A W3C row of a 503 answer to an admin page, with a non-ASCII query.
TestRow W3cRow() {
  // MESSAGE is given its length of 16 units explicitly, since the NUL inside it would otherwise
  // end the text after "nul". The row has no PROGRAM or SEVERITY field.
  return TestRow(2, {{u"VOQ_ID", u""},
                     {u"CS_METHOD", u"POST"},
                     {u"CS_URI_STEM", u"/Admin/login.php"},
                     {u"CS_URI_QUERY", u"q=caf\u00e9&e=\U0001F600"},
                     {u"C_IP", u"2001:db8::17"},
                     {u"S_IP", u"::ffff:192.168.1.20"},
                     {u"S_PORT", 443},
                     {u"SC_STATUS", 503},
                     {u"CS_USER_AGENT", u"Mozilla/5.0 (X11; Linux) \"quoted\""},
                     {u"CS_COOKIE", std::u16string{u'a', char16_t{0xD800}, u'b'}},  // an unpaired surrogate
                     {u"CS_REFERER", u"\u6100x\u0161"},  // units whose bytes look like 'a' and "a\x01"
                     {u"MESSAGE", std::u16string(u"tab\there nul\0end", 16)}});
}

// One expression judged against one row. An absent field behaves as an empty text without a
// number: on the syslog row SC_STATUS >= 500 fails, SC_STATUS != 500 passes, and SC_STATUS in
// (500, "") passes through its empty text.
struct VerdictCase {
  const char16_t* expression;
  bool syslog;  // the syslog row, else the W3C row
  bool passes;
};

// Each line: expression, which row, verdict.
const VerdictCase kVerdicts[] = {
    // The empty filter and blanks pass every row; constants.
    {u"", true, true},
    {u" \t\r\n", false, true},
    {u"true", true, true},
    {u"false", true, false},
    // Equality and order of texts.
    {u"PROGRAM == \"sshd\"", true, true},
    {u"PROGRAM == 'sshd'", true, true},
    {u"PROGRAM == \"SSHD\"", true, false},
    {u"PROGRAM != \"sshd\"", true, false},
    {u"PROGRAM != \"cron\"", true, true},
    {u"PROGRAM < \"sshe\"", true, true},
    {u"PROGRAM <= \"sshd\"", true, true},
    {u"PROGRAM > \"sshd\"", true, false},
    {u"PROGRAM >= \"ssh\"", true, true},
    {u"PROGRAM iequals \"SsHd\"", true, true},
    {u"PROGRAM iequals \"sshd2\"", true, false},
    // Numbers with integer fields, and with text fields that hold a number.
    {u"SEVERITY == 4", true, true},
    {u"SEVERITY <= 3", true, false},
    {u"SEVERITY < 5 and SEVERITY > 3", true, true},
    {u"SEVERITY >= 4", true, true},
    {u"SEVERITY != 4", true, false},
    {u"SC_STATUS >= 500 and SC_STATUS <= 599", false, true},
    {u"SC_STATUS > -1", false, true},
    {u"PROCESS_ID == 2231", true, true},
    {u"PROCESS_ID > 3000", true, false},
    {u"PROGRAM > 0", true, false},   // a text that is not a number has no number
    {u"PROGRAM != 0", true, true},   // != is always the negation of ==
    {u"SEVERITY == 9223372036854775807", true, false},
    // An integer field under text operators: its decimal text.
    {u"SC_STATUS startswith \"5\"", false, true},
    {u"SC_STATUS == \"503\"", false, true},
    {u"SEVERITY matches \"^[0-4]$\"", true, true},
    // Date-time fields read as "YYYY-MM-DD HH:MM:SS".
    {u"TIME endswith \"23:05:07\"", true, true},
    {u"DATE startswith \"2024-03-09\"", true, true},
    {u"DATE > 0", true, false},
    // contains and friends, with their case-insensitive forms.
    {u"MESSAGE contains \"Failed password\"", true, true},
    {u"MESSAGE contains \"failed password\"", true, false},
    {u"MESSAGE icontains \"FAILED PASSWORD\"", true, true},
    {u"MESSAGE contains \"ssh2\"", true, true},
    {u"MESSAGE contains \"ssh3\"", true, false},
    {u"MESSAGE contains \"\"", true, true},
    {u"MESSAGE icontains \"INVALID USER ADMIN FROM\"", true, true},
    {u"MESSAGE icontains \"port 52211 ssh2 \"", true, false},
    {u"MESSAGE startswith \"Failed\"", true, true},
    {u"MESSAGE startswith \"failed\"", true, false},
    {u"MESSAGE istartswith \"fAILED\"", true, true},
    {u"MESSAGE endswith \"ssh2\"", true, true},
    {u"MESSAGE iendswith \"SSH2\"", true, true},
    {u"MESSAGE endswith \"ssh\"", true, false},
    {u"PROCESS_ID contains \"2231\"", true, true},
    {u"PROCESS_ID contains \"231\"", true, true},    // the first '2' is a false start
    {u"PROCESS_ID contains \"22311\"", true, false},
    {u"PROCESS_ID icontains \"31\"", true, true},
    {u"MESSAGE icontains \"SSH2\"", true, true},
    {u"CS_REFERER contains \"ax\"", false, false},
    {u"CS_REFERER icontains \"ax\"", false, false},
    {u"CS_REFERER contains \"\u6100x\"", false, true},
    {u"CS_REFERER endswith \"x\u0161\"", false, true},
    {u"MESSAGE contains \"\u0161\"", true, false},
    {u"CS_URI_STEM icontains \"/admin/\"", false, true},
    {u"CS_URI_STEM contains \"/admin/\"", false, false},
    {u"CS_URI_QUERY icontains \"CAF\u00c9\"", false, false},  // only ASCII letters fold
    {u"CS_URI_QUERY icontains \"CAF\u00e9\"", false, true},
    {u"CS_URI_QUERY endswith \"\\u{1F600}\"", false, true},
    {u"CS_URI_QUERY endswith \"\\uD83D\\uDE00\"", false, true},
    // Escapes and raw texts.
    {u"CS_USER_AGENT contains \"\\\"quoted\\\"\"", false, true},
    {u"CS_USER_AGENT contains '\"quoted\"'", false, true},
    {u"MESSAGE contains \"tab\\there\"", false, true},
    {u"MESSAGE contains \"nul\\0end\"", false, true},
    {u"MESSAGE endswith \"\\x65nd\"", false, true},
    {u"MESSAGE matches r\"^tab\\t\"", false, true},
    // Regular expressions: unanchored search, RE2 syntax, UTF-8 aware.
    {u"MESSAGE matches \"Failed password for (invalid user )?\\\\w+ from\"", true, true},
    {u"MESSAGE matches r\"from \\d+\\.\\d+\\.\\d+\\.\\d+ port\"", true, true},
    {u"MESSAGE ~ r\"^Failed\"", true, true},
    {u"MESSAGE ~ r\"^password\"", true, false},
    {u"MESSAGE matches \"FAILED\"", true, false},
    {u"MESSAGE imatches \"FAILED\"", true, true},
    {u"MESSAGE matches \"(?i)failed PASSWORD\"", true, true},
    {u"CS_URI_QUERY matches r\"caf.&\"", false, true},       // one code point for '.'
    {u"CS_URI_QUERY matches r\"e=.$\"", false, true},        // a surrogate pair is one code point
    {u"MESSAGE not matches r\"ssh\\d\"", true, false},
    // The literal that opens a pattern is looked for first: alternatives,
    // quantifiers and anchors must not fool it.
    {u"MESSAGE matches \"Accepted|Failed\"", true, true},
    {u"MESSAGE matches \"Failedx?\"", true, true},
    {u"MESSAGE matches \"passwordx{0} for\"", true, true},
    {u"MESSAGE matches \"Failed password for root\"", true, false},
    {u"MESSAGE matches \"^Failed password\"", true, true},
    {u"MESSAGE matches \"^password\"", true, false},
    {u"CS_URI_QUERY matches \"caf\u00e9&\"", false, true},
    {u"CS_COOKIE matches r\"a\\x{FFFD}b\"", false, true},  // RE2 sees U+FFFD for it
    {u"CS_COOKIE matches \"a\uFFFDb\"", false, true},
    {u"CS_COOKIE contains \"a\\uD800b\"", false, true},   // texts compare as UTF-16
    // Lists.
    {u"PROGRAM in (\"cron\", \"sshd\", \"sudo\")", true, true},
    {u"PROGRAM in (\"cron\", \"sudo\")", true, false},
    {u"PROGRAM in (\"SSHD\")", true, false},
    {u"PROGRAM iin (\"CRON\", \"SSHD\")", true, true},
    {u"PROGRAM not in (\"cron\")", true, true},
    {u"SC_STATUS in (500, 502, 503, 504)", false, true},
    {u"SC_STATUS in (500, 502)", false, false},
    {u"SC_STATUS in (\"503\")", false, true},
    {u"PROCESS_ID in (1, 2231)", true, true},
    {u"PROGRAM in (1, \"sshd\")", true, true},
    // Address ranges, IPv4 and IPv6; IPv4-mapped addresses count as IPv4.
    {u"SOURCE_ADDRESS in_cidr \"10.0.0.0/8\"", true, true},
    {u"SOURCE_ADDRESS in_cidr \"10.1.2.0/24\"", true, true},
    {u"SOURCE_ADDRESS in_cidr \"10.1.3.0/24\"", true, false},
    {u"SOURCE_ADDRESS in_cidr \"10.1.2.3\"", true, true},
    {u"SOURCE_ADDRESS in_cidr \"10.1.2.2/31\"", true, true},
    {u"SOURCE_ADDRESS in_cidr \"0.0.0.0/0\"", true, true},
    {u"SOURCE_ADDRESS in_cidr (\"192.168.0.0/16\", \"10.0.0.0/8\")", true, true},
    {u"SOURCE_ADDRESS in_cidr \"fd00::/8\"", true, false},
    {u"C_IP in_cidr \"2001:db8::/32\"", false, true},
    {u"C_IP in_cidr \"2001:db9::/32\"", false, false},
    {u"C_IP in_cidr \"10.0.0.0/8\"", false, false},
    {u"S_IP in_cidr \"192.168.0.0/16\"", false, true},
    {u"S_IP in_cidr \"::ffff:192.168.0.0/16\"", false, true},
    {u"SOURCE_ADDRESS in_cidr \"::ffff:10.0.0.0/8\"", true, true},
    {u"PROGRAM in_cidr \"0.0.0.0/0\"", true, false},     // not an address
    {u"SEVERITY in_cidr \"0.0.0.0/0\"", true, false},    // "4" is not an address
    {u"MESSAGE in_cidr \"0.0.0.0/0\"", false, false},
    // exists and empty; a field the rowset lacks.
    {u"exists(MESSAGE)", true, true},
    {u"exists(CS_METHOD)", true, false},
    {u"empty(STRUCTURED_DATA)", true, true},
    {u"empty(PROGRAM)", true, false},
    {u"empty(CS_METHOD)", true, true},
    {u"empty(SEVERITY)", true, false},
    {u"CS_METHOD == \"\"", true, true},
    {u"CS_METHOD != \"POST\"", true, true},
    {u"CS_METHOD contains \"P\"", true, false},
    {u"SC_STATUS >= 500", true, false},
    {u"SC_STATUS != 500", true, true},
    {u"SC_STATUS in (500, \"\")", true, true},
    {u"CS_METHOD in_cidr \"0.0.0.0/0\"", true, false},
    // and, or, not, parentheses and precedence.
    {u"PROGRAM == \"sshd\" and MESSAGE contains \"Failed\"", true, true},
    {u"PROGRAM == \"sshd\" && MESSAGE contains \"Accepted\"", true, false},
    {u"PROGRAM == \"cron\" or MESSAGE contains \"Failed\"", true, true},
    {u"PROGRAM == \"cron\" || SEVERITY > 5", true, false},
    {u"not PROGRAM == \"cron\"", true, true},
    {u"!(PROGRAM == \"sshd\")", true, false},
    {u"not not true", true, true},
    {u"false and false or true", true, true},     // and binds tighter than or
    {u"false and (false or true)", true, false},
    {u"true or true and false", true, true},
    {u"not false and false", true, false},        // not binds tighter than and
    {u"((((PROGRAM == \"sshd\"))))", true, true},
    {u"PROGRAM==\"sshd\"and(SEVERITY<=4)", true, true},
    {u"PROGRAM == \"sshd\"\nand MESSAGE icontains \"invalid user\"\nand not SOURCE_ADDRESS in_cidr "
     u"\"192.168.0.0/16\"",
     true, true},
};

TEST(FilterVerdicts, TableOfExpressionsRowsAndVerdicts) {
  for (const VerdictCase& c : kVerdicts) {
    SCOPED_TRACE(lp::text::ToUtf8(c.expression));
    FilterPtr filter;
    // Fatal on purpose: after a throw `filter` would still be null, and the Evaluate call below
    // would go through it.
    ASSERT_NO_THROW(filter = Make(c.expression));
    TestRow row = c.syslog ? SyslogRow() : W3cRow();
    // Evaluate answers with an integer, 1 for a pass and 0 for a refusal, which other tests add up
    // or compare directly.
    EXPECT_EQ(filter->Evaluate(&row), c.passes ? 1 : 0);
    // The checker and the factory must agree: what compiles here has no error to report.
    EXPECT_FALSE(CheckFilterExpression(c.expression).has_value());
  }
}

// contains and icontains look at four places of the text at a time: the
// needle at every place of a block and of the places after the last whole
// block, near misses (the same first and last units), letters in either
// case, and units whose low bytes look like the needle's.
TEST(FilterVerdicts, ContainsFindsTheNeedleAtEveryPlace) {
  struct Case {
    const char16_t* expression;
    std::u16string needle;  // what is put into the text
    bool passes;
  };
  const Case cases[] = {
      {u"MESSAGE contains \"fail\"", u"fail", true},
      {u"MESSAGE contains \"fail\"", u"fall", false},   // first and last units fit
      {u"MESSAGE contains \"fail\"", u"FAIL", false},
      {u"MESSAGE icontains \"fail\"", u"FaIL", true},
      {u"MESSAGE icontains \"fail\"", u"fa\u0169l", false},  // the low byte of U+0169 is 'i'
      {u"MESSAGE icontains \"@x\"", u"`X", false},            // '`' is '@' with 0x20
      {u"MESSAGE icontains \"@x\"", u"@X", true},
      {u"MESSAGE contains \"x\"", u"x", true},
      {u"MESSAGE contains \"x\"", u"\u0178", false},  // its low byte is 'x'
      {u"MESSAGE icontains \"q\"", u"Q", true},
  };
  for (const Case& c : cases) {
    FilterPtr filter = Make(c.expression);
    for (size_t before = 0; before <= 9; ++before) {
      for (size_t after = 0; after <= 5; ++after) {
        const std::u16string text = std::u16string(before, u'.') + c.needle + std::u16string(after, u'-');
        TestRow row(77, {{u"MESSAGE", text}});
        EXPECT_EQ(filter->Evaluate(&row), c.passes ? 1 : 0)
            << lp::text::ToUtf8(c.expression) << " in " << lp::text::ToUtf8(text);
      }
    }
  }
}

// A text that must be refused. The offset counts UTF-16 code units from 0, and only a
// characteristic part of the message is compared, so the rest of the wording may change without
// breaking the table.
struct ErrorCase {
  const char16_t* expression;
  size_t offset;
  const char* expected;  // a part of the message
};

// Where the offset falls depends on the kind of error. Something missing at the end is reported at
// the length of the text, as 7 for "PROGRAM". An unclosed text is reported at its opening quote, a
// bad escape at its backslash (19 in the "a\qb" case). A bad regular expression or network is
// reported at the start of its literal, not at the place inside it; for a raw text that is the r,
// as 10 in the a{2,1} case.
const ErrorCase kErrors[] = {
    {u"PROGRAM", 7, "expected an operator"},
    {u"PROGRAM sshd", 8, "expected an operator"},
    {u"PROGRAM = \"sshd\"", 8, "expected '=='"},
    {u"PROGRAM == ", 11, "expected a text in quotes or a number after '=='"},
    {u"PROGRAM == sshd", 11, "expected a text in quotes or a number"},
    {u"PROGRAM == \"sshd", 11, "expected a closing \" for the text"},
    {u"PROGRAM == 'sshd", 11, "expected a closing '"},
    {u"PROGRAM contains 5", 17, "expected a text in quotes after 'contains'"},
    {u"PROGRAM CONTAINS \"x\"", 8, "operators are lower case: 'contains'"},
    {u"program == \"sshd\"", 0, "expected a field name in upper case such as 'PROGRAM'"},
    {u"Program == \"sshd\"", 0, "upper case"},
    {u"PROGRAM == \"sshd\" AND SEVERITY < 3", 18, "keywords are lower case: 'and'"},
    {u"NOT PROGRAM == \"sshd\"", 0, "keywords are lower case: 'not'"},
    {u"PROGRAM == \"sshd\" and", 21, "expected a field name"},
    {u"and PROGRAM == \"sshd\"", 0, "before 'and'"},
    {u"PROGRAM == \"sshd\" SEVERITY < 3", 18, "expected 'and', 'or' or the end of the filter"},
    {u"(PROGRAM == \"sshd\"", 18, "expected ')' to close the '(' at offset 0"},
    {u"PROGRAM == \"sshd\")", 17, "closes no '('"},
    {u"()", 1, "expected a field name"},
    {u"PROGRAM == \"a\" @", 15, "the character '@'"},
    {u"PROGRAM == \"a\" & SEVERITY < 3", 15, "expected '&&'"},
    {u"PROGRAM == \"a\" | SEVERITY < 3", 15, "expected '||'"},
    {u"PROGRAM \u00e9= \"x\"", 8, "U+00E9"},
    {u"SEVERITY < -", 11, "expected a digit after '-'"},
    {u"SEVERITY < 12abc", 11, "expected a number of decimal digits"},
    {u"SEVERITY < 9223372036854775808", 11, "expected a number from"},
    {u"SEVERITY < -9223372036854775809", 11, "expected a number from"},
    {u"MESSAGE contains \"a\\qb\"", 19, "expected an escape after '\\'"},
    {u"MESSAGE contains \"\\x4\"", 18, "expected 2 hexadecimal digits"},
    {u"MESSAGE contains \"\\u12G4\"", 18, "expected 4 hexadecimal digits"},
    {u"MESSAGE contains \"\\u{110000}\"", 18, "code point"},
    {u"MESSAGE contains \"\\u{D800}\"", 18, "code point"},
    {u"MESSAGE contains \"\\u{}\"", 18, "code point"},
    {u"MESSAGE matches \"(unclosed\"", 16, "expected a valid regular expression"},
    {u"MESSAGE ~ r\"a{2,1}\"", 10, "expected a valid regular expression"},
    {u"MESSAGE matches \"\\\\d{1001}\"", 16, "expected a valid regular expression"},
    {u"PROGRAM in \"sshd\"", 11, "expected '(' and a list"},
    {u"PROGRAM in ()", 12, "expected a text in quotes or a number in the list"},
    {u"PROGRAM in (\"a\",)", 16, "expected a text in quotes or a number in the list"},
    {u"PROGRAM in (\"a\" \"b\")", 16, "expected ',' or ')' in the list that starts at offset 11"},
    {u"PROGRAM in (\"a\", sshd)", 17, "in the list"},
    {u"SOURCE_ADDRESS in_cidr \"10.0.0.0/33\"", 23, "prefix length from 0 to 32"},
    {u"SOURCE_ADDRESS in_cidr \"fd00::/129\"", 23, "prefix length from 0 to 128"},
    {u"SOURCE_ADDRESS in_cidr \"10.0.0.0/\"", 23, "prefix length"},
    {u"SOURCE_ADDRESS in_cidr \"10.1.2.3/8\"", 23, "no bits set past the /8 prefix"},
    {u"SOURCE_ADDRESS in_cidr \"10.0.0/8\"", 23, "expected an IPv4 or IPv6 network"},
    {u"SOURCE_ADDRESS in_cidr \"fe80::1%eth0\"", 23, "expected an IPv4 or IPv6 network"},
    {u"SOURCE_ADDRESS in_cidr \"host.example\"", 23, "expected an IPv4 or IPv6 network"},
    {u"SOURCE_ADDRESS in_cidr (\"10.0.0.0/8\", 5)", 38, "expected a network in quotes"},
    {u"SOURCE_ADDRESS in_cidr 10", 23, "expected a text in quotes after 'in_cidr'"},
    {u"exists MESSAGE", 7, "expected '(' after 'exists'"},
    {u"exists(message)", 7, "expected a field name"},
    {u"empty(MESSAGE", 13, "expected ')' after the field name"},
    {u"length(MESSAGE)", 0, "there is no function 'length'"},
    {u"MESSAGE not == \"x\"", 12, "after 'not'"},
    {u"MESSAGE not", 11, "after 'not'"},
};

TEST(FilterErrors, EveryErrorNamesItsPositionAndWhatWasExpected) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(lp::text::ToUtf8(c.expression));
    const std::optional<FilterError> error = CheckFilterExpression(c.expression);
    // Fatal, because the next lines read through the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->offset, c.offset);
    EXPECT_NE(error->message.find(c.expected), std::string::npos) << error->message;

    // The same text goes through the factory as well. A try block is used instead of EXPECT_THROW
    // because the exception's message is examined too.
    try {
      Make(c.expression);
      // Reached only when Make returned. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "CreateFilterFromFilterDefinition accepted a bad expression";
    } catch (const std::invalid_argument& raised) {
      const std::string what = raised.what();
      // The colon closes the number: without it, an expected offset of 1 would also be found in
      // "at offset 16:".
      EXPECT_NE(what.find("at offset " + std::to_string(c.offset) + ":"), std::string::npos) << what;
      // The exception carries the checker's whole message, so both entry points tell the user the
      // same thing.
      EXPECT_NE(what.find(error->message), std::string::npos) << what;
    }
  }
}

TEST(FilterErrors, OffsetsCountUtf16CodeUnits) {
  // The emoji before the error is two UTF-16 code units.
  const std::optional<FilterError> error = CheckFilterExpression(u"MESSAGE == \"\U0001F600\" SEVERITY");
  ASSERT_TRUE(error.has_value());
  // MESSAGE takes units 0 to 6, == is at 8, the opening quote at 11, the emoji at 12 and 13, the
  // closing quote at 14, and SEVERITY starts at 16. Counting code points would give 15, counting
  // UTF-8 bytes 18.
  EXPECT_EQ(error->offset, 16u);
}

TEST(FilterErrors, NestingIsCappedAtSixtyFourLevels) {
  // Wraps "true" in `depth` pairs of parentheses, so nested(2) is "((true))".
  const auto nested = [](int depth) {
    return std::u16string(static_cast<size_t>(depth), u'(') + u"true" +
           std::u16string(static_cast<size_t>(depth), u')');
  };
  EXPECT_FALSE(CheckFilterExpression(nested(64)).has_value());
  const std::optional<FilterError> tooDeep = CheckFilterExpression(nested(65));
  ASSERT_TRUE(tooDeep.has_value());
  // The error points at the parenthesis that goes too deep: the 65th one, at offset 64 counted
  // from 0.
  EXPECT_EQ(tooDeep->offset, 64u);
  EXPECT_NE(tooDeep->message.find("at most 64 levels"), std::string::npos);

  std::u16string nots;
  // Each "not" counts as a level as well, even without parentheses.
  for (int i = 0; i < 65; ++i) nots += u"not ";
  const std::optional<FilterError> tooManyNots = CheckFilterExpression(nots + u"true");
  ASSERT_TRUE(tooManyNots.has_value());
  // Every "not " is four units long, so the 65th starts at 256.
  EXPECT_EQ(tooManyNots->offset, 64u * 4);

  // Long chains of and/or are flat, not deep: no cap, no deep recursion.
  std::u16string chain = u"PROGRAM == \"x\"";
  // Even steps add an "or" and odd steps an "and", so the chain reads as x or (not y and severity)
  // or (not y and severity) and so on, with 20001 comparisons in all.
  for (int i = 0; i < 20000; ++i) chain += (i % 2 ? u" and SEVERITY >= 0" : u" or PROGRAM != \"y\"");
  FilterPtr filter = Make(chain);
  TestRow row = SyslogRow();
  // PROGRAM is "sshd", so the first comparison fails and the pass must come from the "and" groups
  // that follow, each of which holds.
  EXPECT_EQ(filter->Evaluate(&row), 1);
}

TEST(FilterErrors, ABrokenDefinitionIsRefused) {
  // The factory is called directly because Make always supplies a definition with a text.
  EXPECT_THROW(CreateFilterFromFilterDefinition(nullptr), std::invalid_argument);
  Definition noText(nullptr);
  EXPECT_THROW(CreateFilterFromFilterDefinition(&noText), std::invalid_argument);
  FilterPtr filter = Make(u"true");
  // A null row is refused at evaluation even by the filter "true", which needs no field at all.
  EXPECT_THROW(filter->Evaluate(nullptr), std::invalid_argument);
}

// A read that fails must not be turned into a verdict: the caller could not tell such a 0 from a
// row that does not match.
TEST(FilterEvaluation, AFailedReadRaisesToTheCaller) {
  FilterPtr filter = Make(u"MESSAGE contains \"x\"");
  TestRow row = SyslogRow();
  row.failReads = true;
  EXPECT_THROW(filter->Evaluate(&row), std::runtime_error);
  row.failReads = false;
  // The same filter and row work again after the exception. The 0 is a real verdict here, since
  // the message contains no "x".
  EXPECT_EQ(filter->Evaluate(&row), 0);
}

TEST(FilterEvaluation, ColumnsAreResolvedOncePerLayout) {
  // Three different fields are named, so each resolution of a layout costs three lookups, counted
  // by the row that is asked.
  FilterPtr filter = Make(u"PROGRAM == \"sshd\" and SEVERITY <= 4 and not exists(CS_METHOD)");
  // The same fields in other orders, under other layout ids.
  TestRow first(10, {{u"PROGRAM", u"sshd"}, {u"SEVERITY", 3}});
  // PROGRAM moves from column 0 to column 2 here, so columns kept from the first layout would read
  // the wrong field.
  TestRow second(20, {{u"SEVERITY", 3}, {u"MESSAGE", u"x"}, {u"PROGRAM", u"sshd"}});
  TestRow third(30, {{u"CS_METHOD", u"GET"}, {u"SEVERITY", 3}, {u"PROGRAM", u"sshd"}});
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(filter->Evaluate(&first), 1);
    // The repeat on the same layout must add no lookups; otherwise the first row would end with
    // more than the other two.
    EXPECT_EQ(filter->Evaluate(&first), 1);
    EXPECT_EQ(filter->Evaluate(&second), 1);
    EXPECT_EQ(filter->Evaluate(&third), 0);
  }
  // Three fields looked up once per change of layout, never per row.
  EXPECT_EQ(first.columnLookups, 3 * 3);
  EXPECT_EQ(second.columnLookups, 3 * 3);
  EXPECT_EQ(third.columnLookups, 3 * 3);

  // Rows of one layout with changing values: no new lookups.
  first.Set(1, 9);
  // A severity of 9 breaks the limit of 4, so the expected value is 0. This call also comes back
  // from the third layout and therefore resolves the columns once more.
  EXPECT_EQ(filter->Evaluate(&first), 1 - 1);
  first.Set(1, 4);
  EXPECT_EQ(filter->Evaluate(&first), 1);
  // The 9 lookups of the loop plus 3 for the return from the third layout; the second call after
  // it, with the severity changed to 4, adds none.
  EXPECT_EQ(first.columnLookups, 3 * 3 + 3);
}

TEST(FilterEvaluation, FiltersOfOneTextShareTheirProgramButNotTheirColumns) {
  const std::u16string expression = u"PROGRAM == \"sshd\" and MESSAGE matches r\"from \\d+\\.\\d+\"";
  FilterPtr first = Make(expression);
  // The second filter of the same text compiles nothing: it costs a few
  // small allocations where compiling the regular expression costs dozens.
  lp::testing::CountAllocations(true);
  FilterPtr second = Make(expression);
  // Reading with true keeps the count running, so that the next filter can be measured too.
  EXPECT_LE(lp::testing::CountAllocations(true), 8u);
  // This text differs by a single "+" in its regular expression. Programs are shared by exact
  // text, so this one has to be compiled.
  FilterPtr other = Make(u"PROGRAM == \"sshd\" and MESSAGE matches r\"from \\d+\\.\\d\"");
  EXPECT_GT(lp::testing::CountAllocations(false), 20u);

  // Each filter resolves the columns of its own rows, interleaved.
  TestRow a(10, {{u"PROGRAM", u"sshd"}, {u"MESSAGE", u"from 10.1"}});
  TestRow b(20, {{u"MESSAGE", u"from 10.1"}, {u"X", u""}, {u"PROGRAM", u"sshd"}});
  TestRow c(30, {{u"MESSAGE", u"from x"}, {u"PROGRAM", u"sshd"}});
  // Each filter meets a new layout at every call: the first alternates between a and c, the second
  // between b and a. If the shared program held the columns, these calls would disturb one
  // another.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(first->Evaluate(&a), 1);
    EXPECT_EQ(second->Evaluate(&b), 1);
    EXPECT_EQ(first->Evaluate(&c), 0);
    EXPECT_EQ(second->Evaluate(&a), 1);
  }
  EXPECT_EQ(b.columnLookups, 2 * 2);  // by the second filter only, at each change of its layout

  // The program outlives the filter that made it, and is made again once
  // every filter of its text has ended.
  first.reset();
  // The second filter still passes the row after the one that compiled the program is gone, so the
  // program belongs to all its users together.
  EXPECT_EQ(second->Evaluate(&b), 1);
  // The last filter of this text ends here. `other` is still alive, but its text differs, so it
  // does not keep this program.
  second.reset();
  lp::testing::CountAllocations(true);
  FilterPtr again = Make(expression);
  // More than 20 allocations show that the text was compiled anew rather than found among programs
  // kept for later.
  EXPECT_GT(lp::testing::CountAllocations(false), 20u);
  EXPECT_EQ(again->Evaluate(&c), 0);
}

TEST(FilterEvaluation, ATextRewrittenInPlaceIsSearchedAnew) {
  // Rules searching the same field share its UTF-8 form; a row whose text
  // changes in its own storage (same place, same length) is converted again.
  FilterPtr starts = Make(u"MESSAGE matches r\"^caf\u00e9 \\d\"");
  // One filter looks at the start of the text and the other at its end, so a single changed
  // character can turn one verdict and leave the other.
  FilterPtr ends = Make(u"MESSAGE matches r\"\\d done$\"");
  TestRow row(7, {{u"MESSAGE", u"caf\u00e9 1 done"}});
  EXPECT_EQ(starts->Evaluate(&row), 1);
  EXPECT_EQ(ends->Evaluate(&row), 1);
  // The first text spells the letter as e plus a combining accent, which the pattern's single code
  // point does not match. The second breaks only the ending, with "dome". The third has the same
  // length as the second and satisfies both patterns again.
  const std::u16string texts[] = {u"cafe\u0301 1 done", u"caf\u00e9 1 dome", u"caf\u00e9 2 done"};
  // Each pair differs from the one before it, and the first differs from the two passes above, so
  // a converted text left over from the previous step would show up as a wrong verdict.
  const int32_t verdicts[][2] = {{0, 1}, {1, 0}, {1, 1}};
  for (size_t i = 0; i < 3; ++i) {
    // The layout stays the same, so nothing but the text itself tells the filters that their
    // converted form is out of date.
    row.Set(0, texts[i]);
    EXPECT_EQ(starts->Evaluate(&row), verdicts[i][0]) << i;
    EXPECT_EQ(ends->Evaluate(&row), verdicts[i][1]) << i;
  }
}

TEST(FilterEvaluation, EvaluatingAllocatesNothing) {
  // Together these cover comparisons, searches that ignore case, regular expressions, address
  // ranges, lists, numbers and dates read as text, and fields that one of the two rows lacks. Each
  // of these paths must manage without the heap.
  const char16_t* const expressions[] = {
      u"PROGRAM == \"sshd\"",
      u"MESSAGE icontains \"invalid user\" and SEVERITY <= 4",
      u"MESSAGE matches r\"Failed password for .* from \\d+\\.\\d+\\.\\d+\\.\\d+\"",
      u"SOURCE_ADDRESS in_cidr (\"10.0.0.0/8\", \"fd00::/8\") or PROGRAM iin (\"sudo\", \"su\")",
      u"SEVERITY startswith \"4\" or TIME endswith \"23:05:07\" or empty(CS_METHOD)",
      u"SC_STATUS in (500, 503) and CS_URI_STEM istartswith \"/admin\" and C_IP matches \"^2001:\"",
  };
  for (const char16_t* expression : expressions) {
    SCOPED_TRACE(lp::text::ToUtf8(expression));
    FilterPtr filter = Make(expression);
    // The rows are built before counting starts, because making their texts may allocate.
    TestRow syslog = SyslogRow();
    TestRow w3c = W3cRow();
    // The first rows size the per-filter UTF-8 buffer; after that, and across
    // changes of layout, nothing is allocated.
    filter->Evaluate(&syslog);
    filter->Evaluate(&w3c);
    // Counting starts only after both rows have been through the filter once. The loop reuses the
    // same rows, so no longer text turns up later that would need a larger buffer.
    lp::testing::CountAllocations(true);
    // The two rows alternate, so each of the 200 evaluations also meets a change of layout, and
    // resolving columns is held to the same rule. The verdicts are ignored, as only the
    // allocations matter here.
    for (int i = 0; i < 100; ++i) {
      filter->Evaluate(&syslog);
      filter->Evaluate(&w3c);
    }
    // Checked for each expression separately, so the trace names the one that allocated.
    EXPECT_EQ(lp::testing::CountAllocations(false), 0u);
  }
}

}  // namespace
}  // namespace lp::filter::testing
