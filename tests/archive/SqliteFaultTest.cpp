// The SQLite archive when the file is locked, read-only or cannot grow: each
// store fails whole with a clear error, and the file keeps every batch that
// was stored before.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ArchiveTestSupport.h"
#include "logicprocessor/archive/Archive.h"

namespace {

using lp::rowset::Rowset;
using lp::testing::DbAccessPtr;
using lp::testing::RecordsetPtr;

// Drives the archive through real SQLite files in a temporary folder and provokes real faults: a
// second connection holding the write lock, permissions without write, and a limit on file size. A
// test opens the archive by URL, stores rowsets through a recordset, then reads the file with
// separate queries, so the row counts do not rest on what the archive reports. The faults that
// change a whole process, giving up root and limiting file size, run in a child, which answers
// with an exit code. The parent checks the file only after the child has ended.
class SqliteFaultTest : public ::testing::Test {
 protected:
  // Connect's result is not passed on, so a caller that needs it has to call CreateDbAccessForUrl
  // and Connect itself. The log callback drops every message.
  DbAccessPtr Open(std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(10000)) {
    lp::archive::Options options;
    options.busyTimeout = busyTimeout;
    options.log = [](int, const std::string&) {};
    DbAccessPtr db(lp::archive::CreateDbAccessForUrl("sqlite:" + file, options));
    if (db) db->Connect();
    return db;
  }
  // Reads whatever path `file` holds at the time of the call. The count comes back as text, hence
  // the conversion.
  long Rows() { return std::stol(lp::testing::SqliteValue(file, "SELECT COUNT(*) FROM SYSLOG_MESSAGES")); }

  // Must stay declared before `file`, whose initializer calls it: members are initialized in the
  // order of declaration.
  lp::testing::TempFolder folder;
  std::string file = folder.File("nested/folder/archive.db");
};

TEST_F(SqliteFaultTest, FolderIsMadeAndTheJournalIsWal) {
  DbAccessPtr db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->IsConnected());
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 0, 5);
  EXPECT_EQ(syslog->StoreRows(&rowset), 5);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(lp::testing::SqliteValue(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Rows(), 5);
}

TEST_F(SqliteFaultTest, AFolderThatCannotBeMadeIsReported) {
  // A regular file now stands where the path needs a folder, so creating the folder fails whatever
  // the user's rights, even for root.
  std::ofstream(folder.File("plain-file")) << "x";
  file = folder.File("plain-file/archive.db");
  DbAccessPtr db(lp::archive::CreateDbAccessForUrl("sqlite:" + file, {}));
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->Connect(), 0);
  EXPECT_FALSE(db->IsConnected());
  EXPECT_EQ(db->OpenRecordset(lp::testing::kSyslogQuery), nullptr);
}

TEST_F(SqliteFaultTest, ALockedFileIsWaitedForThenReported) {
  // Short enough to keep the test quick, and also the lower bound for the measured wait further
  // down.
  const auto timeout = std::chrono::milliseconds(300);
  DbAccessPtr db = Open(timeout);
  RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
  Rowset rowset(lp::rowset::SyslogColumns());
  lp::testing::FillSyslog(rowset, "m", 0, 10);
  syslog->StoreRows(&rowset);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // A reader does not hold the writer up (WAL).
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM SYSLOG_MESSAGES;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(syslog->StoreRows(&rowset), 10);
  // COMMIT ends the read transaction. BEGIN IMMEDIATE takes the write lock at once instead of at
  // the first write, and WAL allows one writer at a time, so the next store has to wait.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  try {
    syslog->StoreRows(&rowset);
    // Does not leave the test, so the lock held by `other` is still released below.
    ADD_FAILURE() << "a store into a locked file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  }
  // An immediate refusal would also say "locked"; only the elapsed time shows that the busy
  // timeout was honoured.
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // Two stores of 10 rows succeeded and the refused one left nothing. The same recordset then
  // stores again without reconnecting, which makes 30.
  EXPECT_EQ(Rows(), 20);
  EXPECT_EQ(syslog->StoreRows(&rowset), 10);
  EXPECT_EQ(Rows(), 30);
}

