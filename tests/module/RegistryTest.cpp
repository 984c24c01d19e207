// The registry's life through the eight exports of a freshly loaded core:
// ids, lookups, init and shutdown counting, and the log line of each outcome.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/CoreLibrary.h"
#include "fakes/FakeRowset.h"
#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"

namespace lp::fakes {
namespace {

constexpr int kInfo = 2;
constexpr int kWarning = 1;

// Loads a fresh core for each test, so ids start at 1 and no init is counted yet. After the core
// is gone, no monitor manager, database access or recordset may be left alive.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world is emptied before the core is loaded, so that whatever loading itself does stays
    // visible in the journal.
    world.Reset();
    core = std::make_unique<CoreLibrary>();
  }
  void TearDown() override {
    // The core has to go first: objects it still held would otherwise be counted as leaks.
    core.reset();
    EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
    EXPECT_EQ(world.Live("IDBAccess"), 0);
    EXPECT_EQ(world.Live("ArchiveRecordset"), 0);
  }
  World& world = TheWorld();
  std::unique_ptr<CoreLibrary> core;
};

TEST_F(RegistryTest, LoadingMakesNothingAndTheFirstMessageOpensTheLog) {
  EXPECT_TRUE(world.journal.empty());
  EXPECT_TRUE(world.openLogCalls.empty());
  core->InitLogicProcessor();
  EXPECT_EQ(world.openLogCalls.size(), 1u);
  EXPECT_EQ(LogLinesSince(0), (LogLines{{"Initializing logic processor module", kInfo}}));
  // Init alone doesn't touch the database; the connection is made with the first processor.
  EXPECT_TRUE(world.JournalOf("CreateDbAccess").empty());
  core->ShutDownLogicProcessor();
}

