// Reading the engine's alerts (XML, the mark, the row each came from),
// writing them back, MIME, and the digest text.
#include <gtest/gtest.h>

#include "alerts/AlertXml.h"
#include "delivery/Alert.h"
#include "delivery/Mime.h"
#include "delivery/Payloads.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::host::delivery {
namespace {

using lp::text::ToUtf16;
using lp::text::ToUtf8;

// One alert element as the engine writes it, through the engine's own escaping.
std::string EngineElement(const std::string& type, const std::string& subject, bool html, const std::string& body,
                          const std::string& users, const std::string& groups) {
  std::u16string xml = u"<alert type=\"" + ToUtf16(type) + u"\">";
  // Only email carries a subject and the HTML flag. For other types both arguments are dropped, so
  // a case that compares them must pass an empty subject and false.
  if (type == "email") {
    xml += u"<message_subject><![CDATA[";
    // A "]]>" inside the text would end the CDATA section early, so it cannot be copied in as it
    // is.
    lp::AppendCdataContent(xml, ToUtf16(subject));
    xml += u"]]></message_subject><send_html_email>";
    xml += html ? u"true" : u"false";
    xml += u"</send_html_email>";
  }
  xml += u"<body><![CDATA[";
  lp::AppendCdataContent(xml, ToUtf16(body));
  xml += u"]]></body><users>";
  // The names are escaped text rather than CDATA, so "R&D" relies on its ampersand being escaped.
  lp::AppendEscapedText(xml, ToUtf16(users));
  xml += u"</users><groups>";
  lp::AppendEscapedText(xml, ToUtf16(groups));
  xml += u"</groups></alert>";
  return ToUtf8(xml);
}

TEST(AlertXmlTest, ReadsEveryTextBackAndWritesTheEnginesForm) {
  struct Case {
    const char* type;
    const char* subject;
    bool html;
    const char* body;
    const char* users;
    const char* groups;
  };
  // Between them the cases hold "]]>" in subject and body, markup characters in names, carriage
  // returns that an XML parser would normally turn into line feeds, an empty body and text outside
  // ASCII.
  const Case cases[] = {
      {"email", "[LogicProcessor] ssh on db01", false, "line 1\nline 2", "alice", "security"},
      {"email", "ends ]]> here", true, "<p>a ]]> b</p> ]]]]> twice", "alice;bob", "R&D;<ops>"},
      {"sms", "", false, "carriage\r\nreturns\r", "", "on-call"},
      {"network", "", false, "", "bob", ""},
      {"email", "Ölverlust ✓", false, "café ☕ \xF0\x9F\x93\x9F", "", "a>b"},
  };
  std::string xml;
  // The elements follow one another with no root element around them, which is the form ReadAlerts
  // takes.
  for (const Case& c : cases) xml += EngineElement(c.type, c.subject, c.html, c.body, c.users, c.groups);
  // Without a rowset there are no rows to match, so only what the XML itself says is read.
  const std::vector<Alert> alerts = ReadAlerts(xml, nullptr);
  ASSERT_EQ(alerts.size(), std::size(cases));
  for (size_t i = 0; i < alerts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alerts[i].type, cases[i].type);
    EXPECT_EQ(alerts[i].subject, cases[i].subject);
    EXPECT_EQ(alerts[i].html, cases[i].html);
    EXPECT_EQ(alerts[i].body, cases[i].body);
    EXPECT_EQ(alerts[i].users, SplitNames(cases[i].users));
    EXPECT_EQ(alerts[i].groups, SplitNames(cases[i].groups));
  }
  // Writing must give back the same bytes, not merely equivalent XML.
  EXPECT_EQ(WriteAlertXml(alerts), xml);
  // An element left open, or one that is not an alert, throws instead of giving a shorter list.
  EXPECT_THROW(ReadAlerts("<alert type=\"email\"><body>", nullptr), std::runtime_error);
  EXPECT_THROW(ReadAlerts("<other/>", nullptr), std::runtime_error);
}

