// What the core hands to the logging library: the open with its options and
// path, the level, the severities, the "%" escaping and the formatting.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fakes/FakeLog.h"
#include "fakes/FakeWorld.h"
#include "fakes/LogLines.h"
#include "log/Log.h"
#include "platform/Path.h"

namespace lp {
namespace {

using fakes::TheWorld;
using fakes::World;

// Each test runs against one fake world, taken by reference from TheWorld(), which records the
// calls the log makes. Because that world outlives a single test, SetUp has to clear it, and the
// code under test keeps its own open state that needs a separate reset.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.Reset();
    // Forgets that the log is open. Without this, a log opened by an earlier test would stay open,
    // and the counts of open calls below would come out too low.
    detail::ResetLogForTests();
  }
  // Checked after each test, also those where settings fail: a settings object that the log
  // created and did not release would leave the live count above 0.
  void TearDown() override { EXPECT_EQ(world.Live("IGeneralSettings"), 0); }
  std::vector<std::u16string> Texts() { return world.LogTexts(); }
  World& world = TheWorld();
};

TEST_F(LogTest, OpensOnceWithTheOptionsAndThePathAsTheDirectoryGivesIt) {
  // The platform's separator: "/" on POSIX, "\\" on Windows.
  const std::u16string sep(platform::PathSeparator());
  // The separator is added without looking at how the directory ends. On POSIX "/var/log/lp/"
  // therefore becomes "/var/log/lp//LogicProcessor.csv", and an empty directory gives
  // "/LogicProcessor.csv".
  const struct {
    std::u16string directory;
    std::u16string path;
  } cases[] = {
      {u"/var/log/lp", u"/var/log/lp" + sep + u"LogicProcessor.csv"},
      {u"/var/log/lp/", u"/var/log/lp/" + sep + u"LogicProcessor.csv"},
      {u"C:\\Logs\\", u"C:\\Logs\\" + sep + u"LogicProcessor.csv"},
      {u"", sep + u"LogicProcessor.csv"},
      {u"relative dir", u"relative dir" + sep + u"LogicProcessor.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fakes::Utf8(c.directory));
    // A case needs a closed log as well as an empty world, because the directory is read only
    // while the log is being opened.
    world.Reset();
    detail::ResetLogForTests();
    world.logDirectory = c.directory;
    LogMessage(kLogInformation, u"one");
    // The second message must find the log open, so the two messages together cause one open.
    LogMessage(kLogInformation, u"two");
    ASSERT_EQ(world.openLogCalls.size(), 1u);
    const fakes::OpenLogCall& open = world.openLogCalls[0];
    // The values after the options string are matched by position, so names and values have to
    // keep the same order.
    EXPECT_EQ(open.options, u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;");
    using Value = fakes::OptionValue;
    // The type of a value is compared along with the value itself: text for the source and the
    // path, 32-bit integers for the rest. 5242880 is 5 * 1024 * 1024.
    EXPECT_EQ(open.values,
              (std::vector<std::pair<std::u16string, Value>>{
                  {u"Source", Value(std::u16string(u"LogicProcessor"))},
                  {u"Locking", Value(int32_t{1})},
                  {u"CSV Log Path", Value(c.path)},
                  {u"Output Type", Value(int32_t{2})},
                  {u"CSV Limit", Value(int32_t{5242880})}}));
    // The order matters here: directory first, then the debug flag, then the release. Two messages
    // still produce one such sequence, so the settings are not held or read again afterwards.
    EXPECT_EQ(world.JournalOf(""),
              (std::vector<std::string>{"CreateGeneralSettings", "IGeneralSettings.GetLogDirectory",
                                        "IGeneralSettings.IsDebugLogging",
                                        "IGeneralSettings.Release"}));
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"one", u"two"}));
  }
}

