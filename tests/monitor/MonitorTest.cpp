// The monitor component: each report a row of MONITOR_DATA or SYSLOG_TOTALS,
// running totals per computer, and the Prometheus file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ArchiveTestSupport.h"
#include "PgServer.h"
#include "logicprocessor/MonitorData.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/monitor/Monitor.h"
#include "logicprocessor/monitor/Totals.h"

namespace {

// FakeGeneralSettings copies both strings when it is constructed, so a test sets them before it
// creates the manager; later changes do not reach an existing object.
std::string settingsUrl;
std::string settingsLogDirectory;

// The private destructor leaves Release as the way to end an object, which therefore must come
// from new. The pointers it hands out point into its own strings and are valid until Release.
class FakeGeneralSettings final : public IGeneralSettings {
 public:
  // Widens the strings one char at a time, which is right for ASCII text only.
  FakeGeneralSettings()
      : url(settingsUrl.begin(), settingsUrl.end()), log(settingsLogDirectory.begin(), settingsLogDirectory.end()) {}
  void Release() override { delete this; }
  const char16_t* GetLogDirectory() override { return log.c_str(); }
  bool IsDebugLogging() override { return false; }
  const char16_t* GetDatabaseUrl() override { return url.c_str(); }
  CommandLimits GetCommandLimits() override { return CommandLimits{0, 32, 256, 50}; }
  bool IsCommandErrorOutputLogged() override { return false; }

 private:
  ~FakeGeneralSettings() = default;
  std::u16string url;
  std::u16string log;
};

}  // namespace

// Stands outside the unnamed namespace and has C linkage, so that other parts of the program can
// link to it. The caller owns the new object and ends it with Release.
extern "C" IGeneralSettings* CreateGeneralSettings() { return new FakeGeneralSettings(); }

namespace {

using Rows = std::vector<std::vector<std::string>>;

using lp::testing::SuiteServer;

// Lets unique_ptr end a manager through the library's own function. Ending a manager also stores
// the reports it still holds, so the tests use reset() as a step before they query.
struct ManagerDestroy {
  void operator()(IMonitorDataManager* m) const { DestroyMonitorDataManager(m); }
};
using ManagerPtr = std::unique_ptr<IMonitorDataManager, ManagerDestroy>;

enum class Kind { Sqlite, Postgres };

// Runs the same tests against SQLite and PostgreSQL. Managers are locals of the test bodies, so
// they end, and store what they hold, before the folder member with their files goes.
class MonitorTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // The totals belong to the process and not to a manager, so those of an earlier test would be
    // counted in otherwise.
    lp::monitor::ResetTotals();
    if (GetParam() == Kind::Postgres) {
      // The server is shared by the suite, so the tables of the test before are dropped; SQLite
      // starts with a new file in a new folder. PostgreSQL folds unquoted names to lower case, so
      // MONITOR_DATA in a query is this monitor_data.
      SuiteServer().Query("DROP TABLE IF EXISTS monitor_data, syslog_totals, lp_archive_batches");
      options.databaseUrl = SuiteServer().Url();
    } else {
      options.databaseUrl = "sqlite:" + folder.File("archive.db");
    }
    // The spool stays a local file for both backends.
    options.spoolPath = folder.File("spool.db");
    options.log = [](int, const std::string&) {};
    options.storeInterval = std::chrono::milliseconds(0);  // each batch's reports stored when it ends
  }
  // Reads the archive past the manager, so it sees what is stored and not what is held. Values
  // come back as text, which lets both backends share one expected result.
  Rows Query(const std::string& sql) {
    if (GetParam() == Kind::Postgres) return SuiteServer().Query(sql);
    return lp::testing::SqliteQuery(folder.File("archive.db"), sql);
  }

  lp::testing::TempFolder folder;
  lp::monitor::MonitorOptions options;
};