// The engine's own layout is read without a document; any other form of
// the same alerts (as an XML writer may give it) reads to the same values.
TEST(AlertXmlTest, OtherFormsOfTheSameAlertsReadTheSame) {
  const std::string engine = EngineElement("email", "s ]]> t", true, "a\rb & c", "alice;;bob", "R&D") +
                             EngineElement("sms", "", false, "", "", "on-call");
  // The first form uses entities, empty-element tags and a line break between the alerts. The
  // second uses single quotes, another order of children, CDATA split into pieces and numeric
  // references. Both write the carriage return as a reference, since a raw one would be normalised
  // to a line feed.
  const std::string others[] = {
      "<alert type=\"email\"><message_subject>s ]]&gt; t</message_subject><send_html_email>true</send_html_email>"
      "<body>a&#13;b &amp; c</body><users>alice;;bob</users><groups>R&amp;D</groups></alert>\n"
      "<alert type=\"sms\"><body/><users/><groups>on-call</groups></alert>",
      "<alert type='email'><send_html_email>true</send_html_email><message_subject><![CDATA[s ]]]]><![CDATA[> t]]>"
      "</message_subject><body><![CDATA[a]]>&#13;<![CDATA[b & c]]></body><users>alice;bob</users>"
      "<groups>R&#38;D</groups></alert><alert type=\"sms\"><users></users><groups>on-call</groups></alert>",
  };
  const std::vector<Alert> expected = ReadAlerts(engine, nullptr);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].subject, "s ]]> t");
  EXPECT_EQ(expected[0].body, "a\rb & c");
  // The empty name in "alice;;bob" is dropped, so the second form with a single semicolon reads
  // the same.
  EXPECT_EQ(expected[0].users, (std::vector<std::string>{"alice", "bob"}));
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    const std::vector<Alert> alerts = ReadAlerts(other, nullptr);
    ASSERT_EQ(alerts.size(), expected.size());
    // Written back, each form ends up in the one engine layout, so equal strings mean equal type,
    // subject, flag, body and names.
    EXPECT_EQ(WriteAlertXml(alerts), WriteAlertXml(expected));
    for (size_t i = 0; i < alerts.size(); ++i) {
      // A copy, so that its time can be set to the expected one before the JSON is compared.
      Alert a = alerts[i];
      a.time = expected[i].time;  // read at another moment
      EXPECT_EQ(AlertToJson(a), AlertToJson(expected[i]));
    }
  }
}

// Sets up the two sides that ReadAlerts has to join: Marked adds a row to the rowset, and Fired
// builds an alert whose mark names a rule and a computer. An alert can find its row only if both
// were given the same pair.
class AlertRowTest : public ::testing::Test {
 protected:
  AlertRowTest() : rowset(lp::rowset::SyslogColumns()) {}

  // A row a rule matched: its marks as the engine writes them.
  void Marked(const std::string& rule, const std::string& computer, const std::string& id, const std::string& message,
              bool discarded, int fired) {
    lp::rowset::Row& row = rowset.AddRow();
    // 1 is the value of the rows that alerts are matched to below; rows with 0 or 2 are passed
    // over.
    row.SetInteger(rowset.GetColumnIndex(u"FIRED"), fired);
    row.SetText(rowset.GetColumnIndex(u"VOQ_ID"), ToUtf16(id));
    row.SetText(rowset.GetColumnIndex(u"RULE_NAME"), ToUtf16(rule));
    row.SetText(rowset.GetColumnIndex(u"SOURCE_COMPUTER"), ToUtf16(computer));
    row.SetText(rowset.GetColumnIndex(u"MESSAGE"), ToUtf16(message));
    row.SetInteger(rowset.GetColumnIndex(u"PC_ALERT_LEVEL"), 4);
    // The row just added is the last one, so its index is the count less one.
    if (discarded) rowset.DiscardRow(rowset.GetRowCount() - 1);
  }

  // An alert whose body starts with the mark, expanded.
  static std::string Fired(const std::string& type, const std::string& rule, const std::string& computer,
                           const std::string& body) {
    // The mark is rule, level and computer, each ended by a tab, and then a line feed: "[lp disk",
    // "4" and "db01" come before the body "body 1". The level agrees with the one Marked puts in
    // the row.
    return EngineElement(type, "s", false, "[lp " + rule + "\t4\t" + computer + "\t\n" + body, "alice", "");
  }

