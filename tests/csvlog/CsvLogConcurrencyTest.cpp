// Many threads writing to one log while it rotates, and logs opened while
// others are written: no record lost, torn, or split across files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CsvLogTesting.h"

namespace lp::csvlog::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 16;
constexpr int kEntriesPerWriter = 2000;
constexpr size_t kMessage = 5;

// "writer W entry N" followed by text that a torn or badly quoted record
// would break apart. The "%" is doubled, as the core hands it over.
std::u16string Format(int writer, int entry) {
  return text::ToUtf16("writer " + std::to_string(writer) + " entry " + std::to_string(entry) +
                       ", with \"quotes\",\r\nand lines; 100%%");
}

TEST(CsvLogConcurrency, WritersOfManyThreadsLoseAndTearNothingWhileRotating) {
  // About 110 bytes a record: 32000 records make 3.5 MB, four to five files
  // of 1 MB, all of them kept.
  constexpr int32_t kLimit = 1 << 20;
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  const int32_t log = OpenCsvLog(path, kLimit);
  ASSERT_NE(0, log);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      while (!go.load()) std::this_thread::yield();
      for (int entry = 0; entry < kEntriesPerWriter; ++entry) {
        if (IsLogEntryKept(log, 3) != 0) {
          Write(log, 2, 3, Format(writer, entry));
        } else {
          ADD_FAILURE() << "entry dropped";
        }
      }
    });
  }
  // Meanwhile other logs are opened and written, and the level of this one
  // is set again and again to what it is.
  std::vector<std::string> others;
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 8; ++i) {
      others.push_back(dir.File("other" + std::to_string(i) + ".csv"));
      const int32_t other = OpenCsvLog(others.back());
      EXPECT_NE(0, other);
      Write(other, 2, 3, u"other");
      SetLogLevel(log, 3);
    }
  });
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  const std::regex rotatedName(R"(LogicProcessor\.([1-9][0-9]*)\.csv)");
  int rotated = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, rotatedName)) rotated = std::max(rotated, std::stoi(match[1]));
  }
  EXPECT_GE(rotated, 2);
  EXPECT_LE(rotated, 5);

  // Each writer's entries appear once each, in order, across the files.
  std::map<int, int> nextEntry;
  const std::regex messageShape(R"(writer (\d+) entry (\d+), with "quotes",\r\nand lines; 100%)");
  size_t total = 0;
  for (int n = rotated; n >= 0; --n) {
    const std::string file =
        n == 0 ? path : dir.File("LogicProcessor." + std::to_string(n) + ".csv");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(kLimit)) << file;
    for (const Record& record : ReadLog(file)) {
      ASSERT_EQ(6u, record.size()) << file;
      std::smatch match;
      ASSERT_TRUE(std::regex_match(record[kMessage], match, messageShape)) << record[kMessage];
      const int writer = std::stoi(match[1]);
      const int entry = std::stoi(match[2]);
      ASSERT_EQ(nextEntry[writer], entry) << "writer " << writer;
      nextEntry[writer] = entry + 1;
      ++total;
    }
  }
  EXPECT_EQ(static_cast<size_t>(kWriters * kEntriesPerWriter), total);
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(kEntriesPerWriter, nextEntry[writer]) << writer;
  }
  for (const std::string& other : others) EXPECT_EQ(1u, ReadLog(other).size()) << other;
}

}  // namespace
}  // namespace lp::csvlog::testing
