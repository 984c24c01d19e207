// The queue between the inputs and the engine: order through memory and
// disk, its bounds and what it counts, its end, and many producers at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pipeline/MessageQueue.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The process id and test name keep runs and tests from sharing a file. The name comes from the
// running test, so this must be called from within a test body.
fs::path DiskPath() {
  return fs::temp_directory_path() /
         ("lp-queue-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
}

// Takes what is queued without waiting, as the deadline is already now. An open queue that is
// empty yields true with an empty batch, a closed one yields false; both end the loop. Batches of
// 7 do not divide 100 evenly, so a short last batch is covered too.
std::vector<QueuedMessage> PopAll(MessageQueue& queue) {
  std::vector<QueuedMessage> all, batch;
  while (queue.Pop(batch, 7, Clock::now())) {
    if (batch.empty()) break;
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

TEST(MessageQueueTest, OrderHoldsFromMemoryThroughDiskAndBack) {
  const fs::path disk = DiskPath();
  {
    MessageQueue queue({.memoryBytes = 1000, .diskBytes = 1 << 20, .diskPath = disk.string()});
    // Kinds of every sort, so that the kind is seen to survive the disk part too.
    const auto kindOf = [](int i) { return static_cast<MessageKind>(i % 4); };
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(queue.Push("m-" + std::to_string(i), "10.0.0." + std::to_string(i), kindOf(i)));
    }
    QueueCounters c = queue.Counters();
    EXPECT_EQ(c.pushed, 100u);
    EXPECT_GT(c.spilled, 50u);  // a few fit in 1000 bytes, the rest went to disk
    EXPECT_LT(c.spilled, 100u);
    EXPECT_EQ(c.depth, 100u);
    std::vector<QueuedMessage> all = PopAll(queue);
    ASSERT_EQ(all.size(), 100u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(all[i].text, "m-" + std::to_string(i));
      EXPECT_EQ(all[i].address, "10.0.0." + std::to_string(i));
      EXPECT_EQ(all[i].kind, kindOf(i)) << i;
    }
    // Drained: the disk part gave its space back, and memory is used again.
    EXPECT_EQ(fs::file_size(disk), 0u);
    EXPECT_EQ(queue.Counters().diskBytes, 0u);
    ASSERT_TRUE(queue.Push("after", ""));
    EXPECT_EQ(queue.Counters().spilled, c.spilled);
    EXPECT_EQ(PopAll(queue).at(0).text, "after");
  }
  EXPECT_FALSE(fs::exists(disk));  // removed with the queue
}

// A durable queue killed with messages in it: the next queue on the file
// hands out, in order, exactly those not handed out before; a record cut
// short at the end (the kill in the middle of a write) is dropped.
TEST(MessageQueueTest, ADurableQueueKeepsWhatAKilledProcessHadNotHandedOut) {
  const fs::path disk = DiskPath();
  fs::remove(disk);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MessageQueue queue({.memoryBytes = 1 << 20, .diskBytes = 1 << 20, .diskPath = disk.string(), .durable = true});
    for (int i = 0; i < 50; ++i) queue.Push("m-" + std::to_string(i), "10.0.0.1", MessageKind::Syslog);
    std::vector<QueuedMessage> first;
    queue.Pop(first, 20, Clock::now());
    if (first.size() != 20 || first[0].text != "m-0") _exit(3);
    // Killed once the rest is written out, as SIGKILL would leave it.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (queue.Counters().syncs == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fs::exists(disk));
  {
    std::ofstream torn(disk, std::ios::app | std::ios::binary);
    torn.write("\x10\x00\x00\x00\x00\x00\x00m-", 9);  // a header and part of its text
  }
  {
    MessageQueue queue({.memoryBytes = 1 << 20, .diskBytes = 1 << 20, .diskPath = disk.string(), .durable = true});
    EXPECT_EQ(queue.Counters().restored, 30u);
    ASSERT_TRUE(queue.Push("new", "", MessageKind::Syslog));
    std::vector<QueuedMessage> all = PopAll(queue);
    ASSERT_EQ(all.size(), 31u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(all[i].text, "m-" + std::to_string(20 + i));
    EXPECT_EQ(all[30].text, "new");
  }
  EXPECT_FALSE(fs::exists(disk));  // drained: nothing kept
}

TEST(MessageQueueTest, BothPartsFullRefusesAndCounts) {
  const struct {
    const char* what;
    QueueLimits limits;
  } cases[] = {
      {"memory only", {.memoryBytes = 500, .diskBytes = 0, .diskPath = ""}},
      {"memory then a small disk part", {.memoryBytes = 500, .diskBytes = 300, .diskPath = DiskPath().string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageQueue queue(c.limits);
    int taken = 0;
    for (int i = 0; i < 50; ++i) taken += queue.Push(std::string(40, 'x'), "") ? 1 : 0;
    const QueueCounters counters = queue.Counters();
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 50);
    EXPECT_EQ(counters.pushed, static_cast<uint64_t>(taken));
    EXPECT_EQ(counters.refused, static_cast<uint64_t>(50 - taken));
    // An input that can read again later is told no, and nothing is lost to count.
    EXPECT_FALSE(queue.TryPush(std::string(40, 'y'), "", MessageKind::Journal));
    EXPECT_EQ(queue.Counters().refused, counters.refused);
    EXPECT_EQ(PopAll(queue).size(), static_cast<size_t>(taken));
  }
}

TEST(MessageQueueTest, CloseRefusesPushesAndPopEndsOnceEmpty) {
  MessageQueue queue({.memoryBytes = 1 << 20, .diskBytes = 0, .diskPath = ""});
  ASSERT_TRUE(queue.Push("one", ""));
  queue.Close();
  EXPECT_FALSE(queue.Push("late", ""));
  std::vector<QueuedMessage> batch;
  // Closing does not drop what was already queued: "one" is still delivered.
  EXPECT_TRUE(queue.Pop(batch, 10, Clock::now() + std::chrono::hours(1)));
  ASSERT_EQ(batch.size(), 1u);
  // A Pop that waited here would hold the test up for an hour, so a mistake is hard to miss.
  EXPECT_FALSE(queue.Pop(batch, 10, Clock::now() + std::chrono::hours(1)));  // does not wait
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(queue.Counters().refused, 1u);
}

TEST(MessageQueueTest, PopStopsAtItsBytesButAlwaysTakesOneMessage) {
  MessageQueue queue({.memoryBytes = 1 << 20, .diskBytes = 0, .diskPath = ""});
  for (const char* text : {"aaaa", "bbbb", "cccc", "dddddddddd"}) ASSERT_TRUE(queue.Push(text, "xy"));
  std::vector<QueuedMessage> batch;
  ASSERT_TRUE(queue.Pop(batch, 10, Clock::now(), 10));  // 6 bytes, then 12: the bound is reached
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].text, "bbbb");
  ASSERT_TRUE(queue.Pop(batch, 10, Clock::now(), 1));  // above the bound alone, still taken
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].text, "cccc");
  ASSERT_TRUE(queue.Pop(batch, 10, Clock::now(), 1));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].text, "dddddddddd");
}

