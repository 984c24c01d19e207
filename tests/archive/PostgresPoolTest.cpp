// Stores of several threads into a PostgreSQL archive run on several
// connections at once, never more than the archive was given, and while the
// server goes away and comes back each thread's batches are stored once, in
// its order, with its own input mark and rule state.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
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
using namespace std::chrono_literals;

using lp::testing::Eventually;
using lp::testing::SuiteServer;

class PostgresPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SuiteServer().Running()) SuiteServer().Start();
    SuiteServer().Query(
        "DROP TABLE IF EXISTS syslog_messages, w3celf_entries, lp_archive_batches, lp_input_positions, lp_rule_state");
  }

  DbAccessPtr Open(size_t connections) {
    lp::archive::Options options;
    options.spoolPath = folder.File("log/LogicProcessor-spool.db");
    options.reconnectInterval = 0ms;
    options.connections = connections;
    options.log = [](int, const std::string&) {};
    DbAccessPtr db(lp::archive::CreateDbAccessForUrl(SuiteServer().Url(), options));
    if (db) db->Connect();
    return db;
  }
  long Spooled(const std::string& where) {
    return std::stol(lp::testing::SqliteValue(folder.File("log/LogicProcessor-spool.db"),
                                              "SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE " + where));
  }
  static long Number(const std::string& sql) { return std::stol(SuiteServer().Value(sql)); }

  lp::testing::TempFolder folder;
};

struct PgConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Three threads store at once while the table is locked: each store that
// has a connection of its own waits on the server, the others wait for a
// connection; once the lock goes every batch is stored.
TEST_F(PostgresPoolTest, StoresRunOnAsManyConnectionsAsGiven) {
  constexpr int kThreads = 3;
  for (size_t connections : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE("connections: " + std::to_string(connections));
    SetUp();
    DbAccessPtr db = Open(connections);
    ASSERT_NE(db, nullptr);
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    ASSERT_NE(syslog, nullptr);
    std::unique_ptr<PGconn, PgConnClose> holder(PQconnectdb(SuiteServer().Url().c_str()));
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE syslog_messages IN EXCLUSIVE MODE"));

    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Rowset rowset(lp::rowset::SyslogColumns());
        lp::testing::FillSyslog(rowset, "t" + std::to_string(t), 0, 5);
        stored += syslog->StoreRows(&rowset);
      });
    }
    const std::string waiting =
        "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'logicprocessor' AND wait_event_type = 'Lock'";
    EXPECT_TRUE(Eventually([&] { return Number(waiting) == static_cast<long>(connections); }));
    EXPECT_EQ(stored.load(), 0);
    PQclear(PQexec(holder.get(), "COMMIT"));
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), kThreads * 5);
    EXPECT_EQ(Number("SELECT COUNT(*) FROM syslog_messages"), kThreads * 5);
    // No more connections than given (those of the case before may take a moment to end).
    EXPECT_TRUE(Eventually([&] {
      return Number("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'logicprocessor'") ==
             static_cast<long>(connections);
    }));
    syslog.reset();
    db->Disconnect();
  }
}

// Stores made at once, or queued (each thread goes on and takes its
// batches' outcomes later, as the host does).
class PostgresPoolOutageTest : public PostgresPoolTest, public ::testing::WithParamInterface<bool> {};

