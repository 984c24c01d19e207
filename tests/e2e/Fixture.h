// A fresh working folder per test, removed when the test passed.
#pragma once

#include <gtest/gtest.h>

#include "Support.h"

namespace lp::e2e {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // W3C times and schedules read the same on every machine
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work = fs::temp_directory_path() /
           ("lp-e2e-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(work);
    fs::create_directories(work);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  // Writes config.yaml (archive and log in the working folder) with `body` after `general`.
  fs::path Config(const std::string& body, const std::string& name = "config.yaml") {
    WriteFile(work / name,
              "general:\n  log_directory: logs\n  debug_logging: false\n  database_url: sqlite:archive.db\n" + body);
    return work / name;
  }

  fs::path Archive() const { return work / "archive.db"; }

  fs::path work;
};

}  // namespace lp::e2e
