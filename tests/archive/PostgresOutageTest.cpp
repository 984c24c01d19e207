// The PostgreSQL archive while the server goes away and comes back: batches
// wait in the spool, are replayed in order exactly once, and nothing is lost.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "ArchiveTestSupport.h"
#include "PgServer.h"
#include "logicprocessor/archive/Archive.h"

namespace {

using lp::rowset::Rowset;
using lp::testing::DbAccessPtr;
using lp::testing::RecordsetPtr;
using namespace std::chrono_literals;

using lp::testing::Eventually;
using lp::testing::SuiteServer;

class PostgresOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SuiteServer().Running()) SuiteServer().Start();
    SuiteServer().Query("DROP TABLE IF EXISTS syslog_messages, w3celf_entries, lp_archive_batches");
  }
  void TearDown() override {
    if (!SuiteServer().Running()) SuiteServer().Start();
  }

  DbAccessPtr Open(bool withSpool = true, std::chrono::milliseconds statementTimeout = 30s) {
    lp::archive::Options options;
    if (withSpool) options.spoolPath = spool;
    options.statementTimeout = statementTimeout;
    options.reconnectInterval = 0ms;
    options.log = [this](int level, const std::string& text) {
      std::lock_guard lock(mutex);
      log += std::to_string(level) + " " + text + "\n";
    };
    DbAccessPtr db(lp::archive::CreateDbAccessForUrl(SuiteServer().Url(), options));
    if (db) db->Connect();
    return db;
  }

  long Spooled(const char* where = "ERROR IS NULL") {
    return std::stol(lp::testing::SqliteValue(spool, std::string("SELECT COUNT(*) FROM SPOOLED_BATCHES WHERE ") + where));
  }
  long Stored() { return std::stol(SuiteServer().Value("SELECT COUNT(*) FROM syslog_messages")); }
  std::string Log() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Stores `rows` syslog rows numbered on from the last ones (FACILITY is the number).
  int32_t StoreNumbered(ArchiveRecordset& syslog, int rows) {
    numbered.Clear();
    lp::testing::FillSyslog(numbered, "m", next, rows);
    next += rows;
    return syslog.StoreRows(&numbered);
  }

  Rowset numbered{lp::rowset::SyslogColumns()};
  int next = 0;
  lp::testing::TempFolder folder;
  std::string spool = folder.File("log/LogicProcessor-spool.db");
  std::mutex mutex;
  std::string log;
};

