// A syslog store and a W3C store at once over one IDBAccess, stores of
// several threads into one recordset at once, and Disconnect while a store
// runs: every batch that was stored is there whole. Instances sharing a
// server set up its tables at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "PgServer.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/archive/RuleStates.h"

namespace {

using lp::rowset::Rowset;
using lp::testing::DbAccessPtr;
using lp::testing::RecordsetPtr;

using lp::testing::SuiteServer;

// SpoolingSqlite: an SQLite file with a spool for the times it cannot take rows.
enum class Kind { Sqlite, SpoolingSqlite, Postgres };

class ArchiveConcurrencyTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Postgres) {
      SuiteServer().Query("DROP TABLE IF EXISTS syslog_messages, w3celf_entries, lp_archive_batches");
      url = SuiteServer().Url();
    } else {
      url = "sqlite:" + folder.File("archive.db");
    }
    lp::archive::Options options;
    options.spoolPath = folder.File("spool.db");
    options.connections = 4;  // PostgreSQL: the threads' stores on several connections
    options.spoolSqlite = GetParam() == Kind::SpoolingSqlite;
    options.log = [](int, const std::string&) {};
    db.reset(lp::archive::CreateDbAccessForUrl(url, options));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->Connect(), 0);
  }
  long Count(const std::string& table) { return Number("SELECT COUNT(*) FROM " + table); }
  long Number(const std::string& sql) {
    return std::stol(GetParam() == Kind::Postgres ? SuiteServer().Value(sql)
                                                  : lp::testing::SqliteValue(folder.File("archive.db"), sql));
  }

  lp::testing::TempFolder folder;
  std::string url;
  DbAccessPtr db;
};

TEST_P(ArchiveConcurrencyTest, SyslogAndW3cStoresRunAtOnce) {
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  RecordsetPtr w3c(db->OpenRecordset(lp::testing::kW3cQuery));
  constexpr int kBatches = 40;
  constexpr int kRows = 150;
  std::atomic<int> failures{0};
  std::thread syslogThread([&] {
    Rowset rowset(lp::rowset::SyslogColumns());
    for (int b = 0; b < kBatches; ++b) {
      rowset.Clear();
      lp::testing::FillSyslog(rowset, "s", b * kRows, kRows);
      rowset.DiscardRow(0);
      try {
        syslog->StoreRows(&rowset);
      } catch (...) {
        ++failures;
      }
    }
  });
  std::thread w3cThread([&] {
    Rowset rowset(lp::rowset::W3cColumns());
    for (int b = 0; b < kBatches; ++b) {
      rowset.Clear();
      lp::testing::FillW3c(rowset, "w", b * kRows, kRows);
      try {
        w3c->StoreRows(&rowset);
      } catch (...) {
        ++failures;
      }
    }
  });
  // The connection test and a refused query meanwhile.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(db->IsConnected());
    EXPECT_EQ(db->OpenRecordset(u"SELECT 1"), nullptr);
  }
  syslogThread.join();
  w3cThread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), kBatches * (kRows - 1));
  EXPECT_EQ(Count("W3CELF_ENTRIES"), kBatches * kRows);
}

// The engine's threads store into one recordset at once (their stores may
// share a transaction): each batch is stored whole with its own thread's
// input mark, each thread's rows in its order, and each thread's totals count
// its own batches. A batch whose position check fails is refused alone,
// whatever it was stored with.
TEST_P(ArchiveConcurrencyTest, StoresOfSeveralThreadsKeepEachThreadsRowsAndMark) {
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  constexpr int kThreads = 6;
  constexpr int kBatches = 30;
  constexpr int kRows = 40;
  constexpr int kReplaced = kThreads - 1;  // another reader took its input over
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      lp::archive::InputPosition mark{"input-" + std::to_string(t), 0, "head", INT64_MIN};
      if (t == kReplaced) mark.expected = 7;
      lp::archive::SetInputMark(&mark);
      const lp::archive::StoreTotals before = lp::archive::GetStoreTotalsOfThisThread();
      Rowset rowset(lp::rowset::SyslogColumns());
      for (int b = 0; b < kBatches; ++b) {
        rowset.Clear();
        lp::testing::FillSyslog(rowset, "t" + std::to_string(t), b * kRows, kRows);
        mark.offset = (b + 1) * 100;
        try {
          if (syslog->StoreRows(&rowset) != kRows || t == kReplaced) ++wrong;
        } catch (const std::exception&) {
          ++(t == kReplaced ? refused : wrong);
        }
      }
      const lp::archive::StoreTotals after = lp::archive::GetStoreTotalsOfThisThread();
      const int64_t expected = t == kReplaced ? 0 : kBatches * kRows;
      if (after.rowsStored - before.rowsStored != expected) ++wrong;
      if (after.rowsRefused - before.rowsRefused != kBatches * kRows - expected) ++wrong;
      lp::archive::SetInputMark(nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), kBatches);
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), (kThreads - 1L) * kBatches * kRows);
  // FACILITY counts each thread's rows: one apart from the one before in key order.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM (SELECT FACILITY - LAG(FACILITY) OVER (PARTITION BY "
                   "SUBSTR(MESSAGE, 1, 2) ORDER BY ID) AS step FROM SYSLOG_MESSAGES) AS steps WHERE step <> 1"),
            0);
  for (int t = 0; t < kThreads; ++t) {
    lp::archive::InputPosition stored;
    const bool found = lp::archive::ReadStoredPosition(url, "input-" + std::to_string(t), stored);
    if (t == kReplaced) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found) << t;
      EXPECT_EQ(stored.offset, kBatches * 100) << t;
    }
  }
}

