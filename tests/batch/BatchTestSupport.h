// Shared set-up of the batch tests: a freshly loaded core driven through its
// exports, with the recording fakes behind it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fakes/CoreLibrary.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"
#include "fakes/TimeZoneVariable.h"

namespace lp::fakes {

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimeZoneVariable("UTC");
    world.Reset();
    core = std::make_unique<CoreLibrary>();
    core->InitLogicProcessor();
  }
  void TearDown() override {
    core->ShutDownLogicProcessor();
    core.reset();
    EXPECT_EQ(world.Live("IRulesSettings"), 0);
    EXPECT_EQ(world.Live("RuleList"), 0);
    EXPECT_EQ(world.Live("IFilter"), 0);
    EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
    EXPECT_EQ(world.Live("IDBAccess"), 0);
  }

  // Ends the module and loads a fresh one, with the fakes back to their defaults.
  void Reload() {
    core->ShutDownLogicProcessor();
    core.reset();
    world.Reset();
    core = std::make_unique<CoreLibrary>();
    core->InitLogicProcessor();
  }

  int32_t Create(int32_t kind, const char16_t* name) {
    int32_t id = 0;
    EXPECT_EQ(core->CreateLogicProcessor(kind, &id, name), 0);
    return id;
  }

  // A syslog row from `source` at 2026-03-02 (a Monday) hh:mm:ss.
  static void AddSyslogRow(FakeRowset& rowset, std::u16string source, std::u16string message,
                           int hour = 10, int minute = 0, int second = 0) {
    rowset.AddRow({{u"SOURCE_COMPUTER", std::move(source)},
                   {u"MESSAGE", std::move(message)},
                   {u"DATE", MakeTimestamp(2026, 3, 2)},
                   {u"TIME", MakeTimestamp(2026, 3, 2, hour, minute, second)}});
  }

  // A syslog row of computer "pc" with `message`, `second` seconds after
  // 10:00:00 on that Monday.
  static void AddSyslogRowAt(FakeRowset& rowset, std::u16string message, int second) {
    AddSyslogRow(rowset, u"pc", std::move(message), 10 + second / 3600, second / 60 % 60, second % 60);
  }

  static void AddW3cRow(FakeRowset& rowset, std::u16string uri, int hour = 10) {
    rowset.AddRow({{u"CS_URI_STEM", std::move(uri)},
                   {u"DATE", MakeTimestamp(2026, 3, 2)},
                   {u"TIME", MakeTimestamp(2026, 3, 2, hour, 0, 0)}});
  }

  // The filter passes a row when its MESSAGE (syslog) or CS_URI_STEM (W3C)
  // contains the rule's expression.
  void FilterOnText() {
    world.filterFunction = [](std::u16string_view expression, EventRow* row) -> int32_t {
      int32_t column = row->GetColumnIndex(u"CS_URI_STEM");
      if (column < 0) column = row->GetColumnIndex(u"MESSAGE");
      const std::u16string_view text = row->GetFieldText(column);
      return text.find(expression) != std::u16string_view::npos ? 1 : 0;
    };
  }

  World& world = TheWorld();
  std::unique_ptr<CoreLibrary> core;
};

inline RuleSpec Rule(std::u16string name, std::u16string filter, int32_t level = 1) {
  RuleSpec rule;
  rule.name = std::move(name);
  rule.filterExpression = std::move(filter);
  rule.alertLevel = level;
  return rule;
}

}  // namespace lp::fakes