TEST_P(MonitorTest, EachReportIsARowAndAddsToTheTotals) {
  // Two managers write to the same archive and add to the same totals, but each holds its own
  // reports and needs its own ReportsDone.
  ManagerPtr syslog(lp::monitor::CreateMonitorDataManagerWith(options));
  ManagerPtr w3c(lp::monitor::CreateMonitorDataManagerWith(options));
  ASSERT_NE(syslog, nullptr);
  ASSERT_NE(w3c, nullptr);
  // Three batches as the engine reports them: per syslog computer the totals
  // when it received rows, then the monitor data; per W3C processor the data.
  // PC1 receives nothing in the second batch: nothing of it is stored.
  struct Report {
    const char16_t* computer;
    int received, archived, discarded;
    int levels[6];  // 4, 3, 2, 1, other, 5 as the call takes them
  };
  // The apostrophe in PC'2 would end an SQL string, so the name shows that texts reach the
  // database intact.
  const Report batches[3][2] = {
      {{u"PC1", 10, 6, 4, {1, 2, 0, 3, 0, 0}}, {u"PC'2", 5, 5, 0, {0, 0, 0, 0, 5, 0}}},
      {{u"PC1", 0, 0, 0, {0, 0, 0, 0, 0, 0}}, {u"PC'2", 7, 2, 5, {0, 0, 1, 0, 0, 1}}},
      {{u"PC1", 3, 1, 2, {0, 0, 0, 0, 0, 1}}, {u"PC'2", 1, 0, 1, {0, 0, 0, 0, 0, 0}}},
  };
  // Goes up with each syslog report, from 0 to 5 over the three batches, so REPORTED_AT tells the
  // rows apart.
  int minute = 0;
  for (const auto& batch : batches) {
    for (const Report& r : batch) {
      // Comes before the monitor data of the same computer, and only when rows were received. That
      // is what later separates a computer whose rows were all discarded from one that was idle.
      if (r.received > 0) syslog->SendSyslogTotals(r.archived, r.computer, r.received, r.discarded);
      const EventTimestamp at{2024, 5, 17, 10, static_cast<uint16_t>(minute++), 0, 0};
      // The row count is what was kept: PC1 in the first batch received 10 and discarded 4, so 6.
      syslog->SendMonitorData(r.received - r.discarded, r.levels[0], r.levels[1], r.levels[2], r.levels[3],
                              r.levels[4], r.levels[5], u"Syslog", r.computer, 0, 0, at, 0, 1);
    }
    w3c->SendMonitorData(40, 0, 0, 0, 0, 40, 0, u"W3C", u"Web \u00e9", 0, 0,
                         EventTimestamp{2024, 5, 17, 11, 0, 0, 0}, 0, 1);
    // A batch's reports are stored when it ends, together (the first batch
    // makes the tables).
    const std::string lastReport = "SELECT COUNT(*) FROM MONITOR_DATA WHERE COMPUTER = 'PC''2' AND "
                                   "REPORTED_AT LIKE '%10:0" + std::to_string(minute - 1) + ":00%'";
    // Before the first batch is stored there is no table to query. After the second batch's
    // reports minute is 4, so the query looks for 10:03:00 and must not find it before
    // ReportsDone.
    if (&batch != &batches[0]) {
      EXPECT_EQ(Query(lastReport), (Rows{{"0"}}));
    }
    syslog->ReportsDone();
    w3c->ReportsDone();
    EXPECT_EQ(Query(lastReport), (Rows{{"1"}}));
  }

  // Six syslog reports give five rows. PC1's idle one at 10:02 is left out, while PC'2 at 10:05
  // has a row of zeros, because its totals said that one row was received and discarded.
  EXPECT_EQ(Query("SELECT ROWS_COUNT, ARCHIVED_LEVEL4, ARCHIVED_LEVEL3, ARCHIVED_LEVEL2, ARCHIVED_LEVEL1, "
                  "ARCHIVED_OTHER_LEVEL, ARCHIVED_LEVEL5, KIND, COMPUTER, RESERVED1, RESERVED2, REPORTED_AT, "
                  "RESERVED3, VERSION FROM MONITOR_DATA WHERE KIND = 'Syslog' ORDER BY ID"),
            (Rows{{"6", "1", "2", "0", "3", "0", "0", "Syslog", "PC1", "0", "0", "2024-05-17 10:00:00.000000000", "0", "1"},
                  {"5", "0", "0", "0", "0", "5", "0", "Syslog", "PC'2", "0", "0", "2024-05-17 10:01:00.000000000", "0", "1"},
                  {"2", "0", "0", "1", "0", "0", "1", "Syslog", "PC'2", "0", "0", "2024-05-17 10:03:00.000000000", "0", "1"},
                  {"1", "0", "0", "0", "0", "0", "1", "Syslog", "PC1", "0", "0", "2024-05-17 10:04:00.000000000", "0", "1"},
                  {"0", "0", "0", "0", "0", "0", "0", "Syslog", "PC'2", "0", "0", "2024-05-17 10:05:00.000000000", "0", "1"}}));
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(ROWS_COUNT) FROM MONITOR_DATA WHERE KIND = 'W3C'"), (Rows{{"3", "120"}}));
  EXPECT_EQ(Query("SELECT COMPUTER, RECEIVED, ARCHIVED, DISCARDED FROM SYSLOG_TOTALS ORDER BY ID"),
            (Rows{{"PC1", "10", "6", "4"}, {"PC'2", "5", "5", "0"}, {"PC'2", "7", "2", "5"},
                  {"PC1", "3", "1", "2"}, {"PC'2", "1", "0", "1"}}));
  // The call for totals takes no time, so only the form of the stored time can be checked.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM SYSLOG_TOTALS WHERE REPORTED_AT LIKE '2%-%-% %:%:%.000000000'"),
            (Rows{{"5"}}));

  // The expected order has PC'2 before PC1, as an apostrophe sorts below the digit 1, and the W3C
  // processor last.
  auto totals = lp::monitor::GetTotals();
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals[0].computer, u"PC'2");
  EXPECT_EQ(totals[0].kind, u"Syslog");
  EXPECT_EQ(totals[0].reports, 3);
  // Sums over the three batches: received 5 + 7 + 1 = 13, archived 5 + 2 + 0 = 7, discarded 0 + 5
  // + 1 = 6.
  EXPECT_EQ(totals[0].received, 13);
  EXPECT_EQ(totals[0].archived, 7);
  EXPECT_EQ(totals[0].discarded, 6);
  EXPECT_EQ(totals[0].rows, 7);
  // The index is the level itself, with 0 for the other levels. This differs from the order of the
  // call's arguments, which is 4, 3, 2, 1, other, 5.
  EXPECT_EQ(totals[0].archivedByLevel[0], 5);
  EXPECT_EQ(totals[0].archivedByLevel[2], 1);
  EXPECT_EQ(totals[0].archivedByLevel[5], 1);
  EXPECT_EQ(totals[1].computer, u"PC1");
  EXPECT_EQ(totals[1].received, 13);
  EXPECT_EQ(totals[1].archivedByLevel[4], 1);
  EXPECT_EQ(totals[1].archivedByLevel[3], 2);
  EXPECT_EQ(totals[1].archivedByLevel[1], 3);
  EXPECT_EQ(totals[2].kind, u"W3C");
  EXPECT_EQ(totals[2].rows, 120);
  // Only SendSyslogTotals brings a received count, and the W3C manager never calls it.
  EXPECT_EQ(totals[2].received, 0);
}

