// The thread that runs held work when it is due: the monitor's late store of
// reports and a spool's replay while no batch comes.
#include "store/DueThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using lp::store::DueThread;
using namespace std::chrono_literals;

// What the work saw, and a wait for it with a generous deadline.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  int latestArm = 0;  // the newest arm whose work has run

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return pred(); });
  }
};

TEST(DueThreadTest, EveryArmFromSeveralThreadsIsFollowedByARun) {
  Seen seen;
  std::atomic<int> arms{0};
  DueThread thread([&] {
    const int upTo = arms.load();
    std::lock_guard lock(seen.mutex);
    ++seen.runs;
    seen.latestArm = upTo;
    seen.changed.notify_all();
    return std::optional<DueThread::Clock::time_point>();
  });
  std::vector<std::thread> armers;
  for (int t = 0; t < 4; ++t) {
    armers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        arms.fetch_add(1);
        thread.Arm(DueThread::Clock::now() - 1s);
      }
    });
  }
  for (auto& armer : armers) armer.join();
  EXPECT_TRUE(seen.WaitFor([&] { return seen.latestArm == 800; }));
  EXPECT_GE(seen.runs, 1);
  EXPECT_LE(seen.runs, 800);
}

TEST(DueThreadTest, AnArmWhileTheWorkRunsGivesAnotherRun) {
  Seen seen;
  bool armedAgain = false;
  DueThread thread([&] {
    std::unique_lock lock(seen.mutex);
    ++seen.runs;
    seen.changed.notify_all();
    if (seen.runs == 1) seen.changed.wait_for(lock, 30s, [&] { return armedAgain; });
    return std::optional<DueThread::Clock::time_point>();
  });
  thread.Arm(DueThread::Clock::now() - 1s);
  ASSERT_TRUE(seen.WaitFor([&] { return seen.runs == 1; }));
  thread.Arm(DueThread::Clock::now() - 1s);  // while the first run waits
  {
    std::lock_guard lock(seen.mutex);
    armedAgain = true;
    seen.changed.notify_all();
  }
  EXPECT_TRUE(seen.WaitFor([&] { return seen.runs == 2; }));
}

TEST(DueThreadTest, WorkThatAsksAgainRunsUntilItAsksNoMore) {
  Seen seen;
  DueThread thread([&]() -> std::optional<DueThread::Clock::time_point> {
    std::lock_guard lock(seen.mutex);
    ++seen.runs;
    seen.changed.notify_all();
    if (seen.runs < 3) return DueThread::Clock::now();
    return std::nullopt;
  });
  thread.Arm(DueThread::Clock::now());
  EXPECT_TRUE(seen.WaitFor([&] { return seen.runs == 3; }));
  thread.Stop();  // joins: no run can come after this
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.runs, 3);
}

TEST(DueThreadTest, StopDropsWorkNotDueYetAndALaterArmStartsItAgain) {
  Seen seen;
  DueThread thread([&] {
    std::lock_guard lock(seen.mutex);
    ++seen.runs;
    seen.changed.notify_all();
    return std::optional<DueThread::Clock::time_point>();
  });
  thread.Arm(DueThread::Clock::now() + 24h);
  thread.Stop();
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.runs, 0);
  }
  // An earlier time wins over the one set before it.
  thread.Arm(DueThread::Clock::now() + 24h);
  thread.Arm(DueThread::Clock::now() - 1s);
  EXPECT_TRUE(seen.WaitFor([&] { return seen.runs == 1; }));
}

}  // namespace
