// Alerts queued by a firing and the alert string the host collects, read
// back with an XML parser.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "alerts/AlertXml.h"
#include "alerts/AlertQueue.h"
#include "evaluators/RuleEvaluator.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "log/Log.h"
#include "logicprocessor/common/Utf.h"

namespace lp {
namespace {

using fakes::FakeRowset;
using fakes::MakeTimestamp;
using fakes::TheWorld;
using fakes::Utf8;

// One alert element as read back. `elements` and `texts` run in parallel: the index of a child's
// name is also the index of its text.
struct ParsedAlert {
  std::string type;
  std::vector<std::string> elements;  // child element names, in order
  std::vector<std::string> texts;     // their character data (all sections joined)
  // The text of the first child of that name. A missing child gives a marker instead of an empty
  // string, so it cannot pass for an element that is present but empty.
  std::string Text(const std::string& element) const {
    for (size_t i = 0; i < elements.size(); ++i) {
      if (elements[i] == element) return texts[i];
    }
    return "<missing " + element + ">";
  }
};

// Parses an alert string (a sequence of alert elements) and fails the test
// when it is not well-formed or holds anything else.
std::vector<ParsedAlert> ParseAlerts(std::u16string_view xml) {
  std::vector<ParsedAlert> alerts;
  const std::string utf8 = text::ToUtf8(xml);
  pugi::xml_document doc;
  // The alert string has no single root, so parse_fragment is needed to accept several elements at
  // the top level. parse_ws_pcdata keeps text that is only white space, so a stray blank between
  // two elements becomes a node, which the type checks below reject.
  const pugi::xml_parse_result result =
      doc.load_buffer(utf8.data(), utf8.size(),
                      pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata,
                      pugi::encoding_utf8);
  // A fatal gtest assertion needs a function returning void, so this only records the failure. The
  // result may then be short, and callers assert the number of alerts before they index it.
  EXPECT_TRUE(result) << result.description() << " at " << result.offset << " in " << utf8;
  for (pugi::xml_node node : doc.children()) {
    EXPECT_EQ(node.type(), pugi::node_element);
    EXPECT_STREQ(node.name(), "alert");
    ParsedAlert alert;
    alert.type = node.attribute("type").value();
    for (pugi::xml_node child : node.children()) {
      EXPECT_EQ(child.type(), pugi::node_element) << "between the pieces of an alert";
      alert.elements.push_back(child.name());
      std::string text;
      for (pugi::xml_node part : child.children()) {
        // One text may come as several nodes: a CDATA end inside it splits the section, and a
        // carriage return can only survive as a character reference, which has to stand outside
        // CDATA.
        EXPECT_TRUE(part.type() == pugi::node_cdata || part.type() == pugi::node_pcdata);
        text += part.value();
      }
      alert.texts.push_back(text);
    }
    alerts.push_back(alert);
  }
  return alerts;
}

// Whether every character of `xml` is one that XML 1.0 can carry.
bool IsXml10Text(std::u16string_view xml) {
  for (size_t i = 0; i < xml.size(); ++i) {
    const char16_t c = xml[i];
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return false;
    // A low surrogate seen here has no high one before it, because whole pairs are stepped over
    // below.
    if (c == 0xFFFE || c == 0xFFFF || (c >= 0xDC00 && c <= 0xDFFF)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end of the text is tested first, so a high surrogate in last place counts as unpaired
      // and nothing past the end is read.
      if (i + 1 == xml.size() || xml[i + 1] < 0xDC00 || xml[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

class AlertXmlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nine hours east of UTC: a date or time read as UTC would show.
    setenv("TZ", "JST-9", 1);
    // POSIX zone strings count hours west of UTC as positive, so -9 lies east. tzset makes the C
    // library take up the changed variable.
    tzset();
    std::setlocale(LC_ALL, "C");
  }
  void SetUp() override {
    TheWorld().Reset();
    detail::ResetLogForTests();
    templates.sendHtmlEmail = true;
    templates.emailSubject = u"Alert on %HOST%";
    templates.emailMessage = u"%HOST% says %MESSAGE%";
    templates.smsMessage = u"SMS %HOST% %SEVERITY%";
    templates.networkMessage = u"NET %MESSAGE% at %TIME%";
    rule.shared = std::make_shared<SharedRule>();
    // Email gets both kinds of recipients, network only users and sms only groups, so the empty
    // elements are covered too.
    rule.shared->emailUsers = u"alice";
    rule.shared->emailGroups = u"ops";
    rule.shared->networkUsers = u"bob";
    rule.shared->networkGroups = u"";
    rule.shared->smsUsers = u"";
    rule.shared->smsGroups = u"oncall";
  }

  // No rule is evaluated here: what gets queued follows from the alert flags a test has set on
  // `rule` before the call.
  void Fire() { SendAlerts(&rowset, rule, queue, rowset.GetRow(0)); }
  // The alert string of what is queued; the queue is emptied.
  std::u16string Collect() {
    std::u16string text;
    AlertQueue* queues[] = {&queue};
    CollectAlerts(queues, text);
    return text;
  }

  AlertTemplates templates;
  // Holds a pointer to `templates`, which must therefore be declared before it. What a test
  // changes in the templates is seen by the next firing without feeding them again.
  AlertQueue queue{&templates};
  RuleEvaluator rule;
  FakeRowset rowset{{{u"VOQ_ID", FieldTypeText},
                     {u"DATE", FieldTypeDateTime},
                     {u"TIME", FieldTypeDateTime},
                     {u"HOST", FieldTypeText},
                     {u"SEVERITY", FieldTypeInteger},
                     {u"MESSAGE", FieldTypeText}}};
  // Refers to a row of `rowset` and is initialised from it, so it has to stay declared after it.
  // DATE and VOQ_ID get no value.
  fakes::FakeRow& row = rowset.AddRow({{u"TIME", MakeTimestamp(2024, 3, 5, 8, 9, 10)},
                                       {u"HOST", std::u16string(u"web01")},
                                       {u"SEVERITY", int32_t{2}},
                                       {u"MESSAGE", std::u16string(u"disk full")}});
};

TEST_F(AlertXmlTest, AFiringWithEveryFlagQueuesEmailNetworkAndSmsWithEveryPieceInOrder) {
  rule.emailAlert = rule.networkAlert = rule.smsAlert = true;
  Fire();
  ASSERT_EQ(queue.Size(), 3u);
  const std::u16string xml = Collect();
  // The time appears as the row holds it, 08:09:10. Taken as UTC and moved to the zone of the
  // suite it would read 17:09:10.
  EXPECT_EQ(Utf8(xml),
            "<alert type=\"email\"><message_subject><![CDATA[Alert on web01]]></message_subject>"
            "<send_html_email>true</send_html_email><body><![CDATA[web01 says disk full]]></body>"
            "<users>alice</users><groups>ops</groups></alert>"
            "<alert type=\"network\"><body><![CDATA[NET disk full at 08:09:10]]></body>"
            "<users>bob</users><groups></groups></alert>"
            "<alert type=\"sms\"><body><![CDATA[SMS web01 2]]></body>"
            "<users></users><groups>oncall</groups></alert>");

  const std::vector<ParsedAlert> alerts = ParseAlerts(xml);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].type, "email");
  EXPECT_EQ(alerts[0].elements,
            (std::vector<std::string>{"message_subject", "send_html_email", "body", "users", "groups"}));
  EXPECT_EQ(alerts[0].Text("message_subject"), "Alert on web01");
  EXPECT_EQ(alerts[0].Text("send_html_email"), "true");
  EXPECT_EQ(alerts[1].type, "network");
  EXPECT_EQ(alerts[1].elements, (std::vector<std::string>{"body", "users", "groups"}));
  EXPECT_EQ(alerts[2].type, "sms");
  EXPECT_EQ(alerts[2].elements, (std::vector<std::string>{"body", "users", "groups"}));
  EXPECT_EQ(alerts[2].Text("groups"), "oncall");

  EXPECT_TRUE(TheWorld().Logged(u"Sending email alerts to: users - alice, groups - ops .", 2));
  EXPECT_TRUE(TheWorld().Logged(u"Init alert info: users - alice, groups - ops", 2));
  // An empty list keeps its place in the message, which leaves the blank before the comma.
  EXPECT_TRUE(TheWorld().Logged(u"Init alert info: users - , groups - oncall", 2));
}

TEST_F(AlertXmlTest, ARuleWithoutAlertFlagsQueuesAndLogsNothing) {
  // The flags are left as a new RuleEvaluator has them, which this test expects to be off.
  Fire();
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(TheWorld().logEntries.empty());
  EXPECT_EQ(Collect(), u"");
}

TEST_F(AlertXmlTest, EachAlertIsCollectedOnceAndLeavesTheQueue) {
  rule.smsAlert = true;
  templates.sendHtmlEmail = false;
  Fire();
  // The same row fires twice, so two equal alerts are queued; neither may be dropped as a
  // duplicate.
  Fire();
  const std::vector<ParsedAlert> first = ParseAlerts(Collect());
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(queue.Empty());  // not kept as emptied records
  EXPECT_EQ(Collect(), u"");

  // Templates fed after a firing do not change what it queued.
  rule.smsAlert = false;
  rule.emailAlert = true;
  Fire();
  templates.emailSubject = u"changed";
  templates.emailMessage = u"changed";
  templates.sendHtmlEmail = true;
  const std::vector<ParsedAlert> second = ParseAlerts(Collect());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Text("message_subject"), "Alert on web01");
  EXPECT_EQ(second[0].Text("body"), "web01 says disk full");
  EXPECT_EQ(second[0].Text("send_html_email"), "false");
}

TEST_F(AlertXmlTest, AwkwardMessagesReadBackAsExpanded) {
  // CDATA ends, every control character (U+0000 too), '%', non-ASCII,
  // surrogates.
  std::u16string message = u"a]]>b ]]]]> [%] 100% tab\t lf\n cr\r crlf\r\n Grüße 東京 😀 ctl";
  // U+0000 to U+001F are appended one by one, because a zero inside the literal would end the
  // string there.
  for (char16_t c = 0; c < 0x20; ++c) message.push_back(c);
  message += u" lone:";
  // U+D800 is followed by x and U+DC00 is preceded by it, so neither half finds a partner.
  message.push_back(0xD800);
  message.push_back(u'x');
  message.push_back(0xDC00);
  message.push_back(0xFFFE);
  message.push_back(0xFFFF);
  message.push_back(0xD83D);  // high surrogate at the very end
  rowset.Set(0, u"MESSAGE", message);
  templates.networkMessage = u"%MESSAGE%";
  // The template has CDATA ends of its own around the value, so the splitting is checked for
  // template text as well, at the very start and end of a section.
  templates.emailSubject = u"]]>%MESSAGE%]]>";
  rule.networkAlert = rule.emailAlert = true;
  Fire();
  const std::u16string xml = Collect();
  EXPECT_TRUE(IsXml10Text(xml));
  // The section is closed after the two brackets and a new one opened before the angle bracket, so
  // no section holds the full end mark and a reader joins the pieces to a]]>b again.
  EXPECT_NE(xml.find(u"a]]]]><![CDATA[>b"), std::u16string::npos);

  // What a reader gets: the message, with U+FFFD for what XML cannot carry.
  std::u16string expected;
  for (size_t i = 0; i < message.size(); ++i) {
    const char16_t c = message[i];
    // Pairs are recognised first, since both halves also lie in the range 0xD800 to 0xDFFF that
    // the next branch replaces.
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < message.size() &&
                      message[i + 1] >= 0xDC00 && message[i + 1] <= 0xDFFF;
    if (pair) {
      // substr takes both units from the old index, and the increment steps over the low half.
      expected += message.substr(i++, 2);
    } else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0xD800 && c <= 0xDFFF) ||
               c >= 0xFFFE) {
      // One replacement per UTF-16 unit: of the 32 control characters appended above, 29 end up
      // here, all but tab, line feed and carriage return.
      expected.push_back(0xFFFD);
    } else {
      // This includes carriage returns. A parser turns a raw one into a line feed, so they compare
      // equal only if the writer made them character references.
      expected.push_back(c);
    }
  }
  const std::vector<ParsedAlert> alerts = ParseAlerts(xml);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Text("message_subject"), "]]>" + Utf8(expected) + "]]>");
  EXPECT_EQ(alerts[1].Text("body"), Utf8(expected));
}

