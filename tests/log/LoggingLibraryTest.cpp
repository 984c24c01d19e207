// The core loads with a logging library that has only OpenLog, SetLogLevel
// and WriteLogEntry, and then hands it every message.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(LoggingLibraryTest, ALibraryWithoutIsLogEntryKeptIsHandedEveryMessage) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lp-three-function-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path config = dir / "config.yaml";
  std::ofstream(config) << "general:\n  log_directory: " << dir.string() << "\n  debug_logging: false\n";

  const std::string out = Output("LD_LIBRARY_PATH='" LP_THREE_FUNCTION_LOG_DIR "' LOGICPROCESSOR_CONFIG='" +
                              config.string() + "' '" LP_LOAD_CORE "' '" LP_CORE_LIBRARY "' 2>&1");
  std::filesystem::remove_all(dir);

  EXPECT_NE(out.find("loaded"), std::string::npos) << out;
  EXPECT_EQ(out.find("not loaded"), std::string::npos) << out;
  // The level the configuration asks for (errors only) is set; the warning
  // is handed over all the same, for the library to keep or drop.
  EXPECT_NE(out.find("SetLogLevel 7 1"), std::string::npos) << out;
  EXPECT_NE(out.find("WriteLogEntry 7 1 3 Processors map not found ... failing"), std::string::npos) << out;
}

}  // namespace
