// Helpers shared by the settings tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Configuration.h"

namespace lp::settings::testing {

// Lets tests hold settings objects in smart pointers, compare UTF-16 answers as UTF-8 strings and
// start from a known state. The Make functions build objects from the configuration in force, so a
// test loads first and makes them afterwards. Configuration and environment variable belong to the
// process, which is why the fixture clears both before and after a test.
inline std::string Utf8(const char16_t* text) { return text ? lp::text::ToUtf8(text) : "<null>"; }

// These objects are given back with Release(), not delete; unique_ptr skips its deleter for null.
struct RulesSettingsDeleter {
  void operator()(IRulesSettings* settings) const { settings->Release(); }
};
struct RuleListDeleter {
  void operator()(RuleList* list) const { list->Release(); }
};
struct GeneralSettingsDeleter {
  void operator()(IGeneralSettings* settings) const { settings->Release(); }
};
using RulesSettingsPtr = std::unique_ptr<IRulesSettings, RulesSettingsDeleter>;
using RuleListPtr = std::unique_ptr<RuleList, RuleListDeleter>;
using GeneralSettingsPtr = std::unique_ptr<IGeneralSettings, GeneralSettingsDeleter>;

inline RulesSettingsPtr MakeRulesSettings() { return RulesSettingsPtr(CreateRulesSettings()); }
inline GeneralSettingsPtr MakeGeneralSettings() { return GeneralSettingsPtr(CreateGeneralSettings()); }

// The names of the rules of `computer` for `kind`, in order.
inline std::vector<std::string> RuleNames(IRulesSettings& settings, const std::u16string& computer, int32_t kind) {
  RuleListPtr list(settings.GetRules(computer.c_str(), kind));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < list->GetCount(); ++i) names.push_back(Utf8(list->GetRule(i)->GetName()));
  return names;
}

inline std::string Describe(const std::vector<ConfigError>& errors) { return FormatConfigErrors(errors); }

// Every test starts with nothing loaded and no environment fallback.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kConfigEnvironmentVariable);
    UnloadConfiguration();
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("lp-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv(kConfigEnvironmentVariable);
    UnloadConfiguration();
    std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Loads `text` as the configuration in force; fails the test on mistakes.
  void LoadText(const std::string& text) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    auto errors = LoadConfigurationText(text, "test.yaml", "/etc/lp");
    ASSERT_TRUE(errors.empty()) << Describe(errors);
  }

  std::filesystem::path dir_;
};

}  // namespace lp::settings::testing
