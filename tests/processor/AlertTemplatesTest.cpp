// Alert templates and display values as the host pushes them into a processor.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"
#include "logicprocessor/LogicProcessor.h"
#include "alerts/TemplateExpansion.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

using fakes::TheWorld;

// Drives a processor through the host's own calls, then reads its alertTemplates directly to see
// what was stored. Each test starts from a reset fake world and one new processor; no test
// releases it, so the shutdown in TearDown ends it.
class AlertTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheWorld().Reset();
    InitLogicProcessor();
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to use a
    // null processor; TearDown still runs.
    ASSERT_EQ(CreateLogicProcessor(1, &id, u"syslog"), 0);
    processor = static_cast<LogicProcessorInst*>(GetLogicProcessor(id));
    ASSERT_NE(processor, nullptr);
  }
  void TearDown() override { ShutDownLogicProcessor(); }
  int32_t id = 0;
  LogicProcessorInst* processor = nullptr;
};

TEST_F(AlertTemplatesTest, EachFeedReplacesAllFiveFields) {
  FeedAlertsTemplates(id, true, u"Subject %s", u"Body", nullptr, u"Net");
  // A reference, so the checks after the second feed read the new state through it.
  const AlertTemplates& t = processor->alertTemplates;
  EXPECT_TRUE(t.sendHtmlEmail);
  EXPECT_EQ(t.emailSubject, u"Subject %s");
  EXPECT_EQ(t.emailMessage, u"Body");
  EXPECT_EQ(t.smsMessage, u"");
  EXPECT_EQ(t.networkMessage, u"Net");
  // The percent sign of the subject comes out doubled in the log line.
  EXPECT_TRUE(TheWorld().Logged(
      u"Seting alerts settings: email subj - Subject %%s, email message - Body", 2));

  // Set between the two feeds to show that a feed leaves the display values alone.
  processor->SetDisplayValue(u"SEVERITY", 0, u"Emergency");
  // Null clears a field: "Subject %s" and "Net" from the first feed must not survive.
  FeedAlertsTemplates(id, false, nullptr, u"Body 2", u"Sms", nullptr);
  EXPECT_FALSE(t.sendHtmlEmail);
  EXPECT_EQ(t.emailSubject, u"");
  EXPECT_EQ(t.emailMessage, u"Body 2");
  EXPECT_EQ(t.smsMessage, u"Sms");
  EXPECT_EQ(t.networkMessage, u"");
  EXPECT_EQ(t.displayValues.at(u"SEVERITY"), std::vector<std::u16string>{u"Emergency"});
  EXPECT_TRUE(TheWorld().Logged(u"Seting alerts settings: email subj - , email message - Body 2"));
}

TEST_F(AlertTemplatesTest, DisplayValuesGrowToTheIndexAndRefuseIndexesOutOfRange) {
  using Values = std::vector<std::u16string>;
  // The steps share one processor and build on each other, so their order matters: index 5 makes
  // six entries, and index 2 then leaves the size at 6. 65535 is the highest index accepted. A
  // null name is stored under the empty key, a null text as an empty string.
  const struct {
    const char16_t* name;
    int32_t index;
    const char16_t* text;
    std::u16string key;
    size_t size;     // of the key's array afterwards
    bool refused;    // logged at level 1, nothing stored
  } steps[] = {
      {u"FACILITY", 5, u"local0", u"FACILITY", 6, false},
      {u"FACILITY", 2, u"mail", u"FACILITY", 6, false},
      {u"FACILITY", 5, u"replaced", u"FACILITY", 6, false},
      {u"facility", 0, u"other case", u"FACILITY", 6, false},  // stored under the upper-cased name
      {u"NEW", -1, u"x", u"NEW", 0, true},        // the new array stays, empty
      {u"NEW", INT32_MAX, u"x", u"NEW", 0, true},  // would take gigabytes
      {u"NEW", 65536, u"x", u"NEW", 0, true},
      {u"BIG", 65535, u"last", u"BIG", 65536, false},
      {nullptr, 1, nullptr, u"", 2, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.index);
    const size_t mark = fakes::LogMark();
    processor->SetDisplayValue(s.name, s.index, s.text);
    // Throws if the key is missing, so a refused step must still have created its array.
    const auto& values = processor->alertTemplates.displayValues.at(s.key);
    EXPECT_EQ(values.size(), s.size);
    const fakes::LogLines lines = fakes::LogLinesSince(mark);
    if (s.refused) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].second, 1);
      EXPECT_NE(lines[0].first.find("out of range"), std::string::npos) << lines[0].first;
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(values.at(static_cast<size_t>(s.index)), s.text == nullptr ? u"" : s.text);
    }
  }
  // Slots never set, here 1, 3 and 4, hold empty strings.
  EXPECT_EQ(processor->alertTemplates.displayValues.at(u"FACILITY"),
            (Values{u"other case", u"", u"mail", u"", u"", u"replaced"}));
  EXPECT_EQ(processor->alertTemplates.displayValues.count(u"facility"), 0u);
  // And a template finds what was fed in lower case.
  EXPECT_EQ(GetFieldDisplayValue(&processor->alertTemplates, u"Facility", 0), u"other case");
}

}  // namespace
}  // namespace lp
