// Range-checked element access on the core's growable arrays.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace lp {

// The element at `index`; raises std::invalid_argument when `index` is below 0
// or not below the size.
template <class T>
T& ElementAt(std::vector<T>& items, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= items.size()) {
    throw std::invalid_argument("index out of range");
  }
  return items[static_cast<size_t>(index)];
}

}  // namespace lp
