// Per-key state of one rule (threshold counts, suppression windows), bounded:
// a flood of made-up addresses costs at most `capacity` entries.
//
// Keys are kept in the order they were last seen. A key not seen for more
// than `idle` seconds of row time is forgotten when the table is next used
// (expired, not counted); a new key in a full table drops the key seen least
// recently (counted in Dropped()).
//
// Laid out for a lookup per counted row, with as few cache lines touched as
// can be: the entries live in blocks that never move, short keys inside the
// entry; an open-addressing index (linear probing, each slot the entry's
// number and a part of its hash) finds them. The recency order is a queue of
// touches in arrival order: each touch appends the entry and its touch number,
// and a record whose entry has been touched since is passed over, so the
// first live record is the key seen least recently. An entry forgotten or
// dropped goes back to a free list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching/KeyHash.h"

namespace lp {

namespace detail {

// The table itself; KeyTable makes one on its first key.
template <class State>
class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  void Configure(size_t capacity, int64_t idleSeconds) {
    capacity_ = capacity == 0 ? 1 : capacity;
    if (capacity_ > kMaxCapacity) capacity_ = kMaxCapacity;
    idle_ = idleSeconds < 0 ? 0 : idleSeconds;
  }

  // The state of `key` for a row at time `t`; a new key starts with State{}.
  // The reference stays valid until the next Touch.
  State& Touch(std::u16string_view key, int64_t t) {
    Expire(t);
    const uint64_t hash = KeyHash(key);
    uint32_t index = FindEntry(key, hash);
    if (index != kNone) {
      Entry& entry = At(index);
      if (t > entry.lastSeen) entry.lastSeen = t;
      Record(index);
      return entry.state;
    }
    if (size_ >= capacity_) {
      Remove(Oldest());
      ++dropped_;
    }
    index = NewEntry();
    Entry& entry = At(index);
    entry.key.Assign(key);
    entry.hash = hash;
    entry.lastSeen = t;
    ++size_;
    Insert(index, hash);
    Record(index);
    return entry.state;
  }

  // Forgets every key (not counted as dropped).
  void Clear() {
    while (size_ > 0) Remove(Oldest());
    queue_.clear();
    queueStart_ = 0;
  }

  // Calls f(key, lastSeen, state) for every key, the one seen least recently
  // first: Touch in that order rebuilds the table as it was (the rule state
  // a processor hands over, processor/RuleState.h).
  template <class F>
  void ForEachOldestFirst(F&& f) const {
    for (size_t i = queueStart_; i < queue_.size(); ++i) {
      if (!Live(queue_[i])) continue;
      const Entry& entry = At(queue_[i].entry);
      f(entry.key.View(), entry.lastSeen, entry.state);
    }
  }

  // The state of `key`, or null; changes nothing.
  const State* Find(std::u16string_view key) const {
    const uint32_t found = FindEntry(key, KeyHash(key));
    return found == kNone ? nullptr : &At(found).state;
  }

  size_t Size() const { return size_; }
  // Keys dropped because the table was full, since the last TakeDropped.
  uint32_t TakeDropped() {
    const uint32_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
  }
  uint32_t Dropped() const { return dropped_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr size_t kMaxCapacity = size_t{1} << 28;
  static constexpr uint32_t kBlockBits = 6;  // 64 entries a block
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;

  // A key's text: inside the entry when short (an address, a user name),
  // else in storage of its own.
  class KeyText {
   public:
    void Assign(std::u16string_view text) {
      length_ = text.size();
      if (length_ <= kInline) {
        text.copy(inline_, length_);
      } else {
        long_.assign(text);
      }
    }
    std::u16string_view View() const {
      return length_ <= kInline ? std::u16string_view(inline_, length_) : std::u16string_view(long_);
    }

   private:
    static constexpr size_t kInline = 20;
    size_t length_ = 0;
    char16_t inline_[kInline];
    std::u16string long_;
  };

  struct Entry {
    uint64_t hash = 0;
    int64_t lastSeen = 0;
    uint32_t touch = 0;  // the number of its last touch; 0 while free
    KeyText key;
    State state{};
  };
  // One slot of the index: 0 when empty, else the entry's number plus one
  // and the high half of its hash, so that most probes need not read the entry.
  struct Slot {
    uint32_t entry = 0;
    uint32_t tag = 0;
  };
  // One touch in the recency queue; stale once its entry has been touched again.
  struct TouchRecord {
    uint32_t entry;
    uint32_t touch;
  };

  Entry& At(uint32_t index) { return blocks_[index >> kBlockBits][index & (kBlockSize - 1)]; }
  const Entry& At(uint32_t index) const { return blocks_[index >> kBlockBits][index & (kBlockSize - 1)]; }
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash) & (slots_.size() - 1); }
  bool Live(const TouchRecord& record) const { return At(record.entry).touch == record.touch; }

