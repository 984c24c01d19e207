// Per-key state of one rule (threshold counts, suppression windows), bounded:
// a flood of made-up addresses costs at most `capacity` entries.
//
// Keys are kept in the order they were last seen. A key not seen for more
// than `idle` seconds of row time is forgotten when the table is next used
// (expired, not counted); a new key in a full table drops the key seen least
// recently (counted in Dropped()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lp {

template <class State>
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  void Configure(size_t capacity, int64_t idleSeconds) {
    capacity_ = capacity == 0 ? 1 : capacity;
    idle_ = idleSeconds < 0 ? 0 : idleSeconds;
  }

  // The state of `key` for a row at time `t`; a new key starts with State{}.
  State& Touch(std::u16string_view key, int64_t t) {
    Expire(t);
    auto found = index_.find(key);
    if (found != index_.end()) {
      Entry& entry = *found->second;
      if (t > entry.lastSeen) entry.lastSeen = t;
      entries_.splice(entries_.begin(), entries_, found->second);
      return entry.state;
    }
    if (entries_.size() >= capacity_) {
      index_.erase(std::u16string_view(entries_.back().key));
      entries_.pop_back();
      ++dropped_;
    }
    Entry& entry = entries_.emplace_front();
    entry.key.assign(key);
    entry.lastSeen = t;
    index_.emplace(std::u16string_view(entries_.front().key), entries_.begin());
    return entries_.front().state;
  }

  // The state of `key`, or null; changes nothing.
  const State* Find(std::u16string_view key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->state;
  }

  size_t Size() const { return entries_.size(); }
  // Keys dropped because the table was full, since the last TakeDropped.
  uint32_t TakeDropped() {
    const uint32_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
  }
  uint32_t Dropped() const { return dropped_; }

 private:
  struct Entry {
    std::u16string key;
    int64_t lastSeen = 0;
    State state;
  };

  void Expire(int64_t t) {
    while (!entries_.empty() && t - entries_.back().lastSeen > idle_) {
      index_.erase(std::u16string_view(entries_.back().key));
      entries_.pop_back();
    }
  }

  std::list<Entry> entries_;  // most recently seen first; nodes never move, so
                              // the views of `index_` stay valid
  std::unordered_map<std::u16string_view, typename std::list<Entry>::iterator> index_;
  size_t capacity_ = 1;
  int64_t idle_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace lp
