// Settings objects made and read on several threads while another thread
// reloads the configuration: every object sees one whole snapshot, never a
// mix, and nothing it handed out goes away under it.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"

namespace lp::settings::testing {
namespace {

// Two configurations that differ everywhere a reader looks: in the first,
// pc has two rules and the schedule A; in the second, three rules and B.
std::string Config(int variant) {
  std::string rules = "rules:\n";
  for (int i = 0; i < 3; ++i) {
    rules += "  - {name: v" + std::to_string(variant) + "r" + std::to_string(i) +
             ", kind: syslog, alert_level: " + std::to_string(variant + 1) + "}\n";
  }
  std::string list = variant == 1 ? "[v1r0, v1r1]" : "[v2r0, v2r1, v2r2]";
  std::string schedule = variant == 1 ? "{mon: 08-18}" : "{sun: 00-01}";
  return rules + "computers:\n  - {name: pc, sources: [pc.example.com], rules: " + list +
         ", schedule: " + schedule + "}\n";
}

TEST(SettingsConcurrency, ReadersSeeWholeSnapshotsWhileReloading) {
  unsetenv(kConfigEnvironmentVariable);
  ASSERT_TRUE(LoadConfigurationText(Config(1), "one.yaml", "").empty());

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<RuleListPtr> kept;  // lists that outlive their settings and reloads
      while (!stop.load()) {
        auto settings = MakeRulesSettings();
        const char16_t* name = settings->ResolveComputerName(u"pc.example.com");
        RuleListPtr list(settings->GetRules(name, kProcessorKindSyslog));
        std::string notString = Utf8(settings->GetNotString(name));
        uint32_t count = list->GetCount();
        int level = count > 0 ? list->GetRule(0)->GetAlertLevel() : 0;
        bool one = count == 2 && level == 2 && notString == "3ff00,0,0,0,0,0,0,";
        bool two = count == 3 && level == 3 && notString == "0,0,0,0,0,0,1,";
        if (!one && !two) ++mixed;
        kept.push_back(std::move(list));
        if (kept.size() > 64) kept.erase(kept.begin());
        for (auto& old : kept) {
          if (old->GetCount() == 0 || Utf8(old->GetRule(old->GetCount() - 1)->GetName()).empty()) ++mixed;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    int variant = 1 + i % 2;
    ASSERT_TRUE(LoadConfigurationText(Config(variant), "v.yaml", "").empty());
  }
  // Let the readers see the last snapshot for a bounded while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long seen = reads.load();
  while (reads.load() < seen + 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  UnloadConfiguration();
}

}  // namespace
}  // namespace lp::settings::testing