  uint32_t FindEntry(std::u16string_view key, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return kNone;
      if (slot.tag == tag) {
        const Entry& entry = At(slot.entry - 1);
        if (entry.hash == hash && entry.key.View() == key) return slot.entry - 1;
      }
    }
  }

  // An entry from the free list, or a new one (a new block when the last is full).
  uint32_t NewEntry() {
    if (!free_.empty()) {
      const uint32_t index = free_.back();
      free_.pop_back();
      return index;
    }
    const uint32_t index = allocated_++;
    if ((index & (kBlockSize - 1)) == 0) blocks_.push_back(std::make_unique<Entry[]>(kBlockSize));
    return index;
  }

  // Appends a touch of `index` to the recency queue. The queue is rebuilt in
  // place from its live records once it is more than twice as long as the
  // table, so it stays within that bound and a touch number is never met
  // again by a stale record.
  void Record(uint32_t index) {
    if (++touches_ == 0) touches_ = 1;
    At(index).touch = touches_;
    queue_.push_back(TouchRecord{index, touches_});
    if (queue_.size() <= 2 * size_ + 16) return;
    size_t kept = 0;
    for (size_t i = queueStart_; i < queue_.size(); ++i) {
      if (Live(queue_[i])) queue_[kept++] = queue_[i];
    }
    queue_.resize(kept);
    queueStart_ = 0;
  }

  // The entry seen least recently; the table is not empty.
  uint32_t Oldest() {
    while (!Live(queue_[queueStart_])) ++queueStart_;
    return queue_[queueStart_].entry;
  }

  // Puts `index` into the index, growing it to keep it at most half full.
  void Insert(uint32_t index, uint64_t hash) {
    if (size_ * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = Home(hash);
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{index + 1, Tag(hash)};
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      size_t i = Home(At(slot.entry - 1).hash);
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // Takes entry `index` out of the index (moving back the entries after it
  // that would otherwise no longer be found) and the count; its records in
  // the queue go stale.
  void Remove(uint32_t index) {
    Entry& entry = At(index);
    const size_t mask = slots_.size() - 1;
    size_t hole = Home(entry.hash);
    while (slots_[hole].entry != index + 1) hole = (hole + 1) & mask;
    for (size_t next = (hole + 1) & mask; slots_[next].entry != 0; next = (next + 1) & mask) {
      const size_t home = Home(At(slots_[next].entry - 1).hash);
      // The entry at `next` may move into the hole unless its home lies
      // after the hole, up to `next` (cyclically).
      const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = Slot{};
    entry.touch = 0;
    entry.state.~State();
    new (&entry.state) State();
    --size_;
    free_.push_back(index);
  }

  void Expire(int64_t t) {
    while (size_ > 0) {
      const uint32_t oldest = Oldest();
      if (t - At(oldest).lastSeen <= idle_) return;
      Remove(oldest);
    }
  }

  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::vector<uint32_t> free_;
  std::vector<Slot> slots_;  // a power of two long, or empty
  std::vector<TouchRecord> queue_;  // from queueStart_ on, oldest first
  size_t queueStart_ = 0;
  uint32_t allocated_ = 0;  // entries handed out of the blocks
  uint32_t touches_ = 0;
  size_t size_ = 0;
  size_t capacity_ = 1;
  int64_t idle_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace detail

// A rule of many computers has a table per computer, most of them never
// given a key: until the first, a table is its bounds and a null pointer.
template <class State>
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  void Configure(size_t capacity, int64_t idleSeconds) {
    capacity_ = capacity;
    idle_ = idleSeconds;
    if (store_) store_->Configure(capacity, idleSeconds);
  }
  State& Touch(std::u16string_view key, int64_t t) {
    if (!store_) {
      store_ = std::make_unique<detail::KeyStore<State>>();
      store_->Configure(capacity_, idle_);
    }
    return store_->Touch(key, t);
  }
  void Clear() {
    if (store_) store_->Clear();
  }
  template <class F>
  void ForEachOldestFirst(F&& f) const {
    if (store_) store_->ForEachOldestFirst(std::forward<F>(f));
  }
  const State* Find(std::u16string_view key) const { return store_ ? store_->Find(key) : nullptr; }
  size_t Size() const { return store_ ? store_->Size() : 0; }
  uint32_t TakeDropped() { return store_ ? store_->TakeDropped() : 0; }
  uint32_t Dropped() const { return store_ ? store_->Dropped() : 0; }

 private:
  std::unique_ptr<detail::KeyStore<State>> store_;
  size_t capacity_ = 1;
  int64_t idle_ = 0;
};

}  // namespace lp
