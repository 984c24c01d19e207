// The journal reader against a queue that is full: it waits for room rather
// than losing entries, so every entry arrives once, in order, and the queue
// refuses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "JournalFiles.h"
#include "inputs/JournalReader.h"
#include "parse/JournalEntry.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {
namespace {

namespace fs = std::filesystem;

TEST(JournalReaderTest, AFullQueueMakesTheReaderWaitAndNothingIsLost) {
  ASSERT_TRUE(fs::exists(e2e::kJournalRemote)) << e2e::kJournalRemote << " is missing: run scripts/setup.sh";
  const fs::path work = fs::temp_directory_path() / ("lp-journal-reader-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  constexpr int kEntries = 300;
  std::vector<e2e::JournalEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back({{{"_HOSTNAME", "h1"}, {"MESSAGE", "entry " + std::to_string(i)}}});
  uint64_t sequence = 0;
  std::string error;
  ASSERT_TRUE(e2e::AppendToJournal(work, work / "test.journal", entries, sequence, error)) << error;

  // Room for a few entries at a time, and no disk part.
  MessageQueue queue({.memoryBytes = 1500, .diskBytes = 0, .diskPath = ""});
  JournalOptions options;
  options.files = {(work / "test.journal").string()};
  JournalReader reader(options);
  reader.Start(queue);
  // Nobody takes anything until the queue is full.
  const auto full = [&] { return queue.Counters().memoryBytes + 200 > 1500; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!full() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(full());
  std::vector<std::string> received;
  std::vector<QueuedMessage> batch;
  LocalClock clock;
  SyslogRecord record;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < kEntries && std::chrono::steady_clock::now() < deadline) {
    queue.Pop(batch, 4, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    for (const QueuedMessage& m : batch) {
      ASSERT_EQ(m.kind, MessageKind::Journal);
      ASSERT_TRUE(DecodeJournalEntry(m.text, clock, record));
      received.emplace_back(record.message);
    }
  }
  reader.Stop();
  ASSERT_EQ(received.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(received[i], "entry " + std::to_string(i));
  EXPECT_EQ(queue.Counters().refused, 0u);
  EXPECT_LT(queue.Counters().peakMemoryBytes, 1500u);
  Stats stats;
  reader.Count(stats);
  EXPECT_EQ(stats.journalEntries, static_cast<uint64_t>(kEntries));
  fs::remove_all(work);
}

}  // namespace
}  // namespace lp::host
