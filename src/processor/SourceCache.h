// What each source text of a syslog processor resolved to, looked up for
// every row: laid out so that a lookup reads one slot of a small index and
// one entry, which holds a short text in itself (host names and addresses
// mostly fit), instead of a hash table's chain of nodes and their heap texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lp {

class ComputerEvaluator;

// What a source text resolved to, and the evaluator its rows went to last:
// used again while no evaluator has left the processor since (`generation`
// is the processor's evaluatorsGeneration then), unless its rows went to
// the overflow computer (each of those rows is counted).
struct ResolvedSource {
  std::u16string computerName;  // as the settings resolved it (empty: none)
  ComputerEvaluator* evaluator = nullptr;
  uint64_t generation = 0;
};

class SourceCache {
 public:
  // The entry of `source`, or null.
  ResolvedSource* Find(std::u16string_view source);
  // Adds `source` (not in the cache) and its resolution; the new entry.
  ResolvedSource& Add(std::u16string_view source, ResolvedSource resolved);
  void clear();
  size_t size() const { return entries.size(); }

 private:
  static constexpr size_t kShortText = 24;
  struct Entry {
    uint64_t hash = 0;
    uint32_t length = 0;
    char16_t shortText[kShortText] = {};  // the text when it fits
    std::u16string longText;             // else here
    ResolvedSource resolved;
    std::u16string_view Text() const {
      return length <= kShortText ? std::u16string_view(shortText, length) : std::u16string_view(longText);
    }
  };
  void Place(uint64_t hash, uint32_t entry);
  void Grow();

  std::vector<uint64_t> slots;  // (hash's high half << 32) | (entry + 1); 0: empty
  std::vector<Entry> entries;
};

}  // namespace lp
