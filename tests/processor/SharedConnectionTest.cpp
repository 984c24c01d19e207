// The database connection that all processors share: made by the first,
// dropped by the last, and what each failure on the way leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/CoreLibrary.h"
#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"

namespace lp::fakes {
namespace {

using Journal = std::vector<std::string>;

const Journal kConnectAndOpen = {
    "CreateDbAccess", "IDBAccess.Connect", "IDBAccess.IsConnected",
    "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM SYSLOG_MESSAGES)",
    "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM W3CELF_ENTRIES)"};
const Journal kCloseAll = {"ArchiveRecordset.Release(SYSLOG_MESSAGES)",
                           "ArchiveRecordset.Release(W3CELF_ENTRIES)", "IDBAccess.Disconnect",
                           "IDBAccess.Release"};

class SharedConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.Reset();
    core = std::make_unique<CoreLibrary>();
    core->InitLogicProcessor();
  }
  void TearDown() override {
    core->ShutDownLogicProcessor();
    core.reset();
    EXPECT_EQ(world.Live("IDBAccess"), 0);
    EXPECT_EQ(world.Live("ArchiveRecordset"), 0);
    EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
  }
  // Creates a processor; the journal entries of the database it made.
  Journal Create(int32_t kind, int32_t* id) {
    const size_t mark = world.JournalMark();
    EXPECT_EQ(core->CreateLogicProcessor(kind, id, u"p"), 0);
    return DatabaseCalls(mark);
  }
  Journal Release(int32_t id) {
    const size_t mark = world.JournalMark();
    EXPECT_EQ(core->ReleaseLogicProcessor(id), 0);
    return DatabaseCalls(mark);
  }
  Journal DatabaseCalls(size_t mark) {
    Journal out;
    for (auto& entry : world.JournalSince(mark)) {
      if (entry.rfind("CreateDbAccess", 0) == 0 || entry.rfind("IDBAccess", 0) == 0 ||
          entry.rfind("ArchiveRecordset", 0) == 0) {
        out.push_back(entry);
      }
    }
    return out;
  }
  World& world = TheWorld();
  std::unique_ptr<CoreLibrary> core;
};

TEST_F(SharedConnectionTest, FirstConnectsLastDisconnectsNextConnectsAgain) {
  int32_t w3c = 0, syslog = 0;
  // A W3C processor made first opens the syslog recordset too.
  EXPECT_EQ(Create(2, &w3c), kConnectAndOpen);
  EXPECT_EQ(Create(1, &syslog), Journal{});
  EXPECT_EQ(CountLogged(u"Connecting to database"), 1);
  EXPECT_EQ(Release(w3c), Journal{});
  EXPECT_EQ(CountLogged(u"Disconnecting from database"), 0);
  EXPECT_EQ(Release(syslog), kCloseAll);
  EXPECT_EQ(CountLogged(u"Disconnecting from database"), 1);
  EXPECT_EQ(world.Live("IDBAccess"), 0);
  EXPECT_EQ(Create(1, &syslog), kConnectAndOpen);  // a new IDBAccess
  EXPECT_EQ(world.JournalOf("CreateDbAccess").size(), 2u);
}

