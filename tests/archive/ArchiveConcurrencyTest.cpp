// A syslog store and a W3C store at once over one IDBAccess, and Disconnect
// while a store runs: every batch that was stored is there whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ArchiveTestSupport.h"
#include "PgServer.h"
#include "logicprocessor/archive/Archive.h"

namespace {

using lp::rowset::Rowset;
using lp::testing::DbAccessPtr;
using lp::testing::RecordsetPtr;

lp::testing::PgServer& Server() {
  static lp::testing::PgServer server;
  return server;
}

enum class Kind { Sqlite, Postgres };

class ArchiveConcurrencyTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Postgres) {
      Server().Query("DROP TABLE IF EXISTS syslog_messages, w3celf_entries, lp_archive_batches");
      url = Server().Url();
    } else {
      url = "sqlite:" + folder.File("archive.db");
    }
    lp::archive::Options options;
    options.spoolPath = folder.File("spool.db");
    options.log = [](int, const std::string&) {};
    db.reset(lp::archive::CreateDbAccessForUrl(url, options));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->Connect(), 0);
  }
  long Count(const std::string& table) {
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    return std::stol(GetParam() == Kind::Postgres ? Server().Value(sql)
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

INSTANTIATE_TEST_SUITE_P(Backends, ArchiveConcurrencyTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& info) {
                           return info.param == Kind::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

}  // namespace