TEST_F(AlertXmlTest, UsersAndGroupsAreEscapedOnlyWhereTheyMustBe) {
  struct Case {
    std::u16string users;
    std::u16string groups;
    const char* written;  // what stands between <users> and </groups>
    const char* usersRead;
    const char* groupsRead;
  };
  // Quotes and apostrophes stay as they are in element text. Text that already looks escaped has
  // its ampersand escaped once more, so it reads back as configured and not decoded. U+0007 cannot
  // be carried and is replaced, while the carriage return is kept as a reference.
  const Case cases[] = {
      {u"alice;bob", u"ops, \"night\" 'crew'", "alice;bob</users><groups>ops, \"night\" 'crew'",
       "alice;bob", "ops, \"night\" 'crew'"},
      {u"", u"", "</users><groups>", "", ""},
      {u"a<b>", u"R&D", "a&lt;b&gt;</users><groups>R&amp;D", "a<b>", "R&D"},
      {u"x]]>y", u"&amp;", "x]]&gt;y</users><groups>&amp;amp;", "x]]>y", "&amp;"},
      {u"bell\x07", u"cr\r", "bell\uFFFD</users><groups>cr&#13;", "bell\uFFFD", "cr\r"},
  };
  rule.emailAlert = true;
  for (const Case& c : cases) {
    rule.shared->emailUsers = c.users;
    rule.shared->emailGroups = c.groups;
    Fire();
    const std::u16string xml = Collect();
    // The searched text spans both elements with their tags, so an extra character anywhere
    // between them fails the test.
    EXPECT_NE(Utf8(xml).find(std::string("<users>") + c.written + "</groups>"), std::string::npos)
        << Utf8(xml);
    const std::vector<ParsedAlert> alerts = ParseAlerts(xml);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Text("users"), c.usersRead);
    EXPECT_EQ(alerts[0].Text("groups"), c.groupsRead);
  }
}

