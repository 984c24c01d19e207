// A flood of made-up source names that the configuration sends to one
// computer: one evaluator, and the processor's memory of resolved names stays
// bounded however many names arrive.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace lp