TEST_F(PostgresOutageTest, BatchesWaitInTheSpoolAndAreReplayedInOrder) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);
  auto store = [&](int rows) { return StoreNumbered(*syslog, rows); };
  EXPECT_EQ(store(10), 10);

  SuiteServer().Stop("immediate");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store(10), 10);
  EXPECT_TRUE(db->IsConnected());  // the spool takes rows
  EXPECT_EQ(Spooled(), 5);
  EXPECT_NE(Log().find("batches wait in the spool"), std::string::npos) << Log();

  SuiteServer().Start();
  EXPECT_EQ(Stored(), 10);
  EXPECT_EQ(store(10), 10);  // replays the five, then stores this one
  EXPECT_EQ(Spooled(), 0);
  EXPECT_NE(Log().find("replayed 5 spooled batches"), std::string::npos) << Log();

  auto rows = SuiteServer().Query("SELECT facility FROM syslog_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 70u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

// Once the last spooled batch is replayed, the spool gives its space back.
// Sends `signal` to the server's postmaster and each of its processes.
void SignalServer(int signal) {
  std::ifstream pidFile(SuiteServer().Folder() + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  ASSERT_GT(postmaster, 0);
  std::vector<pid_t> pids{postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    // "PID (NAME) STATE PPID ...": the server's names hold no spaces.
    if (stat >> pid >> name >> state >> parent && parent == postmaster) pids.push_back(std::stoi(pid));
  }
  for (pid_t pid : pids) kill(pid, signal);
}

// A server that stops answering (its processes paused) holds no batch past
// the statement timeout and a little more: the batch goes to the spool, the
// connection is given up, and once the server runs again the batch is
// replayed, each row stored once.
TEST_F(PostgresOutageTest, APausedServerHoldsNoBatchPastTheTimeout) {
  DbAccessPtr db = Open(true, 1s);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);
  auto store = [&](int rows) { return StoreNumbered(*syslog, rows); };
  EXPECT_EQ(store(10), 10);
  SignalServer(SIGSTOP);
  auto paused = std::async(std::launch::async, [&] { return store(10); });
  const bool ended = paused.wait_for(60s) == std::future_status::ready;
  SignalServer(SIGCONT);
  ASSERT_TRUE(ended) << "the store waited for a paused server";
  EXPECT_EQ(paused.get(), 10);
  EXPECT_EQ(Spooled(), 1);
  EXPECT_NE(Log().find("did not answer in time"), std::string::npos) << Log();

  EXPECT_EQ(store(10), 10);  // replays the spooled batch first
  EXPECT_EQ(Spooled(), 0);
  auto rows = SuiteServer().Query("SELECT facility FROM syslog_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

// A server that answers but cannot run the statement in time (the table
// locked by another session) ends it at the statement timeout: the batch
// goes to the spool and is replayed once the lock goes.
TEST_F(PostgresOutageTest, AStatementPastItsTimeoutIsEndedAndItsBatchSpooled) {
  DbAccessPtr db = Open(true, 1s);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);
  auto store = [&](int rows) { return StoreNumbered(*syslog, rows); };
  EXPECT_EQ(store(10), 10);
  std::unique_ptr<PGconn, void (*)(PGconn*)> locker(PQconnectdb(SuiteServer().Url().c_str()), PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
  PGresult* locked = PQexec(locker.get(), "BEGIN; LOCK TABLE syslog_messages IN ACCESS EXCLUSIVE MODE");
  const ExecStatusType lockStatus = PQresultStatus(locked);
  PQclear(locked);
  ASSERT_EQ(lockStatus, PGRES_COMMAND_OK) << PQerrorMessage(locker.get());
  EXPECT_EQ(store(10), 10);
  EXPECT_EQ(Spooled(), 1);
  EXPECT_NE(Log().find("statement timeout"), std::string::npos) << Log();
  PQclear(PQexec(locker.get(), "COMMIT"));
  locker.reset();
  EXPECT_EQ(store(10), 10);  // replays the spooled batch first
  EXPECT_EQ(Spooled(), 0);
  auto rows = SuiteServer().Query("SELECT facility FROM syslog_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

TEST_F(PostgresOutageTest, AReplayedSpoolGivesItsSpaceBack) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  ASSERT_NE(syslog, nullptr);
  Rowset rowset(lp::rowset::SyslogColumns());
  const auto spoolBytes = [&] {
    std::error_code e1, e2;
    const auto db = std::filesystem::file_size(spool, e1);
    const auto wal = std::filesystem::file_size(spool + "-wal", e2);
    return (e1 ? 0 : db) + (e2 ? 0 : wal);
  };
  SuiteServer().Stop("immediate");
  int next = 0;
  for (int i = 0; i < 40; ++i) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, std::string(2000, 'x'), next, 50);
    next += 50;
    ASSERT_EQ(syslog->StoreRows(&rowset), 50);
  }
  const auto full = spoolBytes();
  EXPECT_GT(full, 4u << 20);
  SuiteServer().Start();
  rowset.Clear();
  lp::testing::FillSyslog(rowset, "after", next, 1);
  EXPECT_EQ(syslog->StoreRows(&rowset), 1);  // replays the forty first
  EXPECT_EQ(Spooled(), 0);
  EXPECT_EQ(Stored(), 40 * 50 + 1);
  EXPECT_LT(spoolBytes(), 1u << 20) << "from " << full << "\n" << Log();
}

TEST_F(PostgresOutageTest, SpooledBatchesAreReplayedOnConnectAndDisconnect) {
  {
    DbAccessPtr db = Open();
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    SuiteServer().Stop("immediate");
    Rowset rowset(lp::rowset::SyslogColumns());
    lp::testing::FillSyslog(rowset, "m", 0, 25);
    EXPECT_EQ(syslog->StoreRows(&rowset), 25);
    syslog.reset();
    db->Disconnect();  // the server is still away: the batch stays
    EXPECT_EQ(Spooled(), 1);
  }
  SuiteServer().Start();
  {
    // The next run replays when it connects and opens the recordset.
    DbAccessPtr db = Open();
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    EXPECT_EQ(Spooled(), 0);
    EXPECT_EQ(Stored(), 25);
    SuiteServer().Stop("immediate");
    Rowset rowset(lp::rowset::SyslogColumns());
    lp::testing::FillSyslog(rowset, "m", 25, 5);
    syslog->StoreRows(&rowset);
    SuiteServer().Start();
    syslog.reset();
    db->Disconnect();  // the server answers again: Disconnect replays
    EXPECT_EQ(Spooled(), 0);
    EXPECT_EQ(Stored(), 30);
  }
}

TEST_F(PostgresOutageTest, AServerKilledDuringARunLosesAndDoublesNothing) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  constexpr int kBatches = 120;
  constexpr int kRows = 100;
  std::atomic<int> stored{0};
  std::atomic<int> phase{0};  // 1: stopped, 2: started again
  std::thread chaos([&] {
    Eventually([&] { return stored.load() >= 20; });
    SuiteServer().Stop("immediate");
    phase = 1;
    Eventually([&] { return stored.load() >= 60; });
    SuiteServer().Start();
    phase = 2;
  });
  Rowset rowset(lp::rowset::SyslogColumns());
  int failures = 0;
  for (int b = 0; b < kBatches; ++b) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, "row", b * kRows, kRows);
    try {
      syslog->StoreRows(&rowset);
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << "batch " << b << ": " << e.what();
    }
    stored = b + 1;
    if (b == 40) {
      EXPECT_TRUE(Eventually([&] { return phase.load() >= 1; }));
    }
    if (b == 80) {
      EXPECT_TRUE(Eventually([&] { return phase.load() >= 2; }));
    }
  }
  chaos.join();
  syslog.reset();
  db->Disconnect();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Spooled(), 0);
  EXPECT_EQ(Spooled("1 = 1"), 0);
  EXPECT_EQ(Stored(), kBatches * kRows);
  EXPECT_EQ(SuiteServer().Value("SELECT COUNT(DISTINCT message) FROM syslog_messages"),
            std::to_string(kBatches * kRows));
  // In order: the key grows with the row number.
  EXPECT_EQ(SuiteServer().Value("SELECT COUNT(*) FROM (SELECT facility, lag(facility) OVER (ORDER BY id) AS "
                           "previous FROM syslog_messages) s WHERE previous >= facility"),
            "0");
}