TEST_F(SqliteFaultTest, AReadOnlyFileIsReported) {
  {
    // The inner block ends the recordset and the connection before the permissions are changed.
    DbAccessPtr db = Open();
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    Rowset rowset(lp::rowset::SyslogColumns());
    lp::testing::FillSyslog(rowset, "m", 0, 7);
    syslog->StoreRows(&rowset);
  }
  namespace fs = std::filesystem;
  // Others need read and execute here, or the child could not reach the file after it has given up
  // root.
  fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // The folders lose write permission too, since SQLite in WAL mode creates its side files next to
  // the database.
  for (const char* d : {"nested", "nested/folder"}) {
    fs::permissions(folder.File(d), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // Root writes anything: the child gives up root first.
  int status = lp::testing::InChild([&] {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    DbAccessPtr db = Open();
    if (!db) return 11;
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    if (!syslog) return 12;
    Rowset rowset(lp::rowset::SyslogColumns());
    lp::testing::FillSyslog(rowset, "m", 100, 7);
    try {
      syslog->StoreRows(&rowset);
      // Codes 10 to 14 each name the step that went wrong; 0 needs an error whose text contains
      // "read-only".
      return 13;
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "read-only store: %s\n", e.what());
      std::string what = e.what();
      return what.find("read-only") != std::string::npos ? 0 : 14;
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Rows(), 7);
}

TEST_F(SqliteFaultTest, AFullDiskFailsTheBatchWhole) {
  constexpr int kFirst = 100;
  constexpr int kBatch = 500;
  const std::string report = folder.File("report.txt");
  // The size limit would stay with the test process and hit later tests, so it is set in a child.
  // An exit status holds only a small number, so the count and the error text travel in the report
  // file.
  int status = lp::testing::InChild([&] {
    // Left at its default action, this signal would end the child before the archive could report
    // anything.
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    DbAccessPtr db = Open();
    RecordsetPtr syslog(db->OpenRecordset(lp::testing::kSyslogQuery));
    Rowset rowset(lp::rowset::SyslogColumns());
    lp::testing::FillSyslog(rowset, "first", 0, kFirst);
    syslog->StoreRows(&rowset);
    // 2 MiB for each file the process writes, set after the first 100 rows are in. The hard limit
    // is lowered as well as the soft one.
    rlimit limit{2 * 1024 * 1024, 2 * 1024 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
    int stored = 0;
    std::string error;
    // Stops at the first error; 200 rounds are only a ceiling. Row numbers run on without overlap:
    // round 2 starts at 100 + 2 * 500 = 1100.
    for (int i = 0; i < 200 && error.empty(); ++i) {
      rowset.Clear();
      lp::testing::FillSyslog(rowset, "batch", kFirst + i * kBatch, kBatch, 300);
      try {
        syslog->StoreRows(&rowset);
        ++stored;
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    // Still full: the next store fails as clearly.
    bool againRaised = false;
    try {
      // The rowset still holds the batch that has just failed.
      syslog->StoreRows(&rowset);
    } catch (const std::runtime_error&) {
      againRaised = true;
    }
    FILE* out = std::fopen(report.c_str(), "w");
    if (out == nullptr) return 21;
    std::fprintf(out, "%d\n%s\n", stored, error.c_str());
    std::fclose(out);
    return error.empty() ? 22 : againRaised ? 0 : 23;
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(report);
  // Stays -1 if the report cannot be opened, which fails the check for more than zero batches.
  int stored = -1;
  std::string error;
  in >> stored;
  // Skips the line break left behind the number; without that, getline would return an empty
  // error.
  std::getline(in >> std::ws, error);
  EXPECT_GT(stored, 0);
  EXPECT_FALSE(error.empty());
  std::printf("full disk after %d batches: %s\n", stored, error.c_str());
  // Every batch stored before the failure is there whole; nothing of the failed one.
  EXPECT_EQ(Rows(), kFirst + stored * kBatch) << error;
  // SQLite answers with the single row "ok" when it finds no damage.
  EXPECT_EQ(lp::testing::SqliteValue(file, "PRAGMA integrity_check"), "ok");
}

}  // namespace
