// A flood of made-up source names: sent by the configuration to one
// computer, they make one evaluator, and the processor's memory of resolved
// names stays bounded however many names arrive; left to be computers of
// their own, they make at most so many evaluators, the rest evaluated as the
// overflow computer; and evaluators idle for a while are released.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "logicprocessor/LogicProcessor.h"
#include "logicprocessor/common/Utf.h"
#include "processor/LogicProcessorInst.h"

namespace lp {
namespace {

using fakes::FakeRowset;
using fakes::MakeTimestamp;
using fakes::RuleSpec;
using fakes::TheWorld;

class SpoofedSources : public ::testing::Test {
 protected:
  void TearDown() override { ShutDownLogicProcessor(); }
};

TEST_F(SpoofedSources, ResolvedNamesStayBoundedAndStillResolve) {
  TheWorld().Reset();
  TheWorld().journalEnabled = false;
  TheWorld().debugLogging = false;
  const size_t names = 3 * kComputerNameCacheLimit + 7;
  for (size_t i = 0; i < names; ++i) TheWorld().resolvedNames[u"spoofed-" + text::ToUtf16(std::to_string(i))] = u"unknown";
  TheWorld().resolvedNames[u"10.0.0.1"] = u"web01";
  InitLogicProcessor();
  int32_t id = 0;
  ASSERT_EQ(CreateLogicProcessor(1, &id, u"syslog"), 0);
  auto* processor = static_cast<LogicProcessorInst*>(GetLogicProcessor(id));
  ASSERT_NE(processor, nullptr);

  // Batches of 1000 names, each with a row of a listed computer.
  size_t sent = 0;
  auto next = TheWorld().resolvedNames.begin();
  while (next != TheWorld().resolvedNames.end()) {
    FakeRowset rowset(fakes::SyslogColumns());
    std::vector<std::u16string> sources;
    for (; next != TheWorld().resolvedNames.end() && sources.size() < 1000; ++next) {
      for (const std::u16string& source : {next->first, std::u16string(u"10.0.0.1")}) {
        rowset.AddRow({{u"SOURCE_COMPUTER", source}, {u"MESSAGE", u"m"},
                       {u"DATE", MakeTimestamp(2026, 3, 2)}, {u"TIME", MakeTimestamp(2026, 3, 2, 10)}});
        sources.push_back(source);
      }
      ++sent;
    }
    ProcessEvents(id, &rowset);
    for (size_t r = 0; r < sources.size(); ++r) {
      ASSERT_EQ(rowset.Text(static_cast<int32_t>(r), u"SOURCE_COMPUTER"),
                TheWorld().resolvedNames.at(sources[r]));
    }
    ASSERT_LE(processor->computerNameCache.size(), kComputerNameCacheLimit) << "after " << sent << " names";
  }
  EXPECT_EQ(sent, names + 1);
  EXPECT_EQ(processor->GetComputerCount(), 2);  // "unknown" and web01, whatever the names
}

// One processor, its batches and what they resolved to.
class Flood : public SpoofedSources {
 protected:
  void SetUp() override {
    TheWorld().Reset();
    TheWorld().journalEnabled = false;
    TheWorld().debugLogging = false;
    InitLogicProcessor();
    ASSERT_EQ(CreateLogicProcessor(1, &id, u"syslog"), 0);
    processor = static_cast<LogicProcessorInst*>(GetLogicProcessor(id));
    ASSERT_NE(processor, nullptr);
  }
  // Runs one batch of a row per source; the SOURCE_COMPUTER of each row after it.
  std::vector<std::u16string> Batch(const std::vector<std::u16string>& sources) {
    FakeRowset rowset(fakes::SyslogColumns());
    for (const std::u16string& source : sources) {
      rowset.AddRow({{u"SOURCE_COMPUTER", source}, {u"MESSAGE", u"m"},
                     {u"DATE", MakeTimestamp(2026, 3, 2)}, {u"TIME", MakeTimestamp(2026, 3, 2, 10)}});
    }
    ProcessEvents(id, &rowset);
    std::vector<std::u16string> computers;
    for (size_t r = 0; r < sources.size(); ++r) computers.push_back(rowset.Text(static_cast<int32_t>(r), u"SOURCE_COMPUTER"));
    return computers;
  }
  std::vector<std::u16string> Computers() {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < processor->GetComputerCount(); ++i) names.push_back(processor->GetComputerNameAt(i));
    return names;
  }
  int32_t id = 0;
  LogicProcessorInst* processor = nullptr;
};

TEST_F(Flood, ComputersBeyondTheLimitAreEvaluatedAsTheOverflowComputer) {
  TheWorld().maxComputers = 50;
  size_t names = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<std::u16string> sources;
    for (int i = 0; i < 500; ++i) {
      sources.push_back(u"spoofed-" + text::ToUtf16(std::to_string(names++)));
      sources.push_back(u"web01");
    }
    const std::vector<std::u16string> computers = Batch(sources);
    for (size_t r = 0; r < sources.size(); ++r) {
      // The first 49 made-up names and web01 fill the 50 places.
      const bool kept = sources[r] == u"web01" || (batch == 0 && r < 2 * 49);
      ASSERT_EQ(computers[r], kept ? sources[r] : u"other-computers") << "batch " << batch << " row " << r;
    }
    ASSERT_EQ(processor->GetComputerCount(), 51) << "after batch " << batch;
  }
  EXPECT_EQ(processor->overflowRows, static_cast<int64_t>(names - 49));
  EXPECT_EQ(Computers().back(), u"other-computers");
}

