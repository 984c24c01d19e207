// Several host threads create, use and release processors at once: every
// processor keeps its own id while it lives, the shared connection is made and
// dropped in pairs, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/CoreLibrary.h"
#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"

namespace lp::fakes {
namespace {

TEST(ModuleConcurrencyTest, ThreadsCreateUseAndReleaseProcessors) {
  World& world = TheWorld();
  // The counts at the end cover this test alone, so the world must be empty before the core is
  // loaded.
  world.Reset();
  {
    // The block ends the core's life before the counts below are read.
    CoreLibrary core;
    core.InitLogicProcessor();
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    // Holds every thread at the start until all are created, so that their calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; the rest may
      // be references, since the threads are joined before those locals end.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
          int32_t id = -1;
          const std::u16string name = u"p" + std::u16string(1, static_cast<char16_t>(u'a' + t));
          if (core.CreateLogicProcessor(1 + (round % 2), &id, name.c_str()) != 0) {
            ++failures;
            continue;
          }
          ILogicProcessor* mine = core.GetLogicProcessor(id);
          core.FeedAlertsTemplates(id, true, u"s", u"m", u"sms", u"net");
          mine->SetDisplayValue(u"SEVERITY", round, u"text");
          const char16_t* alerts = core.GetAlerterString(id);
          // The id must still lead to the same object while other threads add and remove theirs.
          if (mine == nullptr || alerts == nullptr || core.GetLogicProcessor(id) != mine) {
            ++failures;
          }
          core.ReleaseLogicProcessor(id);
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    core.ShutDownLogicProcessor();
  }
  EXPECT_EQ(world.openLogCalls.size(), 1u);
  EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
  EXPECT_EQ(world.Live("IDBAccess"), 0);
  EXPECT_EQ(world.Live("ArchiveRecordset"), 0);
  // One manager for each processor created: 8 threads times 40 rounds, 320.
  EXPECT_EQ(world.monitorManagersMade, 8 * 40);
  // How often the connection is made depends on how the processors' lives overlap, so only the
  // pairing is exact.
  EXPECT_GE(CountLogged(u"Connecting to database"), 1);
  EXPECT_EQ(CountLogged(u"Connecting to database"), CountLogged(u"Disconnecting from database"));
  EXPECT_EQ(world.JournalOf("CreateDbAccess").size(), world.JournalOf("IDBAccess.Release").size());
}

}  // namespace
}  // namespace lp::fakes
