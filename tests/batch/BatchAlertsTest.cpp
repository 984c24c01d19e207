// The alert string through the exports, read as XML: grouped by computer in
// the order the computers were first seen, and collected once.
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "batch/BatchTestSupport.h"

namespace lp::fakes {
namespace {

TEST_F(BatchTest, AlertStringGroupsByComputerAndIsCollectedOnce) {
  RuleSpec rule = Rule(u"R", u"");
  rule.actions.emailAlert = true;
  rule.actions.emailUsers = u"ops";
  rule.actions.networkAlert = true;
  world.computers[u"first"].rules = {rule};
  world.computers[u"second"].rules = {rule};
  const int32_t id = Create(1, u"syslog");
  core->FeedAlertsTemplates(id, true, u"%SOURCE_COMPUTER% alert", u"%MESSAGE%", u"sms",
                            u"net %MESSAGE%");

  FakeRowset rowset(SyslogColumns());
  AddSyslogRow(rowset, u"second", u"s1");
  AddSyslogRow(rowset, u"first", u"f1");
  AddSyslogRow(rowset, u"second", u"s2");
  core->ProcessEvents(id, &rowset);

  const std::u16string alerts = core->GetAlerterString(id);
  pugi::xml_document doc;
  const std::string xml = "<all>" + Utf8(alerts) + "</all>";
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  std::vector<std::string> seen;
  for (pugi::xml_node alert : doc.child("all").children("alert")) {
    seen.push_back(std::string(alert.attribute("type").value()) + ":" +
                   alert.child("body").text().get());
  }
  // "second" was seen first, so its evaluator and its alerts come first.
  EXPECT_EQ(seen, (std::vector<std::string>{"email:s1", "network:net s1", "email:s2",
                                            "network:net s2", "email:f1", "network:net f1"}));
  EXPECT_STREQ(doc.child("all").child("alert").child_value("message_subject"), "second alert");
  EXPECT_EQ(std::u16string(core->GetAlerterString(id)), u"");

  // Both queries share one result buffer.
  ILogicProcessor* processor = core->GetLogicProcessor(id);
  const char16_t* text = processor->GetAlerterString();
  const char16_t* name = processor->GetComputerNameAt(1);
  EXPECT_EQ(text, name);
  EXPECT_EQ(std::u16string(name), u"first");
}

}  // namespace
}  // namespace lp::fakes
