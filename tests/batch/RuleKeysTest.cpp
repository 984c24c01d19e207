// Keyed thresholds with their bounded key tables, suppression of repeated
// firings and fields extracted before the rules, through the core's exports.
#include <algorithm>
#include <string>
#include <vector>

#include "BatchTestSupport.h"

namespace lp::fakes {

// Rows whose MESSAGE is their key (AddSyslogRowAt).
class RuleKeysTest : public BatchTest {
 protected:
  // Processes one row per (key, second) in a batch of its own; answers which
  // of them fired (an alert was queued for it).
  std::vector<bool> Run(int32_t id, const std::vector<std::pair<std::u16string, int>>& rows,
                        std::vector<bool>* kept = nullptr) {
    std::vector<bool> fired;
    for (const auto& [key, second] : rows) {
      FakeRowset rowset(SyslogColumns());
      AddSyslogRowAt(rowset, key, second);
      core->ProcessEvents(id, &rowset);
      fired.push_back(!std::u16string(core->GetAlerterString(id)).empty());
      if (kept != nullptr) kept->push_back(!rowset.IsRowDiscarded(0));
    }
    return fired;
  }

  RuleSpec KeyedRule(int32_t count, int32_t interval, int32_t maxKeys) {
    RuleSpec rule = Rule(u"Keyed", u"");
    rule.thresholdEnabled = true;
    rule.thresholdCount = count;
    rule.thresholdInterval = interval;
    rule.thresholdKeyFields = u"MESSAGE";
    rule.maxKeys = maxKeys;
    rule.actions.emailAlert = true;
    rule.actions.emailUsers = u"ops";
    return rule;
  }

  int32_t Dropped() const {
    int32_t dropped = 0;
    for (const RuleCountersCall& call : world.ruleCounters) dropped += call.keysDropped;
    return dropped;
  }
};

TEST_F(RuleKeysTest, EachKeyHasItsOwnCountInABoundedTable) {
  struct Case {
    const char* name;
    int32_t maxKeys;
    std::vector<std::pair<std::u16string, int>> rows;
    std::vector<bool> fired;
    int32_t dropped;
  } cases[] = {
      {"keys count apart", 10, {{u"A", 0}, {u"B", 1}, {u"A", 2}, {u"B", 3}}, {false, false, true, true}, 0},
      // A full table drops the key seen least recently, which then starts over.
      {"a full table drops the key idle longest", 2,
       {{u"A", 0}, {u"B", 1}, {u"A", 2}, {u"C", 3}, {u"B", 4}, {u"A", 5}},
       {false, false, true, false, false, false}, 3},
      {"a key idle for longer than the interval is forgotten, not dropped", 1,
       {{u"A", 0}, {u"B", 61}, {u"B", 62}}, {false, false, true}, 0},
      {"keys are exact texts", 10, {{u"a", 0}, {u"A", 1}, {u"A ", 2}, {u"a", 3}}, {false, false, false, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    world.computers[u"pc"].rules = {KeyedRule(2, 60, c.maxKeys)};
    const int32_t id = Create(1, u"syslog");
    std::vector<bool> kept;
    EXPECT_EQ(Run(id, c.rows, &kept), c.fired);
    // Held rows stay in the archive as well as the ones that fired.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), true), static_cast<long>(c.rows.size()));
    EXPECT_EQ(Dropped(), c.dropped);
    for (const RuleCountersCall& call : world.ruleCounters) {
      EXPECT_EQ(call.rule, u"Keyed");
      EXPECT_EQ(call.computer, u"pc");
      EXPECT_EQ(call.kind, u"Syslog");
    }
  }
}

TEST_F(RuleKeysTest, SuppressionArchivesTheRowsAndSaysHowManyInTheNextAlert) {
  RuleSpec rule = Rule(u"Loud", u"");
  rule.suppressInterval = 100;
  rule.suppressKeyFields = u"MESSAGE";
  rule.actions.emailAlert = true;
  rule.actions.emailUsers = u"ops";
  world.computers[u"pc"].rules = {rule};
  const int32_t id = Create(1, u"syslog");
  core->FeedAlertsTemplates(id, false, u"subject", u"%MESSAGE% after %SUPPRESSED% suppressed", u"", u"");

  std::vector<std::u16string> bodies;
  std::vector<bool> kept;
  for (const auto& [key, second] : std::vector<std::pair<std::u16string, int>>{
           {u"A", 0}, {u"A", 10}, {u"B", 20}, {u"A", 99}, {u"A", 100}, {u"B", 110}}) {
    FakeRowset rowset(SyslogColumns());
    AddSyslogRowAt(rowset, key, second);
    core->ProcessEvents(id, &rowset);
    const std::u16string alerts = core->GetAlerterString(id);
    const size_t body = alerts.find(u"<body><![CDATA[");
    bodies.push_back(body == std::u16string::npos
                         ? u"-"
                         : alerts.substr(body + 15, alerts.find(u"]]>", body) - body - 15));
    kept.push_back(!rowset.IsRowDiscarded(0));
  }
  EXPECT_EQ(bodies, (std::vector<std::u16string>{u"A after 0 suppressed", u"-", u"B after 0 suppressed", u"-",
                                                  u"A after 2 suppressed", u"-"}));
  EXPECT_EQ(kept, std::vector<bool>(6, true));
  int32_t suppressed = 0;
  for (const RuleCountersCall& call : world.ruleCounters) suppressed += call.suppressed;
  EXPECT_EQ(suppressed, 3);
  EXPECT_EQ(Dropped(), 0);
}

TEST_F(RuleKeysTest, ExtractedFieldsReachTheFilterTheKeyAndTheArchive) {
  world.computers[u"pc"].extractors = {{u"MESSAGE", u"from "}};
  world.extractions[u"from "] = {{u"SRC", u"203.0.113.9"}};
  RuleSpec rule = KeyedRule(2, 60, 10);
  rule.thresholdKeyFields = u"SRC";
  world.computers[u"pc"].rules = {rule};
  world.filterFunction = [](std::u16string_view, EventRow* row) -> int32_t {
    return std::u16string_view(row->GetFieldTextByName(u"SRC")) == u"203.0.113.9" ? 1 : 0;
  };
  const int32_t id = Create(1, u"syslog");
  std::vector<FakeColumn> columns = SyslogColumns();
  columns.push_back({u"SRC", FieldTypeText});
  FakeRowset rowset(columns);
  AddSyslogRowAt(rowset, u"failure from somewhere", 0);
  AddSyslogRowAt(rowset, u"nothing to extract", 1);
  AddSyslogRowAt(rowset, u"failure from elsewhere", 2);
  core->ProcessEvents(id, &rowset);
  EXPECT_EQ(rowset.Text(0, u"SRC"), u"203.0.113.9");
  EXPECT_EQ(rowset.Text(1, u"SRC"), u"");
  EXPECT_TRUE(rowset.IsRowDiscarded(1));        // the filter saw no SRC
  EXPECT_EQ(rowset.Text(2, u"RULE_NAME"), u"Keyed");
  EXPECT_FALSE(std::u16string(core->GetAlerterString(id)).empty());  // the second of one key
  EXPECT_EQ(world.Live("IFieldExtractor"), 1);
  EXPECT_EQ(std::count(world.journal.begin(), world.journal.end(), "IFieldExtractor.Extract(from )"), 3);
}

}  // namespace lp::fakes