TEST_P(MonitorTest, AReportSentAgainIsNotCountedTwice) {
  // A MONITOR_DATA someone made with a column of another type refuses reports.
  if (GetParam() == Kind::Postgres) {
    SuiteServer().Query("CREATE TABLE monitor_data (id BIGINT, rows_count TEXT)");
  } else {
    sqlite3* db = nullptr;
    sqlite3_open(folder.File("archive.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE MONITOR_DATA (ID INTEGER PRIMARY KEY, ROWS_COUNT BLOB)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
  const EventTimestamp at{2024, 5, 17, 10, 0, 0, 0};
  manager->SendSyslogTotals(4, u"PC1", 10, 6);
  manager->SendMonitorData(4, 0, 0, 0, 0, 4, 0, u"Syslog", u"PC1", 0, 0, at, 0, 1);
  // With a store interval of 0 the batch is stored inside ReportsDone, so the database's refusal
  // comes out here and not from the Send calls.
  EXPECT_THROW(manager->ReportsDone(), std::invalid_argument);
  // Totals grow only once the reports are stored. Counting them earlier would count the kept
  // reports again when they are sent the next time.
  EXPECT_TRUE(lp::monitor::GetTotals().empty());
  // Neither table took anything of the batch.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM SYSLOG_TOTALS"), (Rows{{"0"}}));

  // Query can drop the table on the server; for SQLite this statement does nothing and the block
  // below drops the table over a connection of its own.
  Query(GetParam() == Kind::Postgres ? "DROP TABLE monitor_data" : "SELECT 1");
  if (GetParam() == Kind::Sqlite) {
    sqlite3* db = nullptr;
    sqlite3_open(folder.File("archive.db").c_str(), &db);
    sqlite3_exec(db, "DROP TABLE MONITOR_DATA", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // The manager kept the batch's reports: the next batch's add to them.
  manager->SendSyslogTotals(1, u"PC1", 2, 1);
  manager->SendMonitorData(1, 0, 0, 0, 0, 1, 0, u"Syslog", u"PC1", 0, 0, at, 0, 1);
  // A computer with no rows and no totals in the batch: it gets neither a row nor an entry in the
  // totals.
  manager->SendMonitorData(0, 0, 0, 0, 0, 0, 0, u"Syslog", u"PC9", 0, 0, at, 0, 1);
  manager->ReportsDone();
  auto totals = lp::monitor::GetTotals();
  ASSERT_EQ(totals.size(), 1u);
  // The refused batch and this one add up: received 10 + 2 = 12, archived 4 + 1 = 5, discarded 6 +
  // 1 = 7. They are stored as a single row in each table.
  EXPECT_EQ(totals[0].received, 12);
  EXPECT_EQ(totals[0].archived, 5);
  EXPECT_EQ(totals[0].rows, 5);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM MONITOR_DATA"), (Rows{{"1"}}));
  EXPECT_EQ(Query("SELECT RECEIVED, ARCHIVED, DISCARDED FROM SYSLOG_TOTALS"), (Rows{{"12", "5", "7"}}));

  // Reports whose batch never ended are stored when the manager ends.
  manager->SendMonitorData(3, 0, 0, 0, 0, 3, 0, u"Syslog", u"PC1", 0, 0, at, 0, 1);
  manager.reset();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM MONITOR_DATA"), (Rows{{"2"}}));
}

// Batches that end within the store interval: their reports wait, each
// batch's its own rows, and go together when the interval has passed (with
// no further batch) or when the manager ends.
TEST_P(MonitorTest, ReportsOfQuickBatchesWaitAndGoTogetherWithNoneLost) {
  const EventTimestamp at{2024, 5, 17, 10, 0, 0, 0};
  struct Case {
    const char16_t* computer;
    const char* name;
    std::chrono::milliseconds interval;
    bool endManager;  // else the timer stores them
  };
  // An hour cannot pass during the test, so PC1's waiting rows can leave only when the manager
  // ends. PC2's interval of 50 ms leaves them to the timer, with the manager still alive.
  for (const Case c : {Case{u"PC1", "PC1", std::chrono::hours(1), true},
                       Case{u"PC2", "PC2", std::chrono::milliseconds(50), false}}) {
    const auto batch = [&](IMonitorDataManager& m, int received) {
      m.SendSyslogTotals(received, c.computer, received, 0);
      m.SendMonitorData(received, 0, 0, 0, 0, received, 0, u"Syslog", c.computer, 0, 0, at, 0, 1);
      // An idle computer in each batch must leave no trace, neither a row nor an entry in the
      // totals, even when batches wait together.
      m.SendMonitorData(0, 0, 0, 0, 0, 0, 0, u"Syslog", u"idle", 0, 0, at, 0, 1);
      m.ReportsDone();
    };
    const std::string data = std::string("SELECT ROWS_COUNT FROM MONITOR_DATA WHERE COMPUTER = '") + c.name + "' ORDER BY ID";
    const std::string totals =
        std::string("SELECT RECEIVED, ARCHIVED FROM SYSLOG_TOTALS WHERE COMPUTER = '") + c.name + "' ORDER BY ID";
    // Must be set before the manager is created, as the options are handed over there.
    options.storeInterval = c.interval;
    ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
    batch(*manager, 3);  // the first store goes at once
    EXPECT_EQ(Query(data), (Rows{{"3"}}));
    batch(*manager, 4);
    batch(*manager, 5);
    if (c.endManager) {
      EXPECT_EQ(Query(data), (Rows{{"3"}}));
      manager.reset();
    } else {
      // Polls because the timer may run late on a busy machine; the loop ends as soon as three
      // rows are there and gives up after 30 seconds. It watches MONITOR_DATA only, so the check
      // of SYSLOG_TOTALS below relies on both tables being stored together.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Query(data).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Waiting batches keep their own rows, 3, 4 and 5, and are not summed into one of 12. Only the
    // totals add them up.
    EXPECT_EQ(Query(data), (Rows{{"3"}, {"4"}, {"5"}})) << c.name;
    EXPECT_EQ(Query(totals), (Rows{{"3", "3"}, {"4", "4"}, {"5", "5"}})) << c.name;
    // Ends the manager of the timer case; in the other case the pointer is already empty and
    // nothing happens.
    manager.reset();
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM MONITOR_DATA WHERE COMPUTER = 'idle'"), (Rows{{"0"}}));
  const auto all = lp::monitor::GetTotals();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& t : all) {
    EXPECT_EQ(t.reports, 3);
    EXPECT_EQ(t.received, 12);
  }
}

// The timer does not store a batch whose reports are still coming: a
// computer's report of no rows after its totals is a row as well. (Should
// the timer not come round during the pause, nothing is cut either.)
TEST_P(MonitorTest, TheTimerCutsNoBatchWhoseReportsAreStillComing) {
  options.storeInterval = std::chrono::milliseconds(20);
  ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
  const EventTimestamp at{2024, 5, 17, 10, 0, 0, 0};
  const auto batch = [&](bool pause) {
    manager->SendSyslogTotals(0, u"PC1", 1, 1);  // its one row was discarded
    // Ten intervals long, so the timer has ample time to come round between the two halves of the
    // batch.
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the timer is due meanwhile
    // This report has no rows, so it becomes a row only because the totals of PC1 came earlier in
    // the same batch. Were the batch cut during the pause, it would look like an idle computer and
    // be lost, leaving two rows instead of three.
    manager->SendMonitorData(0, 0, 0, 0, 0, 0, 0, u"Syslog", u"PC1", 0, 0, at, 0, 2);
    manager->ReportsDone();
  };
  batch(false);  // stored at once
  batch(false);  // waits for the timer
  batch(true);
  manager.reset();
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(ROWS_COUNT) FROM MONITOR_DATA"), (Rows{{"3", "0"}}));
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(DISCARDED) FROM SYSLOG_TOTALS"), (Rows{{"3", "3"}}));
}

// More computers than a manager holds reports of: the held ones are stored
// before the bound would be passed, the names of computers are let go once
// nothing of them is held, and every report is a row of its own.
TEST_P(MonitorTest, ReportsOfMoreComputersThanAreHeldAreAllStored) {
  ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
  const EventTimestamp at{2024, 5, 17, 10, 0, 0, 0};
  constexpr int kComputers = 70000;  // past the 65,536 reports held
  // One buffer serves for all names and is overwritten on each turn, so reports that are still
  // held cannot depend on the pointer passed in.
  std::u16string name;
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < kComputers; ++i) {
      const std::string n = "PC" + std::to_string(i);
      name.assign(n.begin(), n.end());
      // One received row is kept and one discarded, so a computer adds 2 to received and 1 to
      // archived in each batch.
      manager->SendSyslogTotals(1, name.c_str(), 2, 1);
      manager->SendMonitorData(1, 0, 0, 0, 0, 1, 0, u"Syslog", name.c_str(), 0, 0, at, 0, 1);
    }
    manager->ReportsDone();
  }
  manager.reset();
  // Two batches of 70000 computers make 140000 rows. With IDs given in order and without gaps, the
  // two rows of a computer lie exactly 70000 apart, which the join below checks.
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT COMPUTER), SUM(ROWS_COUNT) FROM MONITOR_DATA"),
            (Rows{{"140000", "70000", "140000"}}));
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(RECEIVED), SUM(ARCHIVED) FROM SYSLOG_TOTALS"),
            (Rows{{"140000", "280000", "140000"}}));
  // Each computer's two rows in the order of its batches.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM MONITOR_DATA a JOIN MONITOR_DATA b ON a.COMPUTER = b.COMPUTER "
                  "AND a.ID < b.ID WHERE b.ID - a.ID <> 70000"),
            (Rows{{"0"}}));
  const auto totals = lp::monitor::GetTotals();
  ASSERT_EQ(totals.size(), static_cast<size_t>(kComputers));
  // ASSERT stops at the first wrong entry, where EXPECT could report up to 70000 of them.
  for (const auto& t : totals) {
    ASSERT_EQ(t.reports, 2);
    ASSERT_EQ(t.received, 4);
    ASSERT_EQ(t.rows, 2);
  }
}