// Lingering, Pop waits for `most` once one message is there, and no longer
// than that: the pushes of another thread end the wait, as Close does.
TEST(MessageQueueConcurrencyTest, ALingeringPopWaitsForMostAndNoLonger) {
  MessageQueue queue({.memoryBytes = 1 << 20, .diskBytes = 0, .diskPath = ""});
  const auto hour = std::chrono::hours(1);
  ASSERT_TRUE(queue.Push("a", ""));
  std::thread more([&] {
    for (const char* text : {"b", "c"}) queue.Push(text, "");
  });
  MessageBatch batch;
  ASSERT_TRUE(queue.Pop(batch, 3, Clock::now() + hour, SIZE_MAX, hour));
  more.join();
  ASSERT_EQ(batch.Size(), 3u);
  EXPECT_EQ(batch.Text(2), "c");
  ASSERT_TRUE(queue.Push("d", ""));
  std::thread closer([&] { queue.Close(); });
  ASSERT_TRUE(queue.Pop(batch, 3, Clock::now() + hour, SIZE_MAX, hour));  // ends at Close
  closer.join();
  ASSERT_EQ(batch.Size(), 1u);
  EXPECT_FALSE(queue.Pop(batch, 3, Clock::now() + hour, SIZE_MAX, hour));
}

TEST(MessageQueueConcurrencyTest, ProducersAndOneConsumerLoseNothing) {
  // The small memory part makes spilling likely while producers and consumer overlap. The disk
  // part has over 3000 bytes for each of the 20000 messages, whose texts have at most 6
  // characters, so none should be refused.
  MessageQueue queue({.memoryBytes = 4096, .diskBytes = 64 << 20, .diskPath = DiskPath().string()});
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.Push(std::to_string(p) + ":" + std::to_string(i), "");
    });
  }
  std::vector<int> next(kProducers, 0);
  size_t received = 0;
  // Close must come after the last Push, or late messages would be refused. Waiting for the
  // producers in a thread of its own leaves this one free to pop meanwhile.
  std::thread closer([&] {
    for (std::thread& t : producers) t.join();
    queue.Close();
  });
  std::vector<QueuedMessage> batch;
  bool inOrder = true;
  // A timeout returns true with an empty batch and the loop goes on; it ends once the queue is
  // closed and drained.
  while (queue.Pop(batch, 100, Clock::now() + std::chrono::seconds(30))) {
    for (const QueuedMessage& m : batch) {
      const size_t colon = m.text.find(':');
      const int p = std::stoi(m.text.substr(0, colon));
      // "2:17" must arrive when next[2] is 17. Messages of different producers may interleave
      // freely, so the order is checked for each producer alone.
      inOrder = inOrder && std::stoi(m.text.substr(colon + 1)) == next[p];
      ++next[p];
      ++received;
    }
  }
  closer.join();
  EXPECT_TRUE(inOrder);  // each producer's messages in the order it pushed them
  EXPECT_EQ(received, static_cast<size_t>(kProducers * kEach));
  EXPECT_EQ(queue.Counters().refused, 0u);
}

}  // namespace
}  // namespace lp::host
