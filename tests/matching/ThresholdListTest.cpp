/*
 * Checks a first-in, first-out list of 64-bit times through its contents and its capacity. Entries
 * are appended at the back and taken from the front, without sorting or merging equal values. The
 * capacity is part of what is tested: it grows by set steps when the storage is full, stays when
 * entries are removed, and drops to zero on Clear.
 */
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "matching/ThresholdList.h"

namespace lp {
namespace {

// Reading the entries uses up the list, so it is empty when this returns.
std::vector<int64_t> Entries(ThresholdList& list) {
  std::vector<int64_t> entries;
  while (list.Count() > 0) {
    entries.push_back(list.First());
    list.RemoveFirst();
  }
  return entries;
}

TEST(ThresholdList, KeepsArrivalOrderAndRemovesFromTheFront) {
  ThresholdList list;
  for (int64_t t : {50, 10, 30, 10, -5}) list.Append(t);
  EXPECT_EQ(list.Count(), 5u);
  EXPECT_EQ(list.First(), 50);
  list.RemoveFirst();
  EXPECT_EQ(list.First(), 10);
  EXPECT_EQ(Entries(list), (std::vector<int64_t>{10, 30, 10, -5}));
  // The helper above has emptied the list, and both calls must refuse an empty one.
  EXPECT_THROW(list.First(), std::invalid_argument);
  EXPECT_THROW(list.RemoveFirst(), std::invalid_argument);
}

TEST(ThresholdList, GrowsByAnEighthBetweenFourAndAThousandTwentyFour) {
  // Capacity once the list holds `size` entries, appended one at a time.
  struct Step {
    size_t size;
    size_t capacity;
  } steps[] = {
      {1, 1},                        // the first storage holds exactly one entry
      {2, 5},   {5, 5},              // 1 / 8 is below 4: grows by 4
      {6, 9},   {9, 9},   {10, 13},
      {33, 33}, {34, 37},            // 33 / 8 = 4
      {37, 37}, {38, 41},
      {41, 41}, {42, 46},            // 41 / 8 = 5
  };
  // One list runs through all the steps, and the running size doubles as the value appended, so
  // the first entry is 0.
  ThresholdList list;
  size_t size = 0;
  for (const Step& step : steps) {
    while (size < step.size) list.Append(static_cast<int64_t>(size++));
    EXPECT_EQ(list.Capacity(), step.capacity) << "at " << step.size << " entries";
  }
  // Further on, every growth of a full storage adds an eighth, at most 1024.
  size_t growths = 0;
  size_t largest = 0;
  while (size < 20000) {
    const size_t before = list.Capacity();
    list.Append(static_cast<int64_t>(size++));
    if (list.Capacity() == before) continue;
    ++growths;
    // size already counts the new entry, so size - 1 is the number held before the append.
    ASSERT_EQ(size - 1, before) << "grew before the storage was full";
    // A full storage of 41 grows by 5 to 46. From 8192 entries on, an eighth reaches the limit of
    // 1024.
    const size_t expected = std::min<size_t>(std::max<size_t>(before / 8, 4), 1024);
    ASSERT_EQ(list.Capacity() - before, expected) << "at " << before << " entries";
    largest = std::max(largest, list.Capacity() - before);
  }
  EXPECT_EQ(largest, 1024u);
  EXPECT_GT(growths, 10u);
  EXPECT_EQ(list.Count(), size);
  EXPECT_EQ(list.First(), 0);
}

TEST(ThresholdList, ClearFreesTheStorageAndRemovalKeepsIt) {
  ThresholdList list;
  for (int64_t t = 0; t < 7; ++t) list.Append(t);
  while (list.Count() > 0) list.RemoveFirst();
  // Seven appends take the capacity through 1, 5 and 9, and emptying the list entry by entry gives
  // none of it back.
  EXPECT_EQ(list.Capacity(), 9u);
  list.Append(42);  // room left: no new storage
  EXPECT_EQ(list.Capacity(), 9u);
  EXPECT_EQ(list.First(), 42);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Capacity(), 0u);
  EXPECT_THROW(list.First(), std::invalid_argument);
  list.Append(7);
  // After Clear the growth starts over with room for exactly one entry.
  EXPECT_EQ(list.Capacity(), 1u);
  EXPECT_EQ(list.First(), 7);
}

}  // namespace
}  // namespace lp