TEST_F(PostgresOutageTest, ABatchTheServerAlreadyCommittedIsNotReplayedAgain) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  SuiteServer().Stop("immediate");
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "first", 0, 8);
  syslog->StoreRows(&rowset);
  ASSERT_EQ(Spooled(), 1);
  // As if the server had committed the batch and only the answer was lost.
  const std::string id = lp::testing::SqliteValue(spool, "SELECT BATCH_ID FROM SPOOLED_BATCHES");
  SuiteServer().Start();
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  SuiteServer().Query("INSERT INTO lp_archive_batches (batch_id) VALUES ('" + id + "')");

  rowset.Clear();
  lp::testing::FillSyslog(rowset, "second", 8, 3);
  EXPECT_EQ(syslog->StoreRows(&rowset), 3);
  EXPECT_EQ(Spooled(), 0);
  EXPECT_EQ(Stored(), 3);
}

TEST_F(PostgresOutageTest, WithoutASpoolAStoreFailsWhileTheServerIsAway) {
  DbAccessPtr db = Open(false);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 0, 4);
  SuiteServer().Stop("immediate");
  try {
    syslog->StoreRows(&rowset);
    ADD_FAILURE() << "a store without server and spool succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no spool"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db->IsConnected());
  SuiteServer().Start();
  EXPECT_EQ(syslog->StoreRows(&rowset), 4);  // reconnects
  EXPECT_TRUE(db->IsConnected());
  EXPECT_EQ(Stored(), 4);
}

TEST_F(PostgresOutageTest, WithNeitherServerNorSpoolConnectFails) {
  SuiteServer().Stop("immediate");
  lp::archive::Options options;
  options.spoolPath = "/proc/no-such-place/spool.db";
  options.log = [](int, const std::string&) {};
  DbAccessPtr db(lp::archive::CreateDbAccessForUrl(SuiteServer().Url(), options));
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->Connect(), 0);
  EXPECT_FALSE(db->IsConnected());
}

TEST_F(PostgresOutageTest, ABatchTheServerRefusesIsKeptWithItsError) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  SuiteServer().Query("ALTER TABLE syslog_messages ADD CONSTRAINT no_666 CHECK (facility <> 666)");
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 660, 10);
  try {
    syslog->StoreRows(&rowset);
    ADD_FAILURE() << "the server took a row its constraint refuses";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("kept in the spool"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Spooled(), 0);  // not queued for replay: it would be refused again
  EXPECT_EQ(Spooled("ERROR LIKE '%no_666%' AND ROW_COUNT = 10"), 1);
  rowset.Clear();
  lp::testing::FillSyslog(rowset, "m", 0, 10);
  EXPECT_EQ(syslog->StoreRows(&rowset), 10);
  EXPECT_EQ(Stored(), 10);
}

