// The file follower against a queue that is full: it waits for room rather
// than losing lines, and a stop while it waits leaves its position at the
// last line the queue took, so the next start reads on from there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "inputs/FileFollower.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Line(int i) { return "<13>Dec 14 10:00:00 h1 app: line " + std::to_string(i); }

// Waits (with a generous deadline) until `done`.
template <typename Done>
bool Eventually(Done done) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Takes messages until `count` came or a minute passed.
std::vector<std::string> Take(MessageQueue& queue, size_t count) {
  std::vector<std::string> out;
  std::vector<QueuedMessage> batch;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (out.size() < count && Clock::now() < deadline) {
    queue.Pop(batch, 4, Clock::now() + std::chrono::milliseconds(200));
    for (const QueuedMessage& m : batch) out.push_back(m.text);
  }
  return out;
}

TEST(FileFollowerTest, AFullQueueMakesTheFollowerWaitAndAStopThereLosesAndRepeatsNothing) {
  const fs::path work = fs::temp_directory_path() / ("lp-file-follower-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  constexpr int kLines = 400;
  {
    std::ofstream out(work / "a.log");
    for (int i = 0; i < kLines; ++i) out << Line(i) << "\n";
  }
  FileFollowerOptions options;
  options.patterns = {{(work / "a.log").string()}};
  options.stateFile = (work / "positions.txt").string();
  constexpr size_t kRoom = 1500;  // a few lines at a time, no disk part
  std::vector<std::string> received;
  {
    MessageQueue queue({.memoryBytes = kRoom, .diskBytes = 0, .diskPath = ""});
    FileFollower follower(options);
    follower.Start(queue);
    // Nobody takes anything until the queue is full; then half is taken, and
    // the follower is stopped while it waits again.
    ASSERT_TRUE(Eventually([&] { return queue.Counters().memoryBytes + 200 > kRoom; }));
    received = Take(queue, kLines / 2);
    ASSERT_TRUE(Eventually([&] { return queue.Counters().memoryBytes + 200 > kRoom; }));
    const auto stopAsked = Clock::now();
    follower.Stop();
    EXPECT_LT(Clock::now() - stopAsked, std::chrono::seconds(5));
    // Its position: the end of the last line the queue took, whether taken out or still held.
    const QueueCounters counters = queue.Counters();
    EXPECT_EQ(counters.refused, 0u);
    const std::vector<FilePosition> positions = follower.Snapshot();
    ASSERT_EQ(positions.size(), 1u);
    uint64_t end = 0;
    for (uint64_t i = 0; i < counters.pushed; ++i) end += Line(static_cast<int>(i)).size() + 1;
    EXPECT_EQ(positions[0].offset, end);
    ASSERT_TRUE(follower.Save(positions));
    Stats stats;
    follower.Count(stats);
    EXPECT_EQ(stats.fileLines, counters.pushed);
    const std::vector<std::string> rest = Take(queue, counters.depth);
    received.insert(received.end(), rest.begin(), rest.end());
    ASSERT_EQ(received.size(), counters.pushed);
  }
  // The next start reads on from the saved position: every line once, in order.
  MessageQueue queue({.memoryBytes = kRoom, .diskBytes = 0, .diskPath = ""});
  FileFollower follower(options);
  follower.Start(queue);
  const std::vector<std::string> rest = Take(queue, kLines - received.size());
  follower.Stop();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(queue.Counters().depth, 0u);
  ASSERT_EQ(received.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(received[i], Line(i)) << i;
  fs::remove_all(work);
}

}  // namespace
}  // namespace lp::host
