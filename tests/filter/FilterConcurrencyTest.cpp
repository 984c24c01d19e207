// Filters of the same texts made, evaluated and ended on several threads at
// once share their compiled programs; each thread's verdicts stay its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestFilter.h"
#include "TestRow.h"
#include "logicprocessor/Filter.h"

namespace lp::filter::testing {
namespace {

TEST(FilterConcurrency, SharedProgramsOnSeveralThreads) {
  const char16_t* const expressions[] = {
      u"MESSAGE matches r\"port \\d+ ssh2$\"",
      u"PROGRAM iin (\"sshd\", \"sudo\") and MESSAGE icontains \"FAILED\"",
      u"SEVERITY <= 3 or MESSAGE contains \"invalid user\"",
  };
  constexpr int kThreads = 4;
  std::vector<int> passed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's rows have a layout of their own.
      TestRow row(100 + static_cast<uint64_t>(t), {{u"SEVERITY", 6}, {u"PROGRAM", u"sshd"},
                                                   {u"MESSAGE", u"Failed password for invalid user x port 22 ssh2"}});
      for (int round = 0; round < 50; ++round) {
        for (const char16_t* expression : expressions) {
          Definition definition(expression);
          IFilter* filter = CreateFilterFromFilterDefinition(&definition);
          for (int i = 0; i < 20; ++i) passed[static_cast<size_t>(t)] += filter->Evaluate(&row);
          filter->Release();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : passed) EXPECT_EQ(count, 50 * 3 * 20);
}

}  // namespace
}  // namespace lp::filter::testing
