// A line the log drops costs no allocation: neither the formatting of its
// values nor the escaping happens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "fakes/FakeWorld.h"
#include "log/Log.h"

namespace {
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lp {
namespace {

TEST(LogAllocationTest, DroppedLinesAllocateNothingKeptLinesDo) {
  fakes::World& world = fakes::TheWorld();
  world.Reset();
  detail::ResetLogForTests();
  world.debugLogging = false;
  LogMessage(kLogError, u"opens the log");
  const std::u16string computer = u"a computer with a long name that would need the heap";

  const long before = allocations;
  for (int i = 0; i < 100; ++i) {
    LogFormat(kLogInformation, u"Storing %d events to database", i);
    LogFormat(kLogInformation, u"Init computer evaluator for %s ...", computer);
    LogMessage(kLogWarning, u"No events to archive...");
  }
  EXPECT_EQ(allocations - before, 0);

  const long keptBefore = allocations;
  LogFormat(kLogError, u"Init computer evaluator for %s ...", computer);
  EXPECT_GT(allocations - keptBefore, 0);  // the counter does see the log's allocations
  EXPECT_EQ(world.logEntries.size(), 2u);
}

}  // namespace
}  // namespace lp
