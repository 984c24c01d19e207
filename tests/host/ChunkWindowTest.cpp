// The window the engine threads share: every item reaches its owner once, in
// the order pushed, whichever thread prepared its chunk; Pause stops the
// threads only once they have taken everything pushed; a chunk whose
// preparing fails is reported to every thread; Idle waits for the rows held.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pipeline/ChunkWindow.h"

namespace lp::host {
namespace {

using Clock = std::chrono::steady_clock;

struct Items {
  std::vector<int> values;
  std::vector<size_t> owners;  // set by the preparing
  bool poisoned = false;       // the preparing throws
};
using Window = ChunkWindow<Items>;

constexpr size_t kWorkers = 3;

// Runs `kWorkers` threads on the window: each keeps its items, in the order
// it took them, until End. A chunk that failed adds -1 to each thread's list.
struct Threads {
  explicit Threads(Window& window) : window(window) {
    for (size_t w = 0; w < kWorkers; ++w) {
      threads.emplace_back([this, w] { Run(w); });
    }
  }
  void Run(size_t w) {
    std::shared_ptr<Items> chunk;
    std::exception_ptr failure;
    while (true) {
      switch (window.Next(w, Clock::now() + std::chrono::seconds(60), chunk, failure)) {
        case Window::Event::Ready:
          if (failure != nullptr) {
            taken[w].push_back(-1);
          } else {
            for (size_t i = 0; i < chunk->values.size(); ++i) {
              if (chunk->owners[i] == w) taken[w].push_back(chunk->values[i]);
            }
          }
          chunk.reset();
          window.Done(w, false);
          break;
        case Window::Event::Timeout: break;
        case Window::Event::Pause: window.Paused(w); break;
        case Window::Event::End: return;
      }
    }
  }
  void Join() {
    for (std::thread& t : threads) t.join();
  }
  Window& window;
  std::vector<int> taken[kWorkers];
  std::vector<std::thread> threads;
};

TEST(ChunkWindowConcurrencyTest, EachItemReachesItsOwnerOnceInOrderAcrossPauses) {
  std::atomic<int> preparedBy[kWorkers] = {};
  Window window(kWorkers, 4, 1 << 20, [&](Items& items, size_t worker, std::vector<size_t>&) {
    ++preparedBy[worker];
    items.owners.clear();
    for (int v : items.values) items.owners.push_back(static_cast<size_t>(v * 7 % 5) % kWorkers);
  });
  Threads threads(window);
  constexpr int kChunks = 3000;
  int next = 0;
  size_t pauses = 0;
  for (int c = 0; c < kChunks; ++c) {
    auto items = std::make_shared<Items>();
    for (int i = 0; i < c % 9; ++i) items->values.push_back(next++);
    window.Push(std::move(items), 16);
    if (c % 500 == 499) {
      window.Pause();  // every thread has taken everything pushed: their lists can be read
      size_t held = 0;
      for (const std::vector<int>& list : threads.taken) held += list.size();
      EXPECT_EQ(held, static_cast<size_t>(next)) << "pause " << pauses;
      ++pauses;
      window.Resume();
    }
  }
  window.Close();
  threads.Join();
  EXPECT_TRUE(window.Idle());
  std::vector<int> seen(static_cast<size_t>(next), 0);
  for (size_t w = 0; w < kWorkers; ++w) {
    for (size_t i = 0; i < threads.taken[w].size(); ++i) {
      const int v = threads.taken[w][i];
      ASSERT_EQ(static_cast<size_t>(v * 7 % 5) % kWorkers, w) << v;
      if (i > 0) {
        EXPECT_LT(threads.taken[w][i - 1], v) << "worker " << w;
      }
      ++seen[static_cast<size_t>(v)];
    }
  }
  for (int v = 0; v < next; ++v) ASSERT_EQ(seen[static_cast<size_t>(v)], 1) << v;
  int prepared = 0;
  for (const auto& count : preparedBy) prepared += count.load();
  EXPECT_EQ(prepared, kChunks);  // each chunk once
}

TEST(ChunkWindowConcurrencyTest, AFailedChunkReachesEveryThreadAndTheOthersGoOn) {
  Window window(kWorkers, 4, 1 << 20, [](Items& items, size_t, std::vector<size_t>&) {
    if (items.poisoned) throw std::runtime_error("cannot parse");
    items.owners.assign(items.values.size(), 0);
  });
  Threads threads(window);
  for (int c = 0; c < 3; ++c) {
    auto items = std::make_shared<Items>();
    items->values = {c};
    items->poisoned = c == 1;
    window.Push(std::move(items), 1);
  }
  window.Close();
  threads.Join();
  EXPECT_EQ(threads.taken[0], (std::vector<int>{0, -1, 2}));
  EXPECT_EQ(threads.taken[1], (std::vector<int>{-1}));
  EXPECT_EQ(threads.taken[2], (std::vector<int>{-1}));
}

TEST(ChunkWindowConcurrencyTest, IdleOnlyOnceEveryChunkIsTakenAndNoRowsAreHeld) {
  Window window(1, 4, 1 << 20, [](Items& items, size_t, std::vector<size_t>&) { items.owners.assign(items.values.size(), 0); });
  std::shared_ptr<Items> chunk;
  std::exception_ptr failure;
  EXPECT_TRUE(window.Idle());
  EXPECT_EQ(window.Next(0, Clock::now(), chunk, failure), Window::Event::Timeout);
  window.Push(std::make_shared<Items>(Items{{1}, {}, false}), 1);
  EXPECT_FALSE(window.Idle());  // pushed, not taken
  ASSERT_EQ(window.Next(0, Clock::now() + std::chrono::seconds(60), chunk, failure), Window::Event::Ready);
  EXPECT_FALSE(window.MoreWaiting(0));
  window.Done(0, true);
  EXPECT_FALSE(window.Idle());  // taken, its row not stored
  window.Holding(0, false);
  EXPECT_TRUE(window.Idle());
  window.Close();
  EXPECT_EQ(window.Next(0, Clock::now() + std::chrono::seconds(60), chunk, failure), Window::Event::End);
}

}  // namespace
}  // namespace lp::host