TEST_F(AlertXmlTest, RecordsAreBuiltAndTakenAsTold) {
  AlertRecord record;
  record.type = AlertTypeSms;
  record.users = u"u";
  // Stale text, which shows that building replaces the record's text and does not append to it.
  record.xmlText = u"old";
  BuildAlertXml(&rowset, nullptr, record, rowset.GetRow(0));  // no templates: empty texts
  const std::u16string built = record.xmlText;
  EXPECT_EQ(Utf8(built),
            "<alert type=\"sms\"><body><![CDATA[]]></body><users>u</users><groups></groups></alert>");
  // Taking empties the record, so the text to compare with was copied before.
  EXPECT_EQ(TakeXmlText(record), built);
  EXPECT_TRUE(record.xmlText.empty());

  // Neither 7 nor the 4 below is an alert type. Building and queueing both throw, and the refused
  // alert must not stay in the queue.
  record.type = 7;
  EXPECT_THROW(BuildAlertXml(&rowset, &templates, record, rowset.GetRow(0)), std::invalid_argument);
  EXPECT_THROW(queue.Add(static_cast<AlertType>(4), u"", u"", &rowset, rowset.GetRow(0)),
               std::invalid_argument);
  EXPECT_TRUE(queue.Empty());

  // A failed expansion gives its partial text (the placeholders before the
  // failing one replaced), and the alert is still queued.
  rowset.Set(0, u"TIME", MakeTimestamp(1899, 1, 1));
  queue.Add(AlertTypeNetwork, u"", u"", &rowset, rowset.GetRow(0));
  const std::vector<ParsedAlert> alerts = ParseAlerts(Collect());
  ASSERT_EQ(alerts.size(), 1u);
  // In the template %MESSAGE% stands before %TIME%: it is already replaced when the time fails,
  // and the rest stays as written.
  EXPECT_EQ(alerts[0].Text("body"), "NET disk full at %TIME%");
}

}  // namespace
}  // namespace lp
