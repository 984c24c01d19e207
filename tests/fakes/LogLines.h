// Log entries as (UTF-8 text, level) pairs, for readable comparisons in tests:
//   const size_t mark = lp::fakes::LogMark();
//   ... drive the core ...
//   EXPECT_EQ(lp::fakes::LogLinesSince(mark), (lp::fakes::LogLines{{"Processor found ...", 2}}));
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fakes/FakeWorld.h"

namespace lp::fakes {

using LogLines = std::vector<std::pair<std::string, int>>;

inline size_t LogMark() {
  std::lock_guard lock(TheWorld().mutex);
  return TheWorld().logEntries.size();
}

inline LogLines LogLinesSince(size_t mark) {
  std::lock_guard lock(TheWorld().mutex);
  LogLines lines;
  const auto& entries = TheWorld().logEntries;
  for (size_t i = mark; i < entries.size(); ++i) {
    lines.emplace_back(Utf8(entries[i].text), entries[i].level);
  }
  return lines;
}

// How often `text` was logged since `mark`.
inline int CountLogged(std::u16string_view text, size_t mark = 0) {
  std::lock_guard lock(TheWorld().mutex);
  int count = 0;
  const auto& entries = TheWorld().logEntries;
  for (size_t i = mark; i < entries.size(); ++i) {
    if (entries[i].text == text) ++count;
  }
  return count;
}

}  // namespace lp::fakes