  lp::rowset::Rowset rowset;
};

TEST_F(AlertRowTest, EachAlertGetsTheRowThatFiredIt) {
  Marked("disk", "db01", "A1", "first", false, 1);
  Marked("ssh", "db01", "B1", "held back, archived", false, 0);  // a threshold rule counting
  Marked("ssh", "db01", "B2", "fired", false, 1);
  Marked("ssh", "db01", "B3", "suppressed", false, 2);
  Marked("disk", "db01", "A2", "second", false, 1);
  Marked("quiet", "web01", "C1", "x", true, 0);  // a threshold rule that archives nothing
  Marked("quiet", "web01", "C2", "y", true, 1);
  Marked("lost", "web01", "D1", "z", false, 1);  // two alerts for one firing: not told which
  // The two disk firings have two emails and two sms, so the first of each type belongs to A1 and
  // the second to A2. The rule "lost" has two emails for a single firing, so neither can be given
  // a row.
  const std::string xml = Fired("email", "disk", "db01", "body 1") + Fired("sms", "disk", "db01", "sms 1") +
                          Fired("email", "ssh", "db01", "body ssh") + Fired("email", "disk", "db01", "body 2") +
                          Fired("sms", "disk", "db01", "sms 2") + Fired("email", "quiet", "web01", "q") +
                          Fired("email", "lost", "web01", "l1") + Fired("email", "lost", "web01", "l2");
  const std::vector<Alert> alerts = ReadAlerts(xml, &rowset);
  ASSERT_EQ(alerts.size(), 8u);
  // C2 shows that a discarded row can still be the one that fired; the two empty ids are the
  // alerts of "lost".
  const char* const ids[] = {"A1", "A1", "B2", "A2", "A2", "C2", "", ""};
  for (size_t i = 0; i < alerts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alerts[i].eventId, ids[i]);
    // Holds for the alerts without a row too, because the mark itself carries the level.
    EXPECT_EQ(alerts[i].level, 4);
    EXPECT_EQ(alerts[i].body.find("[lp "), std::string::npos) << "the mark is taken out";
  }
  EXPECT_EQ(alerts[0].body, "body 1");
  EXPECT_EQ(alerts[2].fields["MESSAGE"], "fired");
  // The second disk email takes the second firing's row, although rows of another rule lie between
  // the two.
  EXPECT_EQ(alerts[3].fields["MESSAGE"], "second");
  EXPECT_EQ(alerts[5].fields["MESSAGE"], "y");
  EXPECT_EQ(alerts[7].rule, "lost");
  EXPECT_EQ(alerts[7].computer, "web01");
  // With no row the fields stay empty, while rule and computer are still known from the mark.
  EXPECT_TRUE(alerts[7].fields.empty());
  // The XML written back carries no mark.
  EXPECT_EQ(WriteAlertXml({alerts[0]}), EngineElement("email", "s", false, "body 1", "alice", ""));
}

// A mark counts only at the very start of the body, so similar text further on is ordinary content
// and stays.
TEST_F(AlertRowTest, AComputerNameCannotForgeTheRestOfTheBody) {
  // A mark the engine could not expand is taken out and tells nothing.
  std::vector<Alert> alerts =
      ReadAlerts(EngineElement("sms", "", false, "[lp %RULE_NAME%\t%PC_ALERT_LEVEL%\t%SOURCE_COMPUTER%\t\nrest", "a", ""),
                 &rowset);
  ASSERT_EQ(alerts.size(), 1u);
  // The placeholders are not taken as a rule name: the rule stays empty, and only the text after
  // the mark's line is left as the body.
  EXPECT_EQ(alerts[0].rule, "");
  EXPECT_EQ(alerts[0].body, "rest");
  // A body that does not start with a mark is left whole.
  alerts = ReadAlerts(EngineElement("sms", "", false, "no [lp mark\t4\tx\t\n", "a", ""), &rowset);
  EXPECT_EQ(alerts[0].body, "no [lp mark\t4\tx\t\n");
}

