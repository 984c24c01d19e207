/*
 * Checks how one syslog line is split into a SyslogRecord: which format it is taken for, the PRI
 * values, the time in the local zone, the header fields and the message. A table of single lines
 * runs as one parameterised test, and separate tests cover the zone change, the choice of year, a
 * very long message and the length of structured data. Each parsing test first fixes the time
 * zone, then builds a LocalClock and a parser on it, because a stamp's result depends on the zone
 * and, when it carries no year, also on the clock's now.
 */
#include "parse/SyslogParser.h"

#include <gtest/gtest.h>

#include <string>

#include "TestTime.h"

namespace lp::host {
namespace {

using testing::Format;
using testing::ScopedTimeZone;
using testing::Stamp;
using testing::UtcSeconds;

// One line and all that is expected of it. For a text field "" means both a NIL "-" and a part
// that is absent. When the format is NotParsed, the message is the entire line, PRI included.
struct Case {
  const char* name;
  // A std::string and not a pointer like the other fields, since one line holds a NUL byte and
  // must keep its length of 29.
  std::string line;
  SyslogFormat format;
  // PRI is facility * 8 + severity, so <34> gives 4 and 2, and <165> gives 20 and 5. Both are -1
  // when the PRI is missing, empty or above 191, as in <192>.
  int facility;
  int severity;
  const char* stamp;  // local time as Format writes it; "" when the record has none
  const char* host;
  const char* program;
  const char* pid;
  const char* msgId;
  const char* structuredData;
  const char* message;
};

// Joined to the lines with + because a hex escape takes in every hex digit after it: written
// straight before "An application", the A would become part of \xBF. It has to stand above kCases,
// whose initialisation uses it.
const std::string kBom = "\xEF\xBB\xBF";

// Now is 2026-12-18 12:00:00 UTC; the zone is UTC unless a case says otherwise.
const Case kCases[] = {
    {"rfc5424 with BOM and NIL SD", "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " + kBom + "'su root' failed for lonvick on /dev/pts/8",
     SyslogFormat::Rfc5424, 4, 2, "2003-10-11 22:14:15.003000000", "mymachine.example.com", "su", "", "ID47", "", "'su root' failed for lonvick on /dev/pts/8"},
    {"rfc5424 negative offset, micro seconds", "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
     SyslogFormat::Rfc5424, 20, 5, "2003-08-24 12:14:15.000003000", "192.0.2.1", "myproc", "8710", "", "", "%% It's time to make the do-nuts."},
    {"rfc5424 one SD element", "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] " + kBom + "An application event log entry...",
     SyslogFormat::Rfc5424, 20, 5, "2003-10-11 22:14:15.003000000", "mymachine.example.com", "evntslog", "", "ID47", "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]", "An application event log entry..."},
    {"rfc5424 two SD elements, no MSG", "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\"][examplePriority@32473 class=\"high\"]",
     SyslogFormat::Rfc5424, 20, 5, "2003-10-11 22:14:15.003000000", "mymachine.example.com", "evntslog", "", "ID47", "[exampleSDID@32473 iut=\"3\"][examplePriority@32473 class=\"high\"]", ""},
    {"rfc5424 SD escapes", R"(<13>1 2024-02-18T02:29:57+08:00 h app 1 - [ex@1 a="x\"]y" b="\\" c="\]"] msg [not sd])",
     SyslogFormat::Rfc5424, 1, 5, "2024-02-17 18:29:57.000000000", "h", "app", "1", "", R"([ex@1 a="x\"]y" b="\\" c="\]"])", "msg [not sd]"},
    {"rfc5424 NIL everything", "<13>1 - - - - - -",
     SyslogFormat::Rfc5424, 1, 5, "", "", "", "", "", "", ""},
    {"rfc5424 without PRI", "1 2003-10-11T22:14:15Z host app - - - msg",
     SyslogFormat::Rfc5424, -1, -1, "2003-10-11 22:14:15.000000000", "host", "app", "", "", "", "msg"},
    {"rfc5424 SD not closed", "<13>1 2003-10-11T22:14:15Z host app - - [bad msg",
     SyslogFormat::NotParsed, 1, 5, "", "", "", "", "", "", "<13>1 2003-10-11T22:14:15Z host app - - [bad msg"},
    {"rfc5424 SD glued to MSG", "<13>1 2003-10-11T22:14:15Z host app - - [a@1 b=\"c\"]msg",
     SyslogFormat::NotParsed, 1, 5, "", "", "", "", "", "", "<13>1 2003-10-11T22:14:15Z host app - - [a@1 b=\"c\"]msg"},
    {"rfc3164 without PRI", "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186",
     SyslogFormat::Rfc3164, -1, -1, "2026-12-10 06:55:46.000000000", "LabSZ", "sshd", "24200", "", "", "Invalid user webmaster from 173.234.31.186"},
    {"rfc3164 tag with parentheses, trailing space kept", "Jun 14 15:16:01 combo sshd(pam_unix)[19939]: authentication failure; rhost=218.188.2.4 ",
     SyslogFormat::Rfc3164, -1, -1, "2026-06-14 15:16:01.000000000", "combo", "sshd(pam_unix)", "19939", "", "", "authentication failure; rhost=218.188.2.4 "},
    {"rfc3164 space-padded day", "<38>Jul  1 09:30:56 usbkey sshd[8807]: fatal: Timeout before authentication",
     SyslogFormat::Rfc3164, 4, 6, "2026-07-01 09:30:56.000000000", "usbkey", "sshd", "8807", "", "", "fatal: Timeout before authentication"},
    {"rfc3164 unpadded day", "Nov 2 15:40:14 workshop sshd[28179]: pam_unix(sshd:auth): authentication failure",
     SyslogFormat::Rfc3164, -1, -1, "2026-11-02 15:40:14.000000000", "workshop", "sshd", "28179", "", "", "pam_unix(sshd:auth): authentication failure"},
    {"rfc3164 with RFC 3339 stamp", "2023-11-14T00:20:42.738197+01:00 myserver sshd[1112652]: User root from 192.168.1.1 not allowed",
     SyslogFormat::Rfc3164, -1, -1, "2023-11-13 23:20:42.738197000", "myserver", "sshd", "1112652", "", "", "User root from 192.168.1.1 not allowed"},
    {"rfc3164 stamp more than a day ahead is last year", "Dec 25 10:00:00 h p: m",
     SyslogFormat::Rfc3164, -1, -1, "2025-12-25 10:00:00.000000000", "h", "p", "", "", "", "m"},
    {"rfc3164 stamp less than a day ahead is this year", "Dec 19 11:00:00 h p: m",
     SyslogFormat::Rfc3164, -1, -1, "2026-12-19 11:00:00.000000000", "h", "p", "", "", "", "m"},
    {"rfc3164 29 February goes to the last leap year", "<13>Feb 29 10:00:00 h p: m",
     SyslogFormat::Rfc3164, 1, 5, "2024-02-29 10:00:00.000000000", "h", "p", "", "", "", "m"},
    {"rfc3164 stamp with a year", "Dec 10 2025 06:55:46 host prog: m",
     SyslogFormat::Rfc3164, -1, -1, "2025-12-10 06:55:46.000000000", "host", "prog", "", "", "", "m"},
    {"rfc3164 without hostname", "<13>Dec 10 06:55:46 sshd[24200]: msg",
     SyslogFormat::Rfc3164, 1, 5, "2026-12-10 06:55:46.000000000", "", "sshd", "24200", "", "", "msg"},
    {"rfc3164 tag without pid", "Jul 27 14:41:57 combo kernel: klogd 1.4.1, log source = /proc/kmsg started.",
     SyslogFormat::Rfc3164, -1, -1, "2026-07-27 14:41:57.000000000", "combo", "kernel", "", "", "", "klogd 1.4.1, log source = /proc/kmsg started."},
    {"rfc3164 first word is no tag", "Jun 19 04:09:11 combo syslogd 1.4.1: restart.",
     SyslogFormat::Rfc3164, -1, -1, "2026-06-19 04:09:11.000000000", "combo", "", "", "", "", "syslogd 1.4.1: restart."},
    {"rfc3164 two spaces after host", "Jul  7 08:06:15 combo  -- root[2421]: ROOT LOGIN ON tty2",
     SyslogFormat::Rfc3164, -1, -1, "2026-07-07 08:06:15.000000000", "combo", "", "", "", "", "-- root[2421]: ROOT LOGIN ON tty2"},
    {"rfc3164 message holding brackets and colons", "Dec 10 07:13:56 LabSZ sshd[24227]: message repeated 5 times: [ Failed password for root]",
     SyslogFormat::Rfc3164, -1, -1, "2026-12-10 07:13:56.000000000", "LabSZ", "sshd", "24227", "", "", "message repeated 5 times: [ Failed password for root]"},
    {"rfc3164 impossible date", "Feb 30 10:00:00 h p: m",
     SyslogFormat::NotParsed, -1, -1, "", "", "", "", "", "", "Feb 30 10:00:00 h p: m"},
    {"plain text", "hello world",
     SyslogFormat::NotParsed, -1, -1, "", "", "", "", "", "", "hello world"},
    {"PRI only, no header", "<13>just text",
     SyslogFormat::NotParsed, 1, 5, "", "", "", "", "", "", "<13>just text"},
    {"PRI out of range", "<192>Dec 10 06:55:46 h p: m",
     SyslogFormat::NotParsed, -1, -1, "", "", "", "", "", "", "<192>Dec 10 06:55:46 h p: m"},
    {"empty PRI", "<>Dec 10 06:55:46 h p: m",
     SyslogFormat::NotParsed, -1, -1, "", "", "", "", "", "", "<>Dec 10 06:55:46 h p: m"},
    {"NUL bytes and invalid UTF-8 pass through", std::string("<13>Dec 10 06:55:46 h p: a\0b\xFF", 29),
     SyslogFormat::Rfc3164, 1, 5, "2026-12-10 06:55:46.000000000", "h", "p", "", "", "", "a\0b\xFF"},
};