// For each way the connection can go wrong: what the first creation does,
// what a second creation while the first lives does, and what the last
// release drops.
TEST_F(SharedConnectionTest, WhatEachConnectionFailureLeaves) {
  const struct {
    const char* what;
    std::function<void(World&)> arrange;
    Journal first, second, last;
    LogLines errors;
  } cases[] = {
      {"connection test answers false: no recordsets, not tried again at creation",
       [](World& w) { w.dbConnected = false; },
       {"CreateDbAccess", "IDBAccess.Connect", "IDBAccess.IsConnected"},
       {},
       {"IDBAccess.Disconnect", "IDBAccess.Release"},
       {}},
      {"no database access object: tried again by the next processor",
       [](World& w) { w.dbAccessNull = true; },
       {"CreateDbAccess"},
       {"CreateDbAccess"},
       {},
       {}},
      {"connect raises: the object stays, without recordsets",
       [](World& w) { w.faults.FailOn("IDBAccess.Connect", 1); },
       {"CreateDbAccess", "IDBAccess.Connect"},
       {},
       {"IDBAccess.Disconnect", "IDBAccess.Release"},
       {{"Unexpected exception on init", 0}}},
      {"the second recordset fails: the first stays",
       [](World& w) { w.faults.FailOn("IDBAccess.OpenRecordset", 2); },
       {"CreateDbAccess", "IDBAccess.Connect", "IDBAccess.IsConnected",
        "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM SYSLOG_MESSAGES)",
        "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM W3CELF_ENTRIES)"},
       {},
       {"ArchiveRecordset.Release(SYSLOG_MESSAGES)", "IDBAccess.Disconnect",
        "IDBAccess.Release"},
       {{"Unexpected exception on init", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world.Reset();
    c.arrange(world);
    const size_t mark = LogMark();
    int32_t first = 0, second = 0;
    EXPECT_EQ(Create(1, &first), c.first);
    EXPECT_EQ(Create(2, &second), c.second);
    EXPECT_NE(core->GetLogicProcessor(first), nullptr);  // registered all the same
    EXPECT_EQ(Release(first), Journal{});
    EXPECT_EQ(Release(second), c.last);
    LogLines errors;
    for (auto& line : LogLinesSince(mark)) {
      if (line.second == 0) errors.push_back(line);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(world.Live("IDBAccess"), 0);
    EXPECT_EQ(world.Live("ArchiveRecordset"), 0);
  }
  // After the failed test, the next processor after everyone ended connects fully.
  world.Reset();
  int32_t id = 0;
  EXPECT_EQ(Create(1, &id), kConnectAndOpen);
  EXPECT_EQ(Release(id), kCloseAll);
}

TEST_F(SharedConnectionTest, ShutdownEndsProcessorsOneByOneAndTheLastDisconnects) {
  int32_t ids[3] = {};
  for (int32_t& id : ids) Create(1, &id);
  const size_t mark = LogMark();
  const size_t journalMark = world.JournalMark();
  core->ShutDownLogicProcessor();
  core->InitLogicProcessor();  // balances TearDown's shutdown
  int destroyed = 0;
  for (const auto& [text, level] : LogLinesSince(mark)) {
    if (text == "Destroying logic processor instance ...") ++destroyed;
    if (text == "Disconnecting from database") {
      EXPECT_EQ(destroyed, 3);
    }
  }
  EXPECT_EQ(CountLogged(u"Disconnecting from database", mark), 1);
  EXPECT_EQ(DatabaseCalls(journalMark), kCloseAll);
  // The monitor data manager of each goes with it, the last after the disconnect.
  const Journal calls = world.JournalSince(journalMark);
  ASSERT_EQ(world.JournalOf("DestroyMonitorDataManager").size(), 3u);
  EXPECT_EQ(calls.back().rfind("DestroyMonitorDataManager", 0), 0u);
}

TEST_F(SharedConnectionTest, FailuresInsideConstructionAndDestructionAreLoggedAndContained) {
  // The monitor data manager cannot be made: the processor still counts as
  // live, so the connection stays until the other one ends too.
  world.faults.FailOn("CreateMonitorDataManager", 1);
  int32_t broken = 0, whole = 0;
  EXPECT_EQ(Create(1, &broken), kConnectAndOpen);
  EXPECT_TRUE(world.Logged(u"Unexpected exception when creating logic processor instance", 0));
  EXPECT_EQ(Create(1, &whole), Journal{});
  EXPECT_EQ(Release(whole), Journal{});
  EXPECT_EQ(Release(broken), kCloseAll);

  // Disconnect raises: clean-up stops there, the monitor manager still goes,
  // and the next last processor drops the connection that was left.
  world.Reset();
  int32_t id = 0;
  Create(1, &id);
  world.faults.FailOn("IDBAccess.Disconnect", 1);
  EXPECT_EQ(Release(id), (Journal{"ArchiveRecordset.Release(SYSLOG_MESSAGES)",
                                  "ArchiveRecordset.Release(W3CELF_ENTRIES)",
                                  "IDBAccess.Disconnect"}));
  EXPECT_TRUE(world.Logged(u"Unexpected exception on cleanup logic processor", 0));
  EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
  EXPECT_EQ(Create(1, &id), Journal{});
  EXPECT_EQ(Release(id), (Journal{"IDBAccess.Disconnect", "IDBAccess.Release"}));

  // Destroying the monitor data manager raises: logged, the processor is gone.
  world.Reset();
  Create(1, &id);
  world.faults.FailOn("DestroyMonitorDataManager", 1);
  EXPECT_EQ(Release(id), kCloseAll);
  EXPECT_TRUE(
      world.Logged(u"Unexpected exception when destroying logic processor instance", 0));
  EXPECT_EQ(core->GetLogicProcessor(id), nullptr);
}

}  // namespace
}  // namespace lp::fakes