// A thread whose stores are queued goes on before they commit: each batch's
// outcome is told by its number, with its own mark stored in its
// transaction; a batch that fails (another reader's position) is refused
// alone, whatever it was stored with.
TEST_P(ArchiveConcurrencyTest, QueuedStoresTellEachBatchsOutcome) {
  if (GetParam() == Kind::SpoolingSqlite) GTEST_SKIP() << "a file with a spool stores each batch at once";
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  constexpr int kBatches = 8;
  constexpr int kRows = 60;
  constexpr int kFailing = 3;
  std::thread thread([&] {
    lp::archive::InputPosition mark{"queued", 0, "head", INT64_MIN};
    lp::archive::SetInputMark(&mark);
    lp::archive::SetStoresQueued(true);
    const lp::archive::StoreTotals before = lp::archive::GetStoreTotalsOfThisThread();
    Rowset rowset(lp::rowset::SyslogColumns());
    std::vector<int64_t> numbers;
    for (int b = 0; b < kBatches; ++b) {
      rowset.Clear();
      lp::testing::FillSyslog(rowset, "q", b * kRows, kRows);
      rowset.DiscardRow(0);
      mark.offset = (b + 1) * 100;
      mark.expected = b == kFailing ? 12345 : INT64_MIN;
      // A queued store fails later, not here.
      EXPECT_NO_THROW(syslog->StoreRows(&rowset)) << b;
      numbers.push_back(lp::archive::GetStoreTotalsOfThisThread().batchesQueued);
    }
    lp::archive::SetStoresQueued(false);
    lp::archive::SetInputMark(nullptr);
    for (int b = 0; b < kBatches; ++b) {
      lp::archive::StoreTotals outcome;
      const bool told = lp::archive::TakeQueuedStoreOutcome(numbers[b], true, outcome);
      ASSERT_TRUE(told) << b;
      EXPECT_EQ(numbers[b], before.batchesQueued + b + 1);
      EXPECT_EQ(outcome.rowsStored, b == kFailing ? 0 : kRows - 1) << b;
      EXPECT_EQ(outcome.rowsRefused, b == kFailing ? kRows - 1 : 0) << b;
      EXPECT_EQ(outcome.batchesRefused, b == kFailing ? 1 : 0) << b;
      EXPECT_FALSE(lp::archive::TakeQueuedStoreOutcome(numbers[b], false, outcome)) << "told once";
    }
  });
  thread.join();
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), (kBatches - 1L) * (kRows - 1));
  lp::archive::InputPosition stored;
  ASSERT_TRUE(lp::archive::ReadStoredPosition(url, "queued", stored));
  EXPECT_EQ(stored.offset, kBatches * 100);
}

TEST_P(ArchiveConcurrencyTest, DisconnectFinishesTheStoreInFlight) {
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  std::atomic<int> stored{0};
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    Rowset rowset(lp::rowset::SyslogColumns());
    for (int b = 0; b < 1000 && !refused; ++b) {
      rowset.Clear();
      lp::testing::FillSyslog(rowset, "s", b * 200, 200);
      try {
        syslog->StoreRows(&rowset);
        ++stored;
      } catch (const std::runtime_error&) {
        refused = true;  // after Disconnect
      }
    }
  });
  while (stored.load() < 5) std::this_thread::yield();
  db->Disconnect();
  writer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(Count("SYSLOG_MESSAGES"), stored.load() * 200L);
}