TEST_F(LogTest, DebugFlagSetsTheLevelAndLevelsMapToSeverities) {
  // With the flag on, level 3 keeps messages of levels 0, 1 and 2; with it off, level 1 keeps just
  // level 0. Levels 1 and 2 share severity 3, so the severity alone cannot tell a warning from
  // information.
  const struct {
    bool debug;
    int32_t logLevel;
    // (level, severity) of the entries kept from one message per level 0, 1, 2.
    std::vector<std::pair<int32_t, int32_t>> kept;
  } cases[] = {
      {true, 3, {{0, 1}, {1, 3}, {2, 3}}},
      {false, 1, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    world.Reset();
    detail::ResetLogForTests();
    world.debugLogging = c.debug;
    // A handle unlike the 42 expected elsewhere shows that the value given by the open is passed
    // on to the later calls.
    world.logHandle = 77;
    LogMessage(kLogError, u"error");
    LogMessage(kLogWarning, u"warning");
    // Going through LogFormat here checks that formatted messages obey the same level as plain
    // ones.
    LogFormat(kLogInformation, u"info %d", 3);
    ASSERT_EQ(world.setLogLevelCalls.size(), 1u);
    EXPECT_EQ(world.setLogLevelCalls[0].handle, 77);
    EXPECT_EQ(world.setLogLevelCalls[0].level, c.logLevel);
    std::vector<std::pair<int32_t, int32_t>> kept;
    for (const auto& entry : world.logEntries) {
      kept.emplace_back(entry.level, entry.severity);
      EXPECT_EQ(entry.handle, 77);
      EXPECT_EQ(entry.category, 0);
      EXPECT_EQ(entry.eventId, 0);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(LogTest, EveryPercentIsDoubledAndValuesAreFormatted) {
  // A typed null pointer, so that the call is treated as passing text and not some other kind of
  // value.
  const char16_t* nullText = nullptr;
  // The text ends up as a format in the library, so a percent sign must arrive doubled. For "100%%
  // done" the formatting first yields "100% done", and the escaping then makes it "100%% done"
  // again. The lambdas capture nothing, since they must convert to plain function pointers; the
  // null text therefore comes in as their argument.
  const struct {
    const char* what;
    void (*log)(const char16_t*);
    std::u16string handed;
  } cases[] = {
      {"plain text", [](const char16_t*) { LogMessage(2, u"50%"); }, u"50%%"},
      {"conversions in plain text are not read",
       [](const char16_t*) { LogMessage(2, u"%s %d %% %n"); }, u"%%s %%d %%%% %%n"},
      {"integer", [](const char16_t*) { LogFormat(2, u"Storing %d events to database", 5); },
       u"Storing 5 events to database"},
      {"extremes",
       [](const char16_t*) { LogFormat(2, u"%d %d %u", INT32_MIN, INT64_MAX, 0u); },
       u"-2147483648 9223372036854775807 0"},
      {"text with a percent",
       [](const char16_t*) { LogFormat(2, u"Computer name is %s", std::u16string(u"a%b")); },
       u"Computer name is a%%b"},
      {"a literal percent of the format", [](const char16_t*) { LogFormat(2, u"100%% done"); },
       u"100%% done"},
      {"a placeholder without a value stays",
       [](const char16_t*) { LogFormat(2, u"%s and %s", u"one"); }, u"one and %%s"},
      {"a value of the other kind leaves the placeholder",
       [](const char16_t*) { LogFormat(2, u"%d then %s", u"text"); }, u"%%d then text"},
      {"unknown conversion and a trailing percent",
       [](const char16_t*) { LogFormat(2, u"%x %"); }, u"%%x %%"},
      {"null text is empty", [](const char16_t* text) { LogFormat(2, u"[%s]", text); }, u"[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the entries are cleared, so the log opened by the first case serves the rest.
    world.logEntries.clear();
    c.log(nullText);
    ASSERT_EQ(world.logEntries.size(), 1u);
    EXPECT_EQ(world.logEntries[0].text, c.handed);
  }
}

// The settings end inside the log's open, in code that cannot pass an
// exception on: a Release that raises is written to the log just opened.
TEST_F(LogTest, GeneralSettingsWhoseReleaseRaisesLeaveTheLogOpen) {
  world.faults.FailOn("IGeneralSettings.Release", 1);
  LogMessage(kLogError, u"first");
  LogMessage(kLogError, u"second");
  EXPECT_EQ(world.openLogCalls.size(), 1u);
  // The failure line comes first because the open, including the release of the settings, finishes
  // before the message that caused it is handed over.
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"Unexpected exception when releasing general settings",
                                                  u"first", u"second"}));
}

TEST_F(LogTest, AFailedOpenIsTriedAgainByTheNextMessageOnly) {
  world.openLogResult = 0;
  LogMessage(kLogInformation, u"first");
  EXPECT_EQ(world.openLogCalls.size(), 1u);
  LogMessage(kLogInformation, u"second");
  EXPECT_EQ(world.openLogCalls.size(), 2u);
  // Still handed over while the log is not open, with the handle there is.
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"first", u"second"}));
  EXPECT_EQ(world.logEntries[0].handle, 0);
  // The third message opens the log successfully and the fourth reuses it: two failed opens plus
  // one good one make three.
  world.openLogResult = 1;
  LogMessage(kLogInformation, u"third");
  LogMessage(kLogInformation, u"fourth");
  EXPECT_EQ(world.openLogCalls.size(), 3u);
  // An attempt to open creates settings of its own, so a retry reads the configuration afresh.
  EXPECT_EQ(world.JournalOf("CreateGeneralSettings").size(), 3u);
  EXPECT_EQ(world.setLogLevelCalls.size(), 3u);  // set also after a failed open
  EXPECT_EQ(world.logEntries.back().handle, 42);
}

TEST_F(LogTest, SettingsThatFailNeverStopAMessage) {
  world.faults.FailOn("CreateGeneralSettings", 1);
  LogMessage(kLogError, u"no settings");
  // Without settings there is no directory to build the path from, so the open is not attempted,
  // yet the message still goes out.
  EXPECT_TRUE(world.openLogCalls.empty());
  // The flag is read after the open, so this failure strikes when the log is already open.
  world.faults.FailOn("IGeneralSettings.IsDebugLogging", 1);
  LogMessage(kLogError, u"flag fails");
  LogMessage(kLogError, u"after");
  // The open that succeeded before the flag failed is kept: one open.
  EXPECT_EQ(world.openLogCalls.size(), 1u);
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"no settings", u"flag fails", u"after"}));
}

TEST_F(LogTest, ADroppedLineIsOnlyAsked) {
  world.debugLogging = false;
  LogFormat(kLogInformation, u"Storing %d events to database", 5);
  LogMessage(kLogWarning, u"warning");
  EXPECT_TRUE(world.logEntries.empty());
  // One question for each of the two messages and no write: the library is asked before anything
  // is handed over.
  EXPECT_EQ(world.keptQueries, 2);
}

}  // namespace
}  // namespace lp
