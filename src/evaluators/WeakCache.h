// What a processor shares between its computers (compiled filters, rule
// heads, rule settings), by what it was made from: an entry lives as long as
// someone holds it, and is made again on the next need once nobody does.
// Entries no longer held are forgotten when the table has doubled since the
// last time. Used by one thread at a time (a processor's).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace lp {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class WeakCache {
 public:
  // The value held under `key` when `usable` accepts it, else the one
  // `make` gives, kept under `key`. Raises what `make` raises.
  template <typename Make, typename Usable>
  std::shared_ptr<Value> Find(Key key, Make&& make, Usable&& usable) {
    auto found = entries.find(key);
    if (found != entries.end()) {
      std::shared_ptr<Value> held = found->second.lock();
      if (held && usable(*held)) return held;
    }
    std::shared_ptr<Value> made = make();
    if (found != entries.end()) {
      found->second = made;
      return made;
    }
    if (entries.size() >= pruneAt) {
      std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
      pruneAt = 2 * entries.size() + 64;
    }
    entries.emplace(std::move(key), made);
    return made;
  }

  template <typename Make>
  std::shared_ptr<Value> Find(Key key, Make&& make) {
    return Find(std::move(key), std::forward<Make>(make), [](const Value&) { return true; });
  }

  size_t Size() const { return entries.size(); }

 private:
  std::unordered_map<Key, std::weak_ptr<Value>, Hash> entries;
  size_t pruneAt = 64;
};

}  // namespace lp