// Threads store into an SQLite file with a spool while another connection
// holds the file locked for a while: the batches of that time wait in the
// spool and are replayed before their table takes a new one, so every row
// is in the table once, each thread's in its order, and each mark is its
// thread's last.
TEST(SpoolingSqliteConcurrencyTest, StoresWhileTheFileIsLockedLoseAndRepeatNothing) {
  using namespace std::chrono_literals;
  lp::testing::TempFolder folder;
  const std::string url = "sqlite:" + folder.File("archive.db");
  lp::archive::Options options;
  options.spoolPath = folder.File("spool.db");
  options.spoolSqlite = true;
  options.busyTimeout = 20ms;
  options.reconnectInterval = 10ms;
  options.log = [](int, const std::string&) {};
  DbAccessPtr db(lp::archive::CreateDbAccessForUrl(url, options));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->Connect(), 0);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  constexpr int kThreads = 4;
  constexpr int kBatches = 20;  // each thread's at least: it goes on until the lock is gone
  constexpr int kMostBatches = 100000;
  constexpr int kRows = 30;
  std::atomic<int> stores{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> released{false};
  std::vector<int> batches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      lp::archive::InputPosition mark{"input-" + std::to_string(t), 0, "head", INT64_MIN};
      lp::archive::SetInputMark(&mark);
      Rowset rowset(lp::rowset::SyslogColumns());
      for (int b = 0; b < kMostBatches && (b < kBatches || !released.load()); ++b) {
        batches[t] = b + 1;
        rowset.Clear();
        lp::testing::FillSyslog(rowset, "t" + std::to_string(t), b * kRows, kRows);
        mark.offset = (b + 1) * 100;
        try {
          if (syslog->StoreRows(&rowset) != kRows) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
        ++stores;
      }
      lp::archive::SetInputMark(nullptr);
    });
  }
  const auto spooled = [&] {
    return std::filesystem::exists(folder.File("spool.db")) &&
           std::stol(lp::testing::SqliteValue(folder.File("spool.db"), "SELECT COUNT(*) FROM SPOOLED_BATCHES")) > 0;
  };
  // The lock is taken between two stores (waiting for them meanwhile) and
  // held until some batch went to the spool.
  bool locked = false;
  bool someSpooled = false;
  if (lp::testing::Eventually([&] { return stores.load() >= kThreads * kBatches / 4; })) {
    sqlite3* other = nullptr;
    sqlite3_open(folder.File("archive.db").c_str(), &other);
    sqlite3_busy_timeout(other, 30000);
    locked = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    someSpooled = locked && lp::testing::Eventually(spooled);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  released = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(locked);
  ASSERT_TRUE(someSpooled);
  db->Disconnect();  // replays what still waits
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(std::stol(lp::testing::SqliteValue(folder.File("spool.db"), "SELECT COUNT(*) FROM SPOOLED_BATCHES")), 0);
  const std::string archive = folder.File("archive.db");
  long rows = 0;
  for (const int b : batches) rows += static_cast<long>(b) * kRows;
  EXPECT_EQ(std::stol(lp::testing::SqliteValue(archive, "SELECT COUNT(*) FROM SYSLOG_MESSAGES")), rows);
  // FACILITY counts each thread's rows: one apart from the one before in key order.
  EXPECT_EQ(lp::testing::SqliteValue(archive, "SELECT COUNT(*) FROM (SELECT FACILITY - LAG(FACILITY) OVER "
                                              "(PARTITION BY SUBSTR(MESSAGE, 1, 2) ORDER BY ID) AS step FROM "
                                              "SYSLOG_MESSAGES) AS steps WHERE step <> 1"),
            "0");
  for (int t = 0; t < kThreads; ++t) {
    lp::archive::InputPosition stored;
    ASSERT_TRUE(lp::archive::ReadStoredPosition(url, "input-" + std::to_string(t), stored)) << t;
    EXPECT_EQ(stored.offset, batches[t] * 100) << t;
  }
}