// Holds no state: the test body builds a new clock, parser and record for each case, so no case
// depends on one run before it.
class SyslogParserTest : public ::testing::TestWithParam<Case> {};

TEST_P(SyslogParserTest, ParsesLine) {
  const Case& c = GetParam();
  ScopedTimeZone tz("UTC0");
  LocalClock clock;
  // With this now, the limit of one day ahead falls at 2026-12-19 12:00:00. "Dec 19 11:00:00" is
  // therefore still 2026, while "Dec 25 10:00:00" goes back to 2025.
  clock.SetNow(UtcSeconds(2026, 12, 18, 12, 0, 0));
  SyslogParser parser(clock);
  SyslogRecord r;
  parser.Parse(c.line, r);
  // The PRI is expected even where the format is NotParsed: "<13>just text" has no usable header
  // but still gives 1 and 5.
  EXPECT_EQ(r.format, c.format);
  EXPECT_EQ(r.facility, c.facility);
  EXPECT_EQ(r.severity, c.severity);
  // The timestamp is formatted only when the record says it has one, so a case with "" also checks
  // that hasTimestamp is false.
  EXPECT_EQ(r.hasTimestamp ? Format(r.timestamp) : std::string(), c.stamp);
  EXPECT_EQ(r.hostname, c.host);
  EXPECT_EQ(r.program, c.program);
  EXPECT_EQ(r.processId, c.pid);
  EXPECT_EQ(r.messageId, c.msgId);
  EXPECT_EQ(r.structuredData, c.structuredData);
  // The last case holds a NUL: compare with its full length.
  std::string_view expected = c.message;
  // Built from a pointer, the view ends at the first NUL and would hold just "a"; the explicit 4
  // covers a, NUL, b and 0xFF. The case is found by "NUL" in its name, so renaming it, or using
  // the word in another name, changes what is compared.
  if (std::string_view(c.name).find("NUL") != std::string_view::npos) expected = std::string_view("a\0b\xFF", 4);
  EXPECT_EQ(r.message, expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, SyslogParserTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique. "PRI only, no header" becomes
                           // PRI_only__no_header, so two names that differ only in punctuation
                           // would clash.
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             // std::isalnum is undefined for a negative char, hence the cast.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           }
                           return name;
                         });