TEST_F(PostgresOutageTest, ABatchRefusedAtCommitIsKeptAndTheConnectionGoesOn) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  // A check that only runs when the transaction commits.
  SuiteServer().Query(
      "CREATE OR REPLACE FUNCTION refuse_667() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.facility = 667 THEN RAISE EXCEPTION 'no 667 at commit'; END IF; RETURN NULL; END $$");
  SuiteServer().Query(
      "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON syslog_messages DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION refuse_667()");
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 660, 10);
  EXPECT_THROW(syslog->StoreRows(&rowset), std::runtime_error);
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Spooled("ERROR LIKE '%no 667 at commit%' AND ROW_COUNT = 10"), 1);
  // Its id was rolled back with it.
  const std::string id = lp::testing::SqliteValue(spool, "SELECT BATCH_ID FROM SPOOLED_BATCHES");
  EXPECT_EQ(SuiteServer().Value("SELECT COUNT(*) FROM lp_archive_batches WHERE batch_id = '" + id + "'"), "0");
  for (int first = 0; first < 30; first += 10) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, "m", first, 10);
    EXPECT_EQ(syslog->StoreRows(&rowset), 10);
  }
  EXPECT_EQ(Stored(), 30);
  EXPECT_EQ(Log().find("lost the connection"), std::string::npos) << Log();
}

TEST_F(PostgresOutageTest, AConnectionLostWhileRowsStreamKeepsTheWholeBatch) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  // The server's process ends itself at row 500, when the first rows are
  // in and more are still being encoded and sent.
  SuiteServer().Query(
      "CREATE OR REPLACE FUNCTION end_at_500() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.facility = 500 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
      "RETURN NEW; END $$");
  SuiteServer().Query("CREATE TRIGGER end_at_500 BEFORE INSERT ON syslog_messages FOR EACH ROW EXECUTE FUNCTION end_at_500()");
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "long", 0, 1000, 2000);  // 2 MB of rows
  EXPECT_EQ(syslog->StoreRows(&rowset), 1000);
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Spooled("ERROR IS NULL AND ROW_COUNT = 1000"), 1);
  EXPECT_NE(Log().find("lost the connection"), std::string::npos) << Log();

  SuiteServer().Query("DROP TRIGGER end_at_500 ON syslog_messages");
  rowset.Clear();
  lp::testing::FillSyslog(rowset, "long", 1000, 10, 2000);
  EXPECT_EQ(syslog->StoreRows(&rowset), 10);  // the spooled batch first, whole
  EXPECT_EQ(Spooled("1 = 1"), 0);
  EXPECT_EQ(SuiteServer().Value("SELECT COUNT(DISTINCT facility) || ' ' || COUNT(*) || ' ' || MIN(length(message)) "
                           "FROM syslog_messages"),
            "1010 1010 2000");
}

TEST_F(PostgresOutageTest, TheBatchTableKeepsOnlyRecentIds) {
  DbAccessPtr db = Open();
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  long most = 0;
  for (int batch = 0; batch < 100; ++batch) {
    rowset.Clear();
    lp::testing::FillSyslog(rowset, "m", batch * 3, 3);
    ASSERT_EQ(syslog->StoreRows(&rowset), 3);
    most = std::max(most, std::stol(SuiteServer().Value("SELECT COUNT(*) FROM lp_archive_batches")));
  }
  EXPECT_EQ(Stored(), 300);
  // Ids of confirmed batches are deleted a group at a time.
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 40);
  db->Disconnect();
  EXPECT_EQ(SuiteServer().Value("SELECT COUNT(*) FROM lp_archive_batches"), "0");
}

// The test server works from a build folder only its owner can reach (a
// build inside a private home): the server, which runs as postgres when the
// tests run as root, keeps its template and data in the temporary folder.
TEST(TestServerTest, StartsWhenTheBuildFolderIsPrivate) {
  lp::testing::TempFolder privateBuild;
  std::filesystem::permissions(privateBuild.Path(), std::filesystem::perms::owner_all);
  const char* saved = std::getenv("LP_BINARY_DIR");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("LP_BINARY_DIR", privateBuild.Path().c_str(), 1);
  std::string started;
  try {
    lp::testing::PgServer server;
    started = server.Query("SELECT 'up'").at(0).at(0);
  } catch (const std::exception& error) {
    started = error.what();
  }
  if (saved != nullptr) {
    setenv("LP_BINARY_DIR", previous.c_str(), 1);
  } else {
    unsetenv("LP_BINARY_DIR");
  }
  EXPECT_EQ(started, "up");
}

}  // namespace
