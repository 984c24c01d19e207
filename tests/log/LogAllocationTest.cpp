// A line the log drops costs no allocation: neither the formatting of its
// values nor the escaping happens.
#include <gtest/gtest.h>

#include <string>

#include "fakes/CountingAllocator.h"
#include "fakes/FakeWorld.h"
#include "log/Log.h"

namespace lp {
namespace {

TEST(LogAllocationTest, DroppedLinesAllocateNothingKeptLinesDo) {
  fakes::World& world = fakes::TheWorld();
  world.Reset();
  detail::ResetLogForTests();
  world.debugLogging = false;
  LogMessage(kLogError, u"opens the log");
  const std::u16string computer = u"a computer with a long name that would need the heap";

  lp::testing::CountAllocations(true);
  for (int i = 0; i < 100; ++i) {
    LogFormat(kLogInformation, u"Storing %d events to database", i);
    LogFormat(kLogInformation, u"Init computer evaluator for %s ...", computer);
    LogMessage(kLogWarning, u"No events to archive...");
  }
  EXPECT_EQ(lp::testing::CountAllocations(true), 0u);

  LogFormat(kLogError, u"Init computer evaluator for %s ...", computer);
  EXPECT_GT(lp::testing::CountAllocations(false), 0u);  // the counter does see the log's allocations
  EXPECT_EQ(world.logEntries.size(), 2u);
}

}  // namespace
}  // namespace lp
