/*
 * A cache from source text to its resolution: a vector of entries plus an index of slots, whose
 * count is a power of two so that a mask picks the start. Find and Place probe linearly, and Add
 * grows the index before it places the new entry. What Find and Add return points into the vector,
 * so a later Add may invalidate it.
 */
#include "processor/SourceCache.h"

#include <algorithm>
#include <functional>

namespace lp {
namespace {

uint64_t HashOf(std::u16string_view text) { return std::hash<std::u16string_view>()(text); }

}  // namespace

ResolvedSource* SourceCache::Find(std::u16string_view source) {
  if (slots.empty()) return nullptr;
  const uint64_t hash = HashOf(source);
  const uint64_t tag = hash >> 32;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots[i];
    if (slot == 0) return nullptr;
    if ((slot >> 32) != tag) continue;
    Entry& entry = entries[static_cast<uint32_t>(slot) - 1];
    if (entry.hash == hash && entry.Text() == source) return &entry.resolved;
  }
}

ResolvedSource& SourceCache::Add(std::u16string_view source, ResolvedSource resolved) {
  // At least half of the slots stay 0, which ends every probe; with 64 slots the 33rd entry
  // doubles them.
  if ((entries.size() + 1) * 2 > slots.size()) Grow();
  Entry& entry = entries.emplace_back();
  entry.hash = HashOf(source);
  entry.length = static_cast<uint32_t>(source.size());
  if (source.size() <= kShortText) {
    std::copy(source.begin(), source.end(), entry.shortText);
  } else {
    entry.longText.assign(source);
  }
  entry.resolved = std::move(resolved);
  Place(entry.hash, static_cast<uint32_t>(entries.size() - 1));
  return entry.resolved;
}

void SourceCache::clear() {
  entries.clear();
  std::fill(slots.begin(), slots.end(), 0);
}

void SourceCache::Place(uint64_t hash, uint32_t entry) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = ((hash >> 32) << 32) | (uint64_t{entry} + 1);
}

void SourceCache::Grow() {
  slots.assign(std::max<size_t>(64, slots.size() * 2), 0);
  for (uint32_t e = 0; e < entries.size(); ++e) Place(entries[e].hash, e);
}

}  // namespace lp