TEST(SyslogParserTimeZone, OffsetsBecomeLocalTimeAndBsdStampsStayLocal) {
  ScopedTimeZone tz(testing::kParisTz);
  LocalClock clock;
  // Now is in summer while some stamps below are in winter, so using the present offset of two
  // hours for every stamp would fail.
  clock.SetNow(UtcSeconds(2026, 7, 1, 0, 0, 0));
  SyslogParser parser(clock);
  // Reused for all four lines, so each Parse has to replace the timestamp of the line before.
  SyslogRecord r;
  // +08:00 in February: 02:29:57+08:00 is 18:29:57 UTC the day before, 19:29:57 in Paris (CET).
  parser.Parse("<30>1 2024-02-18T02:29:57+08:00 exmaple.com charon 15894 - [meta sequenceId=\"31\"] x", r);
  EXPECT_EQ(Format(r.timestamp), "2024-02-17 19:29:57.000000000");
  // Summer: UTC+2.
  parser.Parse("<30>1 2022-09-06T18:37:34+02:00 opnsense filterlog 1 - - x", r);
  // The sender's offset equals that of Paris in September, so the digits stay the same.
  EXPECT_EQ(Format(r.timestamp), "2022-09-06 18:37:34.000000000");
  parser.Parse("<30>1 2022-12-26T12:55:26-07:00 h a 1 - - x", r);
  // 12:55:26-07:00 is 19:55:26 UTC, and winter time adds one hour.
  EXPECT_EQ(Format(r.timestamp), "2022-12-26 20:55:26.000000000");
  // BSD stamps are the sender's local time, taken as ours.
  parser.Parse("Feb 22 20:23:03 pfSense charon[32532]: x", r);
  // No year in the stamp: 22 February 2026 is already past in July 2026, so that year is kept.
  EXPECT_EQ(Format(r.timestamp), "2026-02-22 20:23:03.000000000");
}