TEST(MimeTest, EncodingsAndHeaders) {
  // One byte over a group of three pads with "==", two with "=". The last case has bytes above
  // 0x7F, which would give wrong digits if they were sign-extended.
  const std::pair<const char*, const char*> base64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64(in), out) << in;

  EXPECT_EQ(EncodeHeader("plain subject"), "plain subject");
  // A line break from an event never starts a header of its own.
  const std::string injected = EncodeHeader("x\r\nBcc: victim@example.com");
  // CR and LF each become a space, hence the two spaces, and the text stays in one header line.
  EXPECT_EQ(injected, "x  Bcc: victim@example.com");
  // 104 bytes of UTF-8 are too many for one encoded word, so the header has to be folded.
  const std::string utf8 = EncodeHeader(std::string(100, 'a') + " ✓");
  // Words are parted by CRLF and a space, three characters, so the next one starts at end + 3.
  // After the last word that lies past the end and stops the loop.
  for (size_t start = 0, end; start < utf8.size(); start = end + 3) {
    end = utf8.find("\r\n ", start);
    if (end == std::string::npos) end = utf8.size();
    const std::string word = utf8.substr(start, end - start);
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    // An encoded word may be at most 75 characters long. The markers take 12 of them, which leaves
    // room for 60 Base64 digits, or 45 bytes.
    EXPECT_LE(word.size(), 75u) << word;
  }

  // The 200 letters force soft line breaks; the other parts are a blank before a line end, a line
  // starting with a dot, a non-ASCII letter and the escape character itself.
  const std::string qp = QuotedPrintable(std::string(200, 'z') + " trailing \n.dot\nÖ=");
  size_t lineStart = 0;
  for (size_t end; (end = qp.find("\r\n", lineStart)) != std::string::npos; lineStart = end + 2) {
    // The limit of 76 leaves out the CRLF. Text after the last CRLF is not measured by this loop.
    EXPECT_LE(end - lineStart, 76u);
  }
  // A blank at the end of a line may be stripped on the way, so it is encoded.
  EXPECT_NE(qp.find("trailing=20\r\n"), std::string::npos) << qp;
  // SMTP gives a dot at the start of a line a meaning of its own, so it is encoded as well.
  EXPECT_NE(qp.find("\r\n=2Edot\r\n"), std::string::npos) << qp;
  EXPECT_NE(qp.find("=C3=96=3D"), std::string::npos) << qp;
}

TEST(DigestTest, SaysHowManyOfWhichRuleOnWhichComputer) {
  Alert first;
  first.type = "email";
  first.subject = "[LogicProcessor] ssh-brute-force on db01";
  first.body = "Rule ssh-brute-force matched\nmore";
  first.users = {"alice"};
  first.time = "2026-12-18T20:00:00Z";
  first.level = 4;
  // One group of 23 alerts, the one alert already seen, and a window of 300 seconds, which the
  // text gives as 5 minutes.
  Alert one = MakeDigest({{"ssh-brute-force", "db01", 23}}, {first}, 300);
  EXPECT_EQ(one.subject, "[LogicProcessor] 23 more alerts of rule ssh-brute-force on db01 in the last 5 minutes");
  // The list quotes the first line of each body only, so "more" does not follow.
  EXPECT_NE(one.body.find("The first 1:\n- 2026-12-18T20:00:00Z [LogicProcessor] ssh-brute-force on db01\n"
                          "  Rule ssh-brute-force matched\n"),
            std::string::npos)
      << one.body;
  // With a single group the digest takes over its rule; the recipient comes from the first alert.
  EXPECT_EQ(one.rule, "ssh-brute-force");
  EXPECT_EQ(one.users, std::vector<std::string>{"alice"});
  EXPECT_EQ(one.level, 4);
  // With two groups the subject gives only the sum, 2 + 1 = 3, and each group gets its own line in
  // the body. Without first alerts the list is left out, 45 seconds stay seconds, and a count of
  // one is written in the singular.
  Alert two = MakeDigest({{"a", "db01", 2}, {"b", "web01", 1}}, {}, 45);
  EXPECT_EQ(two.subject, "[LogicProcessor] 3 more alerts in the last 45 seconds");
  EXPECT_EQ(two.body, "2 more alerts of rule a on db01 in the last 45 seconds\n"
                      "1 more alert of rule b on web01 in the last 45 seconds\n");
}

}  // namespace
}  // namespace lp::host::delivery