// One module, driven step by step; each step's result and exact log lines.
TEST_F(RegistryTest, LifeOfTheRegistry) {
  // Created ids lie between 0 and 65535, so -7 can only survive if a failed creation wrote
  // nothing.
  int32_t id = -7;
  FakeRowset rowset(SyslogColumns());
  ILogicProcessor* first = nullptr;
  // One call with its expected result and log lines. The result is an int64_t so that ids, error
  // codes and true or false as 1 or 0 fit the same field.
  struct Step {
    const char* what;
    std::function<int64_t()> call;
    int64_t result;
    LogLines lines;
  };
  // The steps build on each other and can't be reordered. The number of users runs 1, 2 with the
  // two inits, 1, 0 with two shutdowns, -1 with the shutdown that finds no registry, 0 with the
  // next init and -1 with the last shutdown. A shutdown ends the processors when the number it
  // leaves is zero or less.
  const Step steps[] = {
      {"create before init fails and leaves id alone",
       [&] { return core->CreateLogicProcessor(1, &id, u"early"); },
       LP_E_FAIL,
       {{"Processors map not found ... failing", kWarning}}},
      {"id untouched", [&] { return id; }, -7, {}},
      {"lookup before init", [&] { return core->GetLogicProcessor(1) == nullptr; }, 1,
       {{"Processors map not found ... failing", kWarning}}},
      {"init", [&] { return core->InitLogicProcessor(); }, 0,
       {{"Initializing logic processor module", kInfo}}},
      {"second init keeps the registry silently", [&] { return core->InitLogicProcessor(); }, 0,
       {}},
      {"first processor gets id 1",
       [&] {
         // The step returns the id written by the call, which shows both that creation worked and
         // which number it gave.
         core->CreateLogicProcessor(1, &id, u"syslog");
         return id;
       },
       1,
       {{"LPEXP - creating processor ...", kInfo},
        {"Creating logic processor instance ...", kInfo},
        {"Initializing ...", kInfo},
        {"Connecting to database", kInfo},
        {"LPEXP - Processor created ...", kInfo}}},
      {"second processor gets id 2 and shares the connection",
       [&] {
         // No line about connecting is expected here, because the first processor already holds
         // the shared connection.
         core->CreateLogicProcessor(2, &id, u"w3c");
         return id;
       },
       2,
       {{"LPEXP - creating processor ...", kInfo},
        {"Creating logic processor instance ...", kInfo},
        {"Initializing ...", kInfo},
        {"LPEXP - Processor created ...", kInfo}}},
      {"lookup of 1",
       [&] {
         // Kept for the next two steps, which compare their lookups with this object. Only the low
         // 16 bits of an id count: 65537 is 65536 + 1 and -65535 is -65536 + 1, so both mean 1.
         first = core->GetLogicProcessor(1);
         return first != nullptr;
       },
       1,
       {{"Processor found ...", kInfo}}},
      {"65537 is 1", [&] { return core->GetLogicProcessor(65537) == first; }, 1,
       {{"Processor found ...", kInfo}}},
      {"-65535 is 1 too", [&] { return core->GetLogicProcessor(-65535) == first; }, 1,
       {{"Processor found ...", kInfo}}},
      {"templates reach processor 2 through 65538",
       [&] {
         // 65538 is 65536 + 2. The percent sign of the subject appears doubled in the log, and the
         // null third text is accepted.
         core->FeedAlertsTemplates(65538, true, u"subj 50%", u"msg", nullptr, u"net");
         return 0;
       },
       0,
       {{"Processor found ...", kInfo},
        {"Seting alerts settings: email subj - subj 50%%, email message - msg", kInfo}}},
      {"templates for an unknown id",
       [&] {
         core->FeedAlertsTemplates(3, false, u"a", u"b", u"c", u"d");
         return 0;
       },
       0,
       {{"Processor not found ... failing", kWarning}}},
      {"alert text of an unknown id is empty, never null",
       [&] {
         // The pointer can be read without a null check even when the lookup failed.
         const char16_t* text = core->GetAlerterString(9);
         return text != nullptr && *text == u'\0';
       },
       1,
       {{"Processor not found ... failing", kWarning}}},
      {"a batch for an unknown id does nothing",
       [&] {
         core->ProcessEvents(9, &rowset);
         // A count of zero shows that the batch wasn't even asked for its size.
         return rowset.faults.Count("EventRowset.GetRowCount");
       },
       0,
       {{"Processor not found ... failing", kWarning}}},
      {"release 1", [&] { return core->ReleaseLogicProcessor(1); }, 0,
       {{"Entering critical section", kInfo},
        {"Looking up processor", kInfo},
        {"Processor found ...", kInfo},
        {"Removing processor from list", kInfo},
        {"Calling release on processor", kInfo},
        {"Destroying logic processor instance ...", kInfo},
        {"Cleaning up ...", kInfo},
        {"Cleaning up evaluators ...", kInfo},
        {"Leaving critical section", kInfo}}},
      {"release 1 again", [&] { return core->ReleaseLogicProcessor(1); }, 0,
       {{"Entering critical section", kInfo},
        {"Looking up processor", kInfo},
        {"Processor not found ... failing", kWarning},
        {"Leaving critical section", kInfo}}},
      {"a shutdown that leaves a user keeps the processors",
       [&] { return core->ShutDownLogicProcessor(); }, 0,
       {{"Shuting down logic processor module", kInfo}}},
      {"processor 2 is still there", [&] { return core->GetLogicProcessor(2) != nullptr; }, 1,
       {{"Processor found ...", kInfo}}},
      {"the last shutdown ends it and the connection",
       [&] { return core->ShutDownLogicProcessor(); }, 0,
       {{"Shuting down logic processor module", kInfo},
        {"Destroying logic processor instance ...", kInfo},
        {"Cleaning up ...", kInfo},
        {"Cleaning up evaluators ...", kInfo},
        {"Disconnecting from database", kInfo}}},
      {"no registry after it", [&] { return core->GetLogicProcessor(2) == nullptr; }, 1,
       {{"Processors map not found ... failing", kWarning}}},
      {"release without a registry", [&] { return core->ReleaseLogicProcessor(2); }, 0,
       {{"Entering critical section", kInfo},
        {"Looking up processor", kInfo},
        {"Processors map not found ... failing", kWarning},
        {"Leaving critical section", kInfo}}},
      {"shutdown without a registry only counts down",
       [&] { return core->ShutDownLogicProcessor(); }, 0,
       {{"Shuting down logic processor module", kInfo}}},
      {"init after it makes a registry again", [&] { return core->InitLogicProcessor(); }, 0,
       {{"Initializing logic processor module", kInfo}}},
      {"ids go on after a shutdown",
       [&] {
         // The id counter outlives the registry: 1 and 2 were given before the shutdown, so the
         // new registry starts with 3.
         core->CreateLogicProcessor(1, &id, u"again");
         return id;
       },
       3,
       {{"LPEXP - creating processor ...", kInfo},
        {"Creating logic processor instance ...", kInfo},
        {"Initializing ...", kInfo},
        {"Connecting to database", kInfo},
        {"LPEXP - Processor created ...", kInfo}}},
      {"the count is at or below zero: this shutdown ends everything",
       [&] {
         // The shutdown and the lookup are one step, so the line about the missing map comes last
         // among the expected ones.
         core->ShutDownLogicProcessor();
         return core->GetLogicProcessor(3) == nullptr;
       },
       1,
       {{"Shuting down logic processor module", kInfo},
        {"Destroying logic processor instance ...", kInfo},
        {"Cleaning up ...", kInfo},
        {"Cleaning up evaluators ...", kInfo},
        {"Disconnecting from database", kInfo},
        {"Processors map not found ... failing", kWarning}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Taken before the call, so that only the lines of this step are compared.
    const size_t mark = LogMark();
    EXPECT_EQ(step.call(), step.result);
    EXPECT_EQ(LogLinesSince(mark), step.lines);
  }
}

TEST_F(RegistryTest, NullIdPlaceFailsAndMakesNothing) {
  core->InitLogicProcessor();
  // The null place is refused before a monitor manager is made and before a number is used up,
  // which is why the next creation still gets id 1.
  EXPECT_EQ(core->CreateLogicProcessor(1, nullptr, u"x"), LP_E_FAIL);
  EXPECT_TRUE(world.JournalOf("CreateMonitorDataManager").empty());
  int32_t id = 0;
  EXPECT_EQ(core->CreateLogicProcessor(1, &id, u"x"), 0);
  EXPECT_EQ(id, 1);
  core->ShutDownLogicProcessor();
}

// The counter wraps from 65535 to 0 and never lands on an id a live processor
// holds; with every id taken, creation fails and replaces nothing.
TEST_F(RegistryTest, IdsWrapAroundAndSkipLiveProcessors) {
  world.debugLogging = false;  // keep only errors: 65536 creations log a lot
  // Entries and journal would otherwise grow with each of the many creations; the test reads only
  // ids and counts.
  world.recordLogEntries = false;
  world.journalEnabled = false;
  core->InitLogicProcessor();
  int32_t id = -1;
  for (int32_t expected = 1; expected <= 65535; ++expected) {
    // ASSERT ends the test at the first wrong id instead of reporting every one after it.
    ASSERT_EQ(core->CreateLogicProcessor(1, &id, u"p"), 0);
    ASSERT_EQ(id, expected);
  }
  // The 65536th creation: after 65535 the counter wraps to 0, the only id still free.
  ASSERT_EQ(core->CreateLogicProcessor(1, &id, u"zero"), 0);
  EXPECT_EQ(id, 0);
  ILogicProcessor* holder = core->GetLogicProcessor(7);
  id = -1;
  // All 65536 ids are held now, so the search for a free one must end with an error and leave id
  // as it was.
  EXPECT_EQ(core->CreateLogicProcessor(1, &id, u"full"), LP_E_FAIL);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(world.monitorManagersMade, 65536);  // the refused one made nothing

  // 7 is freed before 3, yet 3 is given first: the counter's position decides, not the order of
  // release.
  core->ReleaseLogicProcessor(7);
  core->ReleaseLogicProcessor(65536 + 3);  // 3
  ASSERT_EQ(core->CreateLogicProcessor(1, &id, u"third"), 0);
  EXPECT_EQ(id, 3);  // after 0 come 1 and 2, held, then 3
  // The counter goes on from 3, passes 4, 5 and 6, which are held, and stops at 7.
  ASSERT_EQ(core->CreateLogicProcessor(1, &id, u"seventh"), 0);
  EXPECT_EQ(id, 7);
  EXPECT_NE(core->GetLogicProcessor(8), nullptr);
  static_cast<void>(holder);

  // One init was made, so this single shutdown ends all 65536 processors still alive.
  core->ShutDownLogicProcessor();
  EXPECT_EQ(world.Live("IMonitorDataManager"), 0);
}

}  // namespace
}  // namespace lp::fakes
