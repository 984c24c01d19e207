// A million event ids drawn by several threads at once.
#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matching/EventTime.h"

namespace lp {
namespace {

using IdBits = std::array<uint64_t, 2>;

// The 128 bits of an id; false when it is not 32 upper-case hexadecimal digits.
bool Parse(const std::u16string& id, IdBits& bits) {
  // Checking the length first keeps the index within the id and the shifts below within the two
  // words.
  if (id.size() != 32) return false;
  bits = {0, 0};
  for (size_t i = 0; i < 32; ++i) {
    const char16_t c = id[i];
    uint64_t digit;
    if (c >= u'0' && c <= u'9') {
      digit = static_cast<uint64_t>(c - u'0');
    } else if (c >= u'A' && c <= u'F') {
      digit = static_cast<uint64_t>(c - u'A' + 10);
    } else {
      return false;
    }
    // Digits 0 to 15 fill bits[0] and digits 16 to 31 fill bits[1]. Sixteen shifts by 4 bits move
    // the first digit of a half to the top of its word.
    bits[i / 16] = (bits[i / 16] << 4) | digit;
  }
  return true;
}

TEST(NewEventId, MillionIdsOnEightThreadsAreDistinctHex) {
  constexpr size_t kThreads = 8;
  constexpr size_t kPerThread = 125000;
  // Both vectors get their full size before a thread starts, so no slot moves and each thread
  // writes only to its own index without a lock.
  std::vector<std::vector<IdBits>> drawn(kThreads);
  std::vector<size_t> malformed(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, &malformed, t] {
      std::vector<IdBits>& mine = drawn[t];
      mine.reserve(kPerThread);
      for (size_t i = 0; i < kPerThread; ++i) {
        IdBits bits;
        if (Parse(NewEventId(), bits)) {
          mine.push_back(bits);
        } else {
          ++malformed[t];
        }
      }
    });
  }
  // The results may be read only after the joins, which also order the threads' writes before the
  // reads below.
  for (std::thread& thread : threads) thread.join();

  std::vector<IdBits> all;
  all.reserve(kThreads * kPerThread);
  for (size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(malformed[t], 0u) << "thread " << t;
    all.insert(all.end(), drawn[t].begin(), drawn[t].end());
  }
  ASSERT_EQ(all.size(), kThreads * kPerThread);
  // Sorting puts equal ids side by side, so one pass over neighbours finds a repeat.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was drawn twice";
}

}  // namespace
}  // namespace lp
