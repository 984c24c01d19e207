// Commands of fired rules on Windows: CreateProcessW starts real Windows
// programs (cmd and a probe program of the tests) with the arguments of the
// line, nobody waits for them, and a refused launch logs the system error code.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandTestSupport.h"
#include "alerts/CommandGate.h"
#include "alerts/Commands.h"
#include "fakes/FakeWorld.h"
#include "log/Log.h"
#include "logicprocessor/common/Utf.h"

namespace lp {
namespace {

namespace fs = std::filesystem;
using fakes::TheWorld;
using fakes::Utf8;

using commandtest::Lines;
using commandtest::PollUntil;
using commandtest::ReadFile;

fs::path ProgramFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return fs::path(path).parent_path();
}

std::u16string U16(const fs::path& path) { return path.u16string(); }

PendingCommand Pending(const std::u16string& line) {
  return MakePendingCommand(ParseCommandLine(line), u"test", {0, 1000, 1000, 0}, nullptr, nullptr, nullptr,
                            nullptr);
}

// The log lines of launches (not of the ends the gate learns of meanwhile).
std::vector<std::u16string> LaunchLines() {
  std::vector<std::u16string> lines;
  for (const std::u16string& text : TheWorld().LogTexts()) {
    if (text.find(u"successfully launched") != std::u16string::npos ||
        text.rfind(u"Error executing the command", 0) == 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheWorld().Reset();
    detail::ResetLogForTests();
    CommandGate::Instance().Stop();
    static int made = 0;
    dir = fs::temp_directory_path() /
          ("lp-alerts-commands-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made));
    fs::remove_all(dir);
    fs::create_directories(dir / "with space");
    probe = dir / "with space" / "probe.exe";
    fs::copy_file(ProgramFolder() / LP_LAUNCH_PROBE, probe);
  }
  void TearDown() override {
    // A program may still hold a file for a moment after writing its result.
    PollUntil([&] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return !fs::exists(dir);
    }, 10);
  }

  // A command line that names `program` in double quotes, as rules do.
  static std::u16string Line(const fs::path& program, const std::u16string& parameters) {
    return u"\"" + U16(program) + u"\" " + parameters;
  }
  static std::u16string Quoted(const fs::path& path) { return u"\"" + U16(path) + u"\""; }

  fs::path dir;
  fs::path probe;
};

TEST_F(CommandsTest, CmdWritesAFile) {
  const fs::path out = dir / "out file.txt";
  const std::u16string line = u"\"cmd\" /c echo launched> " + Quoted(out);
  RunCommand(line);
  EXPECT_TRUE(TheWorld().Logged(u"Command: " + line + u" successfully launched", 0));
  ASSERT_TRUE(PollUntil([&] { return ReadFile(out) == "launched\r\n"; })) << ReadFile(out);
}

TEST_F(CommandsTest, TheProgramGetsTheParametersInTheHostsDirectory) {
  const fs::path out = dir / "out";
  const std::u16string line = Line(probe, u"args " + Quoted(out) + u" a \"b c\" x;y Grüße");
  RunCommand(line);
  EXPECT_TRUE(TheWorld().Logged(u"Command: " + line + u" successfully launched", 0));
  // The file shows before the probe has written it whole.
  ASSERT_TRUE(PollUntil([&] { return Lines(ReadFile(out)).size() >= 5; })) << ReadFile(out);
  EXPECT_EQ(Lines(ReadFile(out)),
            (std::vector<std::string>{text::ToUtf8(U16(fs::current_path())), "a", "b c", "x;y",
                                      "Grüße"}));
}

TEST_F(CommandsTest, TheProgramRunsWhileTheCallerGoesOn) {
  const fs::path go = dir / "go";
  const fs::path out = dir / "released";
  std::vector<PendingCommand> pending;
  pending.push_back(Pending(Line(probe, u"wait " + Quoted(go) + u" " + Quoted(out))));
  RunCommands(pending);
  EXPECT_TRUE(pending.empty());
  // The program waits for a file that only exists once RunCommands returned.
  EXPECT_FALSE(fs::exists(out));
  std::ofstream(go) << "go";
  ASSERT_TRUE(PollUntil([&] { return ReadFile(out) == "released\n"; })) << ReadFile(out);
}

TEST_F(CommandsTest, AFailedLaunchLogsTheProgramAndTheSystemErrorCode) {
  struct Case {
    std::u16string line;
    std::u16string program;
    DWORD error;
  };
  const Case cases[] = {
      // CreateProcessW looks the file up: a missing folder is a missing file.
      {u"\"C:\\nonexistent\\lp-test\\prog.exe\" a b", u"C:\\nonexistent\\lp-test\\prog.exe",
       ERROR_FILE_NOT_FOUND},
      {Line(dir / "missing.exe", u"a"), U16(dir / "missing.exe"), ERROR_FILE_NOT_FOUND},
      // The shell takes zero-terminated texts: a U+0000 is refused, not cut.
      {Line(probe, std::u16string(u"args x\0y", 8)), U16(probe), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    TheWorld().Reset();
    RunCommand(c.line);
    const std::u16string expected = u"Error executing the command: " + c.program +
                                    u" under the service user, error code " +
                                    text::ToUtf16(std::to_string(c.error));
    EXPECT_TRUE(TheWorld().Logged(expected, 0)) << Utf8(expected);
    EXPECT_EQ(TheWorld().logEntries.size(), 1u);
  }
}

TEST_F(CommandsTest, EveryQueuedCommandIsLaunchedOnceInOrder) {
  std::vector<PendingCommand> pending;
  pending.push_back(Pending(Line(probe, u"args " + Quoted(dir / "one") + u" 1")));
  pending.push_back(Pending(u"\"C:\\nonexistent\\lp-test\\prog.exe\""));
  pending.push_back(Pending(Line(probe, u"args " + Quoted(dir / "two") + u" 2")));
  RunCommands(pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.capacity(), 0u);
  ASSERT_TRUE(PollUntil([&] { return fs::exists(dir / "one") && fs::exists(dir / "two"); }));
  const std::vector<std::u16string> texts = LaunchLines();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind(u"Command: ", 0), 0u);
  EXPECT_NE(texts[0].find(u"one"), std::u16string::npos);
  EXPECT_EQ(texts[1].rfind(u"Error executing the command: C:\\nonexistent\\lp-test\\prog.exe ", 0), 0u);
  EXPECT_NE(texts[2].find(u"two"), std::u16string::npos);
  RunCommands(pending);  // nothing is tried again
  EXPECT_EQ(LaunchLines().size(), 3u);
}

}  // namespace
}  // namespace lp