// Four threads store their batches on four connections, each with its own
// input mark and rule state, while the server is killed and started again;
// one batch the server refuses for good. Every other row is stored once, each
// thread's in its order, and each thread's mark and state are its last batch's.
// What the threads are told adds up: every row stored, spooled (as many as
// the spool took) or refused, the refused batch's rows among the refused.
TEST_P(PostgresPoolOutageTest, AServerKilledUnderSeveralThreadsLosesAndDoublesNothing) {
  const bool queued = GetParam();
  constexpr int kThreads = 4;
  constexpr int kBatches = 80;
  constexpr int kRows = 10;
  DbAccessPtr db = Open(kThreads);
  ASSERT_NE(db, nullptr);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);
  const int64_t spooledBefore = lp::archive::GetStoreTotals().rowsSpooled;
  SuiteServer().Query("ALTER TABLE syslog_messages ADD CONSTRAINT no_666 CHECK (facility <> 666)");

  std::atomic<int> done{0};  // batches stored or refused, all threads
  std::atomic<int> raised{0};
  std::mutex toldMutex;
  lp::archive::StoreTotals told;  // what the threads were told, all of them
  std::atomic<int> phase{0};  // 1: stopped, 2: started again
  std::thread chaos([&] {
    Eventually([&] { return done.load() >= kThreads * kBatches / 5; });
    SuiteServer().Stop("immediate");
    phase = 1;
    Eventually([&] { return done.load() >= kThreads * kBatches * 3 / 5; });
    SuiteServer().Start();
    phase = 2;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "t" + std::to_string(t);
      lp::archive::InputPosition mark{"[" + std::to_string(t) + "/4]input", 0, "head"};
      int batch = 0;
      const lp::archive::RuleStateSource states = [&](EventRowset&) {
        return std::vector<lp::archive::RuleStateRow>{{name, "rule", mark.input, std::to_string(batch)}};
      };
      lp::archive::SetInputMark(&mark);
      lp::archive::SetRuleStateSource(&states);
      lp::archive::SetStoresQueued(queued);
      const lp::archive::StoreTotals before = lp::archive::GetStoreTotalsOfThisThread();
      lp::archive::StoreTotals mine;
      std::deque<int64_t> waiting;  // queued batches not yet taken
      const auto take = [&](size_t mostLeft) {
        while (waiting.size() > mostLeft) {
          lp::archive::StoreTotals outcome;
          EXPECT_TRUE(lp::archive::TakeQueuedStoreOutcome(waiting.front(), true, outcome));
          waiting.pop_front();
          mine.rowsStored += outcome.rowsStored;
          mine.rowsRefused += outcome.rowsRefused;
          mine.batchesRefused += outcome.batchesRefused;
          mine.rowsSpooled += outcome.rowsSpooled;
        }
      };
      Rowset rowset(lp::rowset::SyslogColumns());
      for (batch = 0; batch < kBatches; ++batch) {
        rowset.Clear();
        // Thread 0's batch 66 holds the row the server refuses.
        lp::testing::FillSyslog(rowset, name, t * 100000 + batch * kRows, kRows);
        mark.offset = (batch + 1) * 1000;
        try {
          syslog->StoreRows(&rowset);
        } catch (const std::exception&) {
          ++raised;
        }
        const int64_t number = lp::archive::GetStoreTotalsOfThisThread().batchesQueued;
        if (queued && (waiting.empty() || waiting.back() != number)) waiting.push_back(number);
        take(1);
        ++done;
        // Some batches of each thread while the server is away.
        if (batch == kBatches / 2) Eventually([&] { return phase.load() >= 1; });
        if (batch == kBatches * 3 / 4) Eventually([&] { return phase.load() >= 2; });
      }
      take(0);
      lp::archive::SetStoresQueued(false);
      const lp::archive::StoreTotals after = lp::archive::GetStoreTotalsOfThisThread();
      EXPECT_EQ(after.batchesQueued - before.batchesQueued, queued ? kBatches : 0);
      std::lock_guard lock(toldMutex);
      told.rowsStored += mine.rowsStored + after.rowsStored - before.rowsStored;
      told.rowsRefused += mine.rowsRefused + after.rowsRefused - before.rowsRefused;
      told.batchesRefused += mine.batchesRefused + after.batchesRefused - before.batchesRefused;
      told.rowsSpooled += mine.rowsSpooled + after.rowsSpooled - before.rowsSpooled;
      lp::archive::SetRuleStateSource(nullptr);
      lp::archive::SetInputMark(nullptr);
    });
  }
  for (auto& t : threads) t.join();
  chaos.join();
  syslog.reset();
  db->Disconnect();

  EXPECT_GT(lp::archive::GetStoreTotals().rowsSpooled, spooledBefore);  // some waited for the server
  EXPECT_EQ(told.rowsSpooled, lp::archive::GetStoreTotals().rowsSpooled - spooledBefore);
  // Refused either when stored (the store raises, or its outcome says so)
  // or when replayed (logged; it counted as spooled).
  EXPECT_LE(raised.load(), queued ? 0 : 1);
  EXPECT_LE(told.batchesRefused, 1);
  EXPECT_EQ(told.rowsRefused, told.batchesRefused * kRows);
  EXPECT_EQ(told.rowsStored + told.rowsRefused, kThreads * kBatches * kRows);
  EXPECT_EQ(Spooled("ERROR IS NULL"), 0);
  EXPECT_EQ(Spooled("ERROR LIKE '%no_666%' AND ROW_COUNT = 10"), 1);
  const long rows = kThreads * kBatches * kRows - kRows;
  EXPECT_EQ(Number("SELECT COUNT(*) FROM syslog_messages"), rows);
  EXPECT_EQ(Number("SELECT COUNT(DISTINCT message) FROM syslog_messages"), rows);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM (SELECT facility, lag(facility) OVER (PARTITION BY source_computer, "
                   "split_part(message, ' ', 1) ORDER BY id) AS previous FROM syslog_messages) s "
                   "WHERE previous >= facility"),
            0);
  for (int t = 0; t < kThreads; ++t) {
    lp::archive::InputPosition stored;
    ASSERT_TRUE(lp::archive::ReadStoredPosition(SuiteServer().Url(), "[" + std::to_string(t) + "/4]input", stored)) << t;
    EXPECT_EQ(stored.offset, kBatches * 1000) << t;
  }
  // The state of each thread's last batch (one spooled batch carries no state).
  EXPECT_EQ(Number("SELECT COUNT(*) FROM lp_rule_state WHERE state = '" + std::to_string(kBatches - 1) + "'"),
            kThreads);
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresPoolOutageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Queued" : "AtOnce"; });

}  // namespace