// Both the computer and the kind must be given; a null one is refused by the call itself, before
// any batch ends. Destroying a null manager, in contrast, is accepted.
TEST_P(MonitorTest, MissingTextsAreRefused) {
  ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
  EXPECT_THROW(manager->SendSyslogTotals(1, nullptr, 1, 0), std::invalid_argument);
  EXPECT_THROW(manager->SendMonitorData(1, 0, 0, 0, 0, 0, 0, nullptr, u"PC", 0, 0, {}, 0, 1), std::invalid_argument);
  EXPECT_THROW(manager->SendMonitorData(1, 0, 0, 0, 0, 0, 0, u"W3C", nullptr, 0, 0, {}, 0, 1), std::invalid_argument);
  DestroyMonitorDataManager(nullptr);
  EXPECT_TRUE(lp::monitor::GetTotals().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, MonitorTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& info) {
                           // googletest appends this to the test names, which may hold only
                           // letters, digits and underscores.
                           return info.param == Kind::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

// A file that is missing or cannot be opened gives an empty string, so the searches in the tests
// fail with a plain mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MonitorSettingsTest, TheSettingsAndTheEnvironmentConfigureTheManager) {
  lp::monitor::ResetTotals();
  lp::monitor::MonitorOptions defaults;
  // CreateMonitorDataManager takes no options, so the interval has to reach it through the
  // defaults, set before the manager is created.
  defaults.storeInterval = std::chrono::milliseconds(0);  // the metrics file after every batch
  lp::monitor::SetDefaultMonitorOptions(defaults);
  lp::testing::TempFolder folder;
  // The db folder is not made here, so finding the archive later shows that the manager creates
  // it. The metrics folder is made by the test.
  settingsUrl = "sqlite:" + folder.File("db/archive.db");
  settingsLogDirectory = folder.File("log");
  const std::string metrics = folder.File("metrics/logicprocessor.prom");
  std::filesystem::create_directories(folder.File("metrics"));
  // The variable has to be in place when the manager is created. It is removed right afterwards,
  // so managers made later in this process do not write to the same file.
  ASSERT_EQ(setenv(lp::monitor::kPrometheusFileVariable, metrics.c_str(), 1), 0);
  ManagerPtr manager(CreateMonitorDataManager());
  unsetenv(lp::monitor::kPrometheusFileVariable);
  ASSERT_NE(manager, nullptr);

  const EventTimestamp at{2024, 5, 17, 10, 0, 0, 0};
  manager->SendSyslogTotals(3, u"PC\"1\\", 9, 6);
  manager->SendMonitorData(3, 1, 0, 0, 2, 0, 0, u"Syslog", u"PC\"1\\", 0, 0, at, 0, 1);
  manager->ReportsDone();
  EXPECT_TRUE(std::filesystem::exists(folder.File("db/archive.db")));
  std::string text = ReadFile(metrics);
  EXPECT_NE(text.find("# TYPE logicprocessor_rows_received_total counter\n"
                      "logicprocessor_rows_received_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 9\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("logicprocessor_rows_archived_by_level_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\",level=\"4\"} 1\n"),
            std::string::npos)
      << text;

  // Replaced after each report, with no temporary file left beside it.
  manager->SendSyslogTotals(1, u"PC\"1\\", 2, 1);
  manager->SendMonitorData(1, 0, 0, 0, 1, 0, 0, u"Syslog", u"PC\"1\\", 0, 0, at, 0, 1);
  manager->ReportsDone();
  text = ReadFile(metrics);
  // Counters go on from one write to the next: 9 + 2 = 11 received, and two reports.
  EXPECT_NE(text.find("logicprocessor_rows_received_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 11\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("logicprocessor_monitor_reports_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 2\n"),
            std::string::npos)
      << text;
  // Reports of version 2 carry the command counts in their reserved fields;
  // those of version 1 sent 0 there, and whatever they hold is not counted.
  manager->SendMonitorData(0, 0, 0, 0, 0, 0, 0, u"Syslog", u"PC\"1\\", 4, 7, at, 1, 2);
  manager->ReportsDone();
  // The version alone decides: were the three fives of this version 1 report counted, the expected
  // 4, 7 and 1 would be 9, 12 and 6.
  manager->SendMonitorData(1, 0, 0, 0, 0, 1, 0, u"Syslog", u"PC\"1\\", 5, 5, at, 5, 1);
  manager->ReportsDone();
  text = ReadFile(metrics);
  for (const char* expected : {"logicprocessor_commands_launched_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 4\n",
                               "logicprocessor_commands_refused_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 7\n",
                               "logicprocessor_commands_failed_total{kind=\"Syslog\",computer=\"PC\\\"1\\\\\"} 1\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
  }
  const auto totals = lp::monitor::GetTotals();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].commandsLaunched, 4);
  EXPECT_EQ(totals[0].commandsRefused, 7);
  EXPECT_EQ(totals[0].commandsFailed, 1);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.File("metrics"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(MonitorSettingsTest, AMetricsFileThatCannotBeWrittenDoesNotFailTheReport) {
  lp::monitor::ResetTotals();
  lp::testing::TempFolder folder;
  lp::monitor::MonitorOptions options;
  options.databaseUrl = "sqlite:" + folder.File("archive.db");
  // The folder does not exist and must not be created on the way, so writing the metrics file
  // fails.
  options.prometheusPath = folder.File("no-such-folder/x.prom");
  std::string warnings;
  // Captures warnings by reference. The string is declared before the manager and so outlives it,
  // which matters as a manager may still log while it ends.
  options.log = [&](int, const std::string& text) { warnings += text; };
  ManagerPtr manager(lp::monitor::CreateMonitorDataManagerWith(options));
  EXPECT_EQ(manager->SendMonitorData(1, 0, 0, 0, 0, 1, 0, u"W3C", u"Web", 0, 0, {}, 0, 1), 0);
  // The reports are stored and counted although the metrics file fails; the failure shows only as
  // a logged text that names the path.
  EXPECT_EQ(manager->ReportsDone(), 0);
  EXPECT_NE(warnings.find("no-such-folder"), std::string::npos);
  EXPECT_EQ(lp::monitor::GetTotals().size(), 1u);
  // A database address of an unknown kind gives a null manager and no exception. The function is
  // found without its namespace through the type of its argument.
  EXPECT_EQ(CreateMonitorDataManagerWith(lp::monitor::MonitorOptions{"mysql://x", "", "", {}, {}, {}}), nullptr);
}

}  // namespace
