/*
 * Feeds W3C extended log lines to the parser one at a time and checks the records. Directives
 * change the parser's state: #Fields names the columns of the entries that follow and #Date
 * supplies a stamp or a missing date. Entries are then read against that state until new
 * directives or Reset replace it. The fixture holds one parser and one record for each test, so
 * the order of lines within a test is part of what it checks.
 */
#include "parse/W3cParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestTime.h"

namespace lp::host {
namespace {

using testing::Format;
using testing::ScopedTimeZone;
using Kind = W3cParser::LineKind;

// Runs in the Paris zone, so a missing conversion from UTC shows up as one hour in winter and two
// in summer.
class W3cParserTest : public ::testing::Test {
 protected:
  W3cParserTest() : tz(testing::kParisTz), parser(clock) {}

  // Feeds directive lines, then parses `entry`, which must be an entry.
  const W3cRecord& Entry(std::string_view entry) {
    // The returned reference is to the shared record, which the next Entry or Directives call
    // passes to the parser again. Check one entry before feeding the next.
    EXPECT_EQ(parser.Parse(entry, record), Kind::Entry) << entry;
    return record;
  }
  void Directives(std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) EXPECT_EQ(parser.Parse(l, record), Kind::Directive) << l;
  }

  // Members are built in this order: the zone has to be set first, and the parser's constructor
  // takes the clock.
  ScopedTimeZone tz;
  LocalClock clock;
  W3cParser parser;
  W3cRecord record;
};

TEST_F(W3cParserTest, FieldsChangingMidFileAreFollowed) {
  Directives({"#Software: Microsoft Internet Information Services 10.0", "#Version: 1.0",
              "#Date: 2018-01-01 08:09:10",
              "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip "
              "cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status time-taken"});
  const W3cRecord& a = Entry(
      "2018-01-01 08:09:10 127.0.0.1 GET / q=100 80 - 81.2.69.143 "
      "Mozilla/5.0+(Windows+NT+6.1) - 200 0 0 123");
  EXPECT_TRUE(a.parsed);
  EXPECT_EQ(Format(a.timestamp), "2018-01-01 09:09:10.000000000");  // UTC to CET
  EXPECT_EQ(a.Text(W3cText::ServerIp), "127.0.0.1");
  EXPECT_EQ(a.Text(W3cText::UriQuery), "q=100");
  // A lone "-" stands for no value and reads as empty text.
  EXPECT_EQ(a.Text(W3cText::UserName), "");
  EXPECT_EQ(a.Text(W3cText::UserAgent), "Mozilla/5.0+(Windows+NT+6.1)");
  EXPECT_EQ(a.Integer(W3cInteger::ServerPort), 80);
  EXPECT_EQ(a.Integer(W3cInteger::Status), 200);
  EXPECT_EQ(a.Integer(W3cInteger::TimeTaken), 123);
  EXPECT_EQ(a.Integer(W3cInteger::ScBytes), -1);  // not in this #Fields
  EXPECT_EQ(a.Text(W3cText::SiteName), "");

  Directives({"#Fields: date time s-sitename s-computername cs-method cs-uri-stem sc-status sc-bytes "
              "cs-host"});
  const W3cRecord& b = Entry("2018-07-01 10:11:12 W3SVC1 MACHINE-NAME POST /login 503 456 example.com");
  EXPECT_TRUE(b.parsed);
  EXPECT_EQ(Format(b.timestamp), "2018-07-01 12:11:12.000000000");  // UTC to CEST
  EXPECT_EQ(b.Text(W3cText::ComputerName), "MACHINE-NAME");
  EXPECT_EQ(b.Text(W3cText::ServerIp), "");  // field gone from the new list
  EXPECT_EQ(b.Integer(W3cInteger::ScBytes), 456);
  EXPECT_EQ(b.Text(W3cText::Host), "example.com");
  // Counts the names of the latest #Fields line only, not those of the earlier list.
  EXPECT_EQ(parser.FieldNames().size(), 9u);
}

// Six names against nine values, then against three. Either way the columns stay empty, as no
// value can be matched to its name for certain, but the line itself is kept.
TEST_F(W3cParserTest, ValueCountMismatchKeepsTheEntryUnparsed) {
  Directives({"#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query"});
  const W3cRecord& more = Entry("2015-01-13 00:32:17 100.79.192.81 GET /robots.txt - 80 - 157.55.39.146");
  EXPECT_FALSE(more.parsed);
  EXPECT_EQ(more.Text(W3cText::UriStem), "");  // values that do not line up fill no column
  EXPECT_EQ(more.Text(W3cText::ServerIp), "");
  EXPECT_EQ(Format(more.timestamp), "2015-01-13 01:32:17.000000000");  // but date and time do
  const W3cRecord& fewer = Entry("2015-01-13 00:32:17 100.79.192.81");
  EXPECT_FALSE(fewer.parsed);
  EXPECT_EQ(fewer.Text(W3cText::ServerIp), "");
  EXPECT_EQ(fewer.line, "2015-01-13 00:32:17 100.79.192.81");
  // Misplaced values that do not read as a date leave the #Date's stamp.
  Directives({"#Date: 2015-02-01 10:00:00"});
  // "GET" stands where the date should be, so the stamp is 10:00 UTC from #Date, an hour later in
  // Paris.
  const W3cRecord& shifted = Entry("GET 2015-01-13");
  EXPECT_FALSE(shifted.parsed);
  EXPECT_EQ(Format(shifted.timestamp), "2015-02-01 11:00:00.000000000");
}

TEST_F(W3cParserTest, EntryBeforeAnyFieldsIsUnparsedAndHasNoTime) {
  const W3cRecord& r = Entry("2015-01-13 00:32:17 GET /");
  EXPECT_FALSE(r.parsed);
  EXPECT_FALSE(r.hasTimestamp);
}

// The date comes from #Date and the time from the entry, joined as UTC before conversion.
TEST_F(W3cParserTest, DateDirectiveDatesEntriesWithTimeOnly) {
  Directives({"#Date: 2000-10-09 16:44:49", "#Fields: time c-ip cs-method cs-uri-stem sc-status"});
  const W3cRecord& r = Entry("16:48:24 1.1.1.1 [3]PASS user@domain.com 230");
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(Format(r.timestamp), "2000-10-09 18:48:24.000000000");
  EXPECT_EQ(r.Text(W3cText::Method), "[3]PASS");
  EXPECT_EQ(r.Integer(W3cInteger::Status), 230);
  // A new #Date moves later entries to the next day while the #Fields list stays in force.
  Directives({"#Date: 2000-10-10 16:44:49"});
  EXPECT_EQ(Format(Entry("16:44:49 1.1.1.1 [2]USER anonymous 331").timestamp),
            "2000-10-10 18:44:49.000000000");
}

TEST_F(W3cParserTest, DirectivesWithCommentsAndOtherDateForms) {
  Directives({"#Date: 2002-05-02 17:42:15  // when the first log file entry was recorded",
              "#Fields: time sc-status"});
  EXPECT_EQ(Format(Entry("17:42:15 200").timestamp), "2002-05-02 19:42:15.000000000");
  Directives({"#Date: 28/Jun/2017 07:28:59", "#Fields: sc-status"});
  const W3cRecord& r = Entry("404");
  EXPECT_TRUE(r.hasTimestamp);  // no date or time field: the directive's stamp
  EXPECT_EQ(Format(r.timestamp), "2017-06-28 09:28:59.000000000");
}

// Runs of spaces or tabs count as one separator, and those at either end of a line add no empty
// value. Quotes keep the spaces within a value.
TEST_F(W3cParserTest, QuotesSpacesAndEmptyValues) {
  Directives({"#Fields:  c-ip  c-dns  date  time  cs-method  cs-uri  sc-status  cs(Cookie)  "
              "cs(Referrer)  cs(User-Agent)"});
  const W3cRecord& r = Entry(
      "64.103.37.2      client_joaz7      2001-10-31     00:00:18      GET      "
      "/admin/x.gif?a=1    200     \"BIG=1; ORA=%2f\"         \"http://www.example.com/p.html\"      "
      "\"Mozilla/4.5 [en] (WinNT; I)\"");
  EXPECT_TRUE(r.parsed);
  EXPECT_EQ(r.Text(W3cText::ClientIp), "64.103.37.2");
  EXPECT_EQ(r.Text(W3cText::UriStem), "/admin/x.gif");  // cs-uri split at the '?'
  EXPECT_EQ(r.Text(W3cText::UriQuery), "a=1");
  EXPECT_EQ(r.Text(W3cText::Cookie), "BIG=1; ORA=%2f");
  // The field is spelled cs(Referrer) here and still fills the Referer column.
  EXPECT_EQ(r.Text(W3cText::Referer), "http://www.example.com/p.html");
  EXPECT_EQ(r.Text(W3cText::UserAgent), "Mozilla/4.5 [en] (WinNT; I)");
  // A field without a column of its own is kept as name=value.
  EXPECT_EQ(r.extra, "c-dns=client_joaz7");

  Directives({"#Fields: cs-username cs(User-Agent) cs-method sc-status"});
  // Inside quotes a doubled quote stands for one quote, and a bare "" is an empty value that still
  // counts, which makes four values for four fields.
  const W3cRecord& q = Entry("\" \"\"garbage\"\" w/ spaces \" \"\" - 200");
  EXPECT_TRUE(q.parsed);
  EXPECT_EQ(q.Text(W3cText::UserName), " \"garbage\" w/ spaces ");
  EXPECT_EQ(q.Text(W3cText::UserAgent), "");
  EXPECT_EQ(q.Text(W3cText::Method), "");
  const W3cRecord& tabs = Entry("\tbob\tcurl  GET\t200\t");
  EXPECT_TRUE(tabs.parsed);
  EXPECT_EQ(tabs.Text(W3cText::UserName), "bob");
}

TEST_F(W3cParserTest, LocalFieldsAreNotConvertedAndFractionsKept) {
  Directives({"#Fields:   date-local time-local   s-ip TimeTakenMS"});
  const W3cRecord& r = Entry("2012-08-15 17:00:00.363 1.2.3.4 109");
  EXPECT_TRUE(r.parsed);
  // Treated as UTC this would read 19:00; the fraction .363 becomes 363000000 nanoseconds.
  EXPECT_EQ(Format(r.timestamp), "2012-08-15 17:00:00.363000000");
  EXPECT_EQ(r.extra, "TimeTakenMS=109");
}

TEST_F(W3cParserTest, NumbersOutOfRangeOrNotNumbers) {
  Directives({"#Fields: sc-status sc-win32-status sc-bytes time-taken s-port"});
  const W3cRecord& r = Entry("abc 2148074254 99999999999 - 80x");
  EXPECT_EQ(r.Integer(W3cInteger::Status), -1);
  // Too large for a signed 32-bit integer but not for an unsigned one, so the bits are kept and it
  // reads as -2146893042.
  EXPECT_EQ(r.Integer(W3cInteger::Win32Status), static_cast<int32_t>(2148074254u));
  // Beyond 32 bits the value is capped instead of wrapping round.
  EXPECT_EQ(r.Integer(W3cInteger::ScBytes), INT32_MAX);
  EXPECT_EQ(r.Integer(W3cInteger::TimeTaken), -1);
  EXPECT_EQ(r.Integer(W3cInteger::ServerPort), -1);
  // Bad numbers cost only their own column; the entry still counts as parsed.
  EXPECT_TRUE(r.parsed);
  // Longer than any number: all digits is still a count too large, anything
  // else is no number.
  const W3cRecord& longer = Entry("200 0 123456789012345678901234567890 12345678901234567890abc 8x00000000000000000000");
  EXPECT_EQ(longer.Integer(W3cInteger::ScBytes), INT32_MAX);
  EXPECT_EQ(longer.Integer(W3cInteger::TimeTaken), -1);
  EXPECT_EQ(longer.Integer(W3cInteger::ServerPort), -1);
}

// Month 13 and hour 25 make the entry unparsed, yet the status is filled because the number of
// values matches the fields.
TEST_F(W3cParserTest, BrokenDateMakesTheEntryUnparsed) {
  Directives({"#Date: 2018-01-01 00:00:00", "#Fields: date time sc-status"});
  const W3cRecord& r = Entry("2018-13-01 25:00:00 200");
  EXPECT_FALSE(r.parsed);
  EXPECT_EQ(r.Integer(W3cInteger::Status), 200);
}

TEST_F(W3cParserTest, BlankLinesAndResetBetweenFiles) {
  EXPECT_EQ(parser.Parse("", record), Kind::Blank);
  // Spaces and a carriage return left from the line ending still make a blank line, not an entry.
  EXPECT_EQ(parser.Parse("  \r", record), Kind::Blank);
  Directives({"#Fields: sc-status"});
  EXPECT_TRUE(Entry("200").parsed);
  // Reset drops the field list, so the same "200" that parsed a moment ago no longer does. Without
  // it, one file's columns would be applied to the next.
  parser.Reset();
  EXPECT_FALSE(Entry("200").parsed);
}

}  // namespace
}  // namespace lp::host