// One parser, many lines: the year of each stamp without one is decided for
// its own time of day and the now of its line, whatever the lines before it.
TEST(SyslogParserYear, EachLineIsDecidedForItsTimeOfDayAndNow) {
  ScopedTimeZone tz("UTC0");
  LocalClock clock;
  SyslogParser parser(clock);
  // The order matters. 19 December comes up again and again with its year switching between 2026
  // and 2025, which a year remembered per date would get wrong. Exactly 24 hours ahead still
  // counts as this year, one second more does not. With now two seconds later, the same 12:00:01
  // is 23:59:59 ahead and moves back to 2026. From January 2027, 29 February skips 2027, 2026 and
  // 2025, which have no such day.
  const struct {
    int64_t now;
    const char* line;
    const char* stamp;
  } lines[] = {
      {UtcSeconds(2026, 12, 18, 12, 0, 0), "Dec 19 11:00:00 h p: m", "2026-12-19 11:00:00.000000000"},
      {UtcSeconds(2026, 12, 18, 12, 0, 0), "Dec 19 12:00:01 h p: m", "2025-12-19 12:00:01.000000000"},
      {UtcSeconds(2026, 12, 18, 12, 0, 0), "Dec 19 12:00:00 h p: m", "2026-12-19 12:00:00.000000000"},
      {UtcSeconds(2026, 12, 18, 12, 0, 0), "Dec 20 00:00:00 h p: m", "2025-12-20 00:00:00.000000000"},
      {UtcSeconds(2026, 12, 18, 12, 0, 0), "Dec 19 11:59:59 h p: m", "2026-12-19 11:59:59.000000000"},
      {UtcSeconds(2026, 12, 18, 12, 0, 2), "Dec 19 12:00:01 h p: m", "2026-12-19 12:00:01.000000000"},
      {UtcSeconds(2027, 1, 1, 0, 0, 0), "Dec 19 12:00:01 h p: m", "2026-12-19 12:00:01.000000000"},
      {UtcSeconds(2027, 1, 1, 0, 0, 0), "Feb 29 10:00:00 h p: m", "2024-02-29 10:00:00.000000000"},
  };
  for (const auto& l : lines) {
    // The parser was built before this, so it has to read the clock at each Parse and not keep the
    // now it started with.
    clock.SetNow(l.now);
    SyslogRecord r;
    parser.Parse(l.line, r);
    EXPECT_EQ(Format(r.timestamp), l.stamp) << l.line;
  }
}

TEST(SyslogParserLongLine, OneMebibyteMessageIsKeptWhole) {
  ScopedTimeZone tz("UTC0");
  LocalClock clock;
  SyslogParser parser(clock);
  // The three dashes are the process id, the message id and the structured data. The text ends
  // with the space after them, so its size is the offset at which the message starts.
  std::string line = "<13>1 2003-10-11T22:14:15Z host app - - - ";
  const size_t header = line.size();
  line.append(1u << 20, 'x');
  SyslogRecord r;
  parser.Parse(line, r);
  EXPECT_EQ(r.format, SyslogFormat::Rfc5424);
  EXPECT_EQ(r.message.size(), 1u << 20);
  // Compares addresses, not text: the message must point into the line itself, without a copy. A
  // record is thus valid only as long as its line is alive and unchanged, which is why the line is
  // complete before Parse.
  EXPECT_EQ(r.message.data(), line.data() + header);
}

// The length counts the bytes of structured data at the start of the text, and 0 means malformed,
// which is unambiguous as the shortest valid form, "-", has 1. A dash must be followed by a space
// or the end. In the case of 21, the first element takes 12 bytes with its escaped backslash and
// quote, and the second 9, its quoted ] not closing it. The broken ones have an open quote, an
// unquoted value, no id, an = in the id, or no closing bracket.
TEST(StructuredData, LengthOfWellFormedAndBrokenElements) {
  const struct {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"- msg", 1},
      {"-", 1},
      {"-x", 0},
      {"[a]", 3},
      {"[a b=\"\"] m", 8},
      {R"([a b="\\\""][c d="]"] m)", 21},
      {"[a b=\"unterminated]", 0},
      {"[a b=c]", 0},
      {"[]", 0},
      {"[a=b]", 0},
      {"[a b=\"1\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StructuredDataLength(c.text), c.length) << c.text;
}

}  // namespace
}  // namespace lp::host
