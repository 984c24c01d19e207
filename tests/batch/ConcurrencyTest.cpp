// Eight processors of both kinds run batches on eight threads at once: the
// stores reach the recordsets from several threads (they may overlap), and
// every batch is archived and reported.
#include <atomic>
#include <thread>
#include <vector>

#include "batch/BatchTestSupport.h"

namespace lp::fakes {
namespace {

// Gives each thread its own processor, computer and rowsets, so the threads meet only in the core
// and in the shared world. The set-up finishes before the first thread starts, and the totals are
// read after the last has ended. Half the rows match the one rule, which makes the expected
// numbers exact: a lost or doubled row, alert, store or report changes a total.
TEST_F(BatchTest, ProcessorsOfBothKindsRunBatchesInParallel) {
  constexpr int kProcessors = 8;
  constexpr int kBatches = 25;
  constexpr int kRows = 40;
  // The journal and log entries are not needed here, as the checks use the stores, the reports and
  // the alert count.
  world.journalEnabled = false;
  world.recordLogEntries = false;
  world.logLevel = 1;
  FilterOnText();
  RuleSpec rule = Rule(u"R", u"keep", 2);
  rule.actions.emailAlert = true;
  for (int p = 0; p < kProcessors; ++p) {
    world.computers[u"host" + std::u16string(1, static_cast<char16_t>(u'0' + p))].rules = {rule};
  }
  std::vector<int32_t> ids;
  for (int p = 0; p < kProcessors; ++p) {
    const std::u16string name = u"host" + std::u16string(1, static_cast<char16_t>(u'0' + p));
    ids.push_back(Create(p % 2 == 0 ? 1 : 2, name.c_str()));
    core->FeedAlertsTemplates(ids.back(), false, u"s", u"%MESSAGE%", u"", u"");
  }

  std::atomic<int> alerts{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcessors; ++p) {
    // The index is captured by value because the loop changes it while threads run. What is
    // captured by reference outlives them, as they are joined below.
    threads.emplace_back([&, p] {
      const bool syslog = p % 2 == 0;
      const std::u16string name = u"host" + std::u16string(1, static_cast<char16_t>(u'0' + p));
      for (int b = 0; b < kBatches; ++b) {
        FakeRowset rowset(syslog ? SyslogColumns() : W3cColumns());
        for (int r = 0; r < kRows; ++r) {
          if (syslog) {
            AddSyslogRow(rowset, name, r % 2 == 0 ? u"keep" : u"drop", 10, r % 60);
          } else {
            AddW3cRow(rowset, r % 2 == 0 ? u"/keep" : u"/drop");
          }
        }
        core->ProcessEvents(ids[static_cast<size_t>(p)], &rowset);
        EXPECT_EQ(rowset.archiveDoneCount, 1);
        const std::u16string text = core->GetAlerterString(ids[static_cast<size_t>(p)]);
        size_t at = 0;
        while ((at = text.find(u"<alert ", at)) != std::u16string::npos) {
          ++alerts;
          // One step past the match keeps find from returning the same alert forever.
          ++at;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.stores.size(), static_cast<size_t>(kProcessors * kBatches));
  EXPECT_EQ(world.monitorData.size(), static_cast<size_t>(kProcessors * kBatches));
  for (const auto& store : world.stores) EXPECT_EQ(store.storedRows.size(), kRows / 2u);
  // 8 processors times 25 batches times 20 matching rows gives 4000 alerts.
  EXPECT_EQ(alerts.load(), kProcessors * kBatches * kRows / 2);
}

}  // namespace
}  // namespace lp::fakes