// The SQLite WAL is copied into the database file by a thread of its own
// while the stores go on, and starts again from its beginning afterwards.
TEST(ArchiveCheckpointTest, TheWalIsCheckpointedBesideTheStores) {
  lp::testing::TempFolder folder;
  const std::string file = folder.File("archive.db");
  lp::archive::Options options;
  std::mutex mutex;
  std::string log;
  options.log = [&](int level, const std::string& text) {
    std::lock_guard lock(mutex);
    if (level <= 1) log += text + "\n";
  };
  DbAccessPtr db(lp::archive::CreateDbAccessForUrl("sqlite:" + file, options));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->Connect(), 0);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  const auto size = [](const std::string& path) {
    std::error_code error;
    const auto n = std::filesystem::file_size(path, error);
    return error ? std::uintmax_t{0} : n;
  };
  // About 100 MB of rows: past the 64 MiB of WAL after which a checkpoint runs.
  constexpr int kBatches = 50;
  constexpr int kRows = 100;
  constexpr size_t kLength = 20000;
  // Polls `done` for up to a minute; true when it held.
  const auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  Rowset rowset(lp::rowset::SyslogColumns());
  bool checkpointSeen = false;
  for (int b = 0; b < kBatches; ++b) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, "w", b * kRows, kRows, kLength);
    ASSERT_EQ(syslog->StoreRows(&rowset), kRows);
    // Once the WAL holds the 8192 pages (8,216 bytes each with its frame
    // header) after which the checkpoint is asked for, the test waits until
    // it has copied them into the database file (about 64 MiB of distinct
    // pages: 60 MiB is nearly all of them). The thread runs beside the
    // stores, and on a busy machine it may not have started before the last
    // batch, which made what follows depend on the machine's speed.
    if (!checkpointSeen && size(file + "-wal") >= 8192u * 8216u) {
      ASSERT_TRUE(eventually([&] { return size(file) >= (60u << 20); })) << "no checkpoint within a minute";
      checkpointSeen = true;
    }
  }
  ASSERT_TRUE(checkpointSeen);
  // The rows reached the database file before the connection closed, and the
  // WAL started again from its beginning after the checkpoint: it does not
  // hold all of them.
  EXPECT_LT(size(file + "-wal"), std::uintmax_t{kBatches} * kRows * kLength);
  db->Disconnect();
  EXPECT_EQ(lp::testing::SqliteValue(file, "SELECT COUNT(*) || ' ' || SUM(LENGTH(MESSAGE)) FROM SYSLOG_MESSAGES"),
            std::to_string(kBatches * kRows) + " " + std::to_string(kBatches * kRows * kLength));
  EXPECT_EQ(log, "");
}

// Instances that share one server start at the same moment on an empty
// database: each makes the tables it needs while the others make them too,
// and none of them fails or warns for it.
TEST(ArchiveSharedServerTest, InstancesStartingAtOnceEachSetUpTheTables) {
  constexpr int kInstances = 8;
  constexpr int kRows = 10;
  const std::string url = SuiteServer().Url();
  for (int round = 0; round < 3; ++round) {
    SuiteServer().Query("DROP TABLE IF EXISTS syslog_messages, lp_archive_batches, lp_input_positions, lp_rule_state");
    std::mutex mutex;
    std::string problems;
    std::atomic<int> waiting{kInstances};
    std::vector<std::thread> instances;
    for (int i = 0; i < kInstances; ++i) {
      instances.emplace_back([&, i] {
        const auto problem = [&](const std::string& text) {
          std::lock_guard lock(mutex);
          problems += "instance " + std::to_string(i) + ": " + text + "\n";
        };
        lp::archive::Options options;
        options.log = [&](int level, const std::string& text) {
          if (level <= 1) problem(text);
        };
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();  // all at once
        try {
          auto states = lp::archive::RuleStateStore::Open(url);
          lp::archive::InputPosition found;
          lp::archive::ReadStoredPosition(url, "kafka:logs/" + std::to_string(i), found);
          DbAccessPtr db(lp::archive::CreateDbAccessForUrl(url, options));
          if (!db || db->Connect() != 0) return problem("no connection");
          RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
          Rowset rowset(lp::rowset::SyslogColumns());
          lp::testing::FillSyslog(rowset, "i" + std::to_string(i), 0, kRows);
          if (syslog->StoreRows(&rowset) != kRows) problem("rows refused");
        } catch (const std::exception& e) {
          problem(e.what());
        }
      });
    }
    for (std::thread& t : instances) t.join();
    EXPECT_EQ(problems, "") << "round " << round;
    EXPECT_EQ(SuiteServer().Value("SELECT COUNT(*) FROM syslog_messages"), std::to_string(kInstances * kRows));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ArchiveConcurrencyTest,
                         ::testing::Values(Kind::Sqlite, Kind::SpoolingSqlite, Kind::Postgres),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::Sqlite: return std::string("Sqlite");
                             case Kind::SpoolingSqlite: return std::string("SpoolingSqlite");
                             default: return std::string("Postgres");
                           }
                         });

}  // namespace