TEST_F(Flood, IdleEvaluatorsAreReleasedOnceTheirAlertsAreCollected) {
  TheWorld().computerIdleSeconds = 0;  // gone after one batch without rows
  RuleSpec alerting;
  alerting.name = u"Alerting";
  alerting.actions.emailAlert = true;
  alerting.actions.emailUsers = u"alice";
  TheWorld().computers[u"C"].rules = {alerting};

  Batch({u"A", u"B", u"C"});
  EXPECT_EQ(Computers(), (std::vector<std::u16string>{u"A", u"B", u"C"}));
  Batch({u"A"});
  // B is gone; C keeps its alert until the host collects it.
  EXPECT_EQ(Computers(), (std::vector<std::u16string>{u"A", u"C"}));
  EXPECT_NE(std::u16string(GetAlerterString(id)), u"");
  Batch({u"A"});
  EXPECT_EQ(Computers(), (std::vector<std::u16string>{u"A"}));
  // A computer released comes back with its rules made again.
  const size_t monitorCalls = TheWorld().monitorData.size();
  EXPECT_EQ(Batch({u"A", u"C", u"B"}), (std::vector<std::u16string>{u"A", u"C", u"B"}));
  EXPECT_EQ(Computers(), (std::vector<std::u16string>{u"A", u"C", u"B"}));
  EXPECT_NE(std::u16string(GetAlerterString(id)), u"");
  // Every batch reports the computers the processor keeps, no more.
  ASSERT_EQ(TheWorld().monitorData.size() - monitorCalls, 3u);
  // ... in the order of their names, whatever the order they came back in.
  std::vector<std::u16string> reported;
  for (size_t i = monitorCalls; i < TheWorld().monitorData.size(); ++i) {
    reported.push_back(TheWorld().monitorData[i].computer);
  }
  EXPECT_EQ(reported, (std::vector<std::u16string>{u"A", u"B", u"C"}));
}

// With an idle time, the batches of the computers that still send do not
// keep one that stopped: it goes once its time has passed.
TEST_F(Flood, AComputerThatStopsSendingGoesOnceItsIdleTimeHasPassed) {
  TheWorld().computerIdleSeconds = 1;
  Batch({u"A", u"B"});
  Batch({u"A"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Computers().size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Batch({u"A"});
  }
  EXPECT_EQ(Computers(), (std::vector<std::u16string>{u"A"}));
}

}  // namespace
}  // namespace lp
