#include <cstdint>
#include <list>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "matching/KeyTable.h"

namespace lp {
namespace {

struct Count {
  int seen = 0;
};

// The table's rules stated the plain way: a list in recency order.
class ModelTable {
 public:
  ModelTable(size_t capacity, int64_t idle) : capacity_(capacity), idle_(idle) {}

  int Touch(const std::u16string& key, int64_t t) {
    while (!entries_.empty() && t - entries_.back().lastSeen > idle_) entries_.pop_back();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (t > it->lastSeen) it->lastSeen = t;
      entries_.splice(entries_.begin(), entries_, it);
      return ++entries_.front().seen;
    }
    if (entries_.size() >= capacity_) {
      entries_.pop_back();
      ++dropped;
    }
    entries_.push_front(Entry{key, t, 1});
    return 1;
  }
  bool Has(const std::u16string& key) const {
    for (const Entry& e : entries_) {
      if (e.key == key) return true;
    }
    return false;
  }
  size_t Size() const { return entries_.size(); }
  uint32_t dropped = 0;

 private:
  struct Entry {
    std::u16string key;
    int64_t lastSeen;
    int seen;
  };
  std::list<Entry> entries_;
  size_t capacity_;
  int64_t idle_;
};

std::u16string KeyOf(uint32_t n) {
  std::u16string key = u"10.0.";
  for (const char c : std::to_string(n)) key.push_back(static_cast<char16_t>(c));
  return key;
}

TEST(KeyTable, DropsTheKeyIdleLongestAndForgetsExpiredOnes) {
  KeyTable<Count> table;
  table.Configure(2, 60);
  ++table.Touch(u"a", 0).seen;
  ++table.Touch(u"b", 10).seen;
  ++table.Touch(u"a", 20).seen;  // b is now the one idle longest
  ++table.Touch(u"c", 30).seen;
  EXPECT_EQ(table.Dropped(), 1u);
  ASSERT_NE(table.Find(u"a"), nullptr);
  EXPECT_EQ(table.Find(u"a")->seen, 2);
  EXPECT_EQ(table.Find(u"b"), nullptr);
  // At 81, a (last seen at 20) has been idle 61 s: forgotten, not dropped.
  EXPECT_EQ(table.Touch(u"c", 81).seen, 1);
  EXPECT_EQ(table.Find(u"a"), nullptr);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.TakeDropped(), 1u);
  EXPECT_EQ(table.Dropped(), 0u);
  // A key that comes back after being forgotten starts again.
  EXPECT_EQ(table.Touch(u"a", 82).seen, 0);
}

// Random traffic over more keys than the table holds, with time moving on
// and sometimes back: the table keeps exactly the keys, counts and drops of
// the plain list, whatever the probing, the index's growth and the moves
// that removals make.
TEST(KeyTable, AgreesWithAPlainListUnderRandomTraffic) {
  struct Case {
    size_t capacity;
    int64_t idle;
    uint32_t keys;
  };
  for (const Case c : {Case{1, 5, 3}, Case{7, 20, 40}, Case{64, 30, 200}, Case{500, 1000, 700}}) {
    SCOPED_TRACE(c.capacity);
    KeyTable<Count> table;
    table.Configure(c.capacity, c.idle);
    ModelTable model(c.capacity, c.idle);
    std::mt19937 random(static_cast<uint32_t>(c.capacity));
    int64_t t = 0;
    for (int step = 0; step < 10000; ++step) {
      t += static_cast<int64_t>(random() % 3) - (random() % 50 == 0 ? 5 : 0);
      const std::u16string key = KeyOf(random() % c.keys);
      const int expected = model.Touch(key, t);
      ASSERT_EQ(++table.Touch(key, t).seen, expected) << "step " << step;
      ASSERT_EQ(table.Size(), model.Size()) << "step " << step;
      if (step % 1000 == 999) {
        for (uint32_t k = 0; k < c.keys; ++k) {
          ASSERT_EQ(table.Find(KeyOf(k)) != nullptr, model.Has(KeyOf(k))) << "step " << step << " key " << k;
        }
      }
    }
    EXPECT_EQ(table.Dropped(), model.dropped);
  }
}

}  // namespace
}  // namespace lp
