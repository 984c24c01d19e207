// Threads that log for the first time at once open the log once, and every
// message of every thread is handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/FakeWorld.h"
#include "log/Log.h"

namespace lp {
namespace {

TEST(LogConcurrencyTest, ConcurrentFirstMessagesOpenOnce) {
  fakes::World& world = fakes::TheWorld();
  for (int attempt = 0; attempt < 20; ++attempt) {
    world.Reset();
    detail::ResetLogForTests();
    constexpr int kThreads = 8;
    constexpr int kMessages = 50;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kMessages; ++i) {
          if (i % 2 == 0) {
            LogMessage(kLogInformation, u"plain 100%");
          } else {
            LogFormat(kLogInformation, u"thread %d message %d", t, i);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(world.openLogCalls.size(), 1u) << "attempt " << attempt;
    ASSERT_EQ(world.setLogLevelCalls.size(), 1u);
    ASSERT_EQ(world.logEntries.size(), static_cast<size_t>(kThreads * kMessages));
    EXPECT_EQ(world.Live("IGeneralSettings"), 0);
  }
}

}  // namespace
}  // namespace lp
