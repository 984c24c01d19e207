/*
 * Keeps the times in one heap array with the oldest at index 0, so reading the first is direct
 * while removing it shifts the rest.
 */
#include "matching/ThresholdList.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lp {

ThresholdList::~ThresholdList() { delete[] data_; }

void ThresholdList::Append(int64_t time) {
  if (size_ == capacity_) {
    size_t newCapacity = 1;  // the first storage holds exactly the entry appended
    if (data_ != nullptr) {
      // A full list of 100 entries grows by 12 to 112; a full list of 1 grows by 4 to 5.
      const size_t growBy = std::clamp<size_t>(size_ / 8, 4, 1024);
      newCapacity = std::max(size_ + 1, capacity_ + growBy);
    }
    // Allocated before the old array is freed, so a failed allocation leaves the list unchanged.
    int64_t* storage = new int64_t[newCapacity];
    if (size_ > 0) std::memcpy(storage, data_, size_ * sizeof(int64_t));
    delete[] data_;
    data_ = storage;
    capacity_ = newCapacity;
  }
  data_[size_++] = time;
}

void ThresholdList::RemoveFirst() {
  if (size_ == 0) throw std::invalid_argument("threshold list is empty");
  std::memmove(data_, data_ + 1, (size_ - 1) * sizeof(int64_t));
  --size_;
}

int64_t ThresholdList::First() const {
  if (size_ == 0) throw std::invalid_argument("threshold list is empty");
  return data_[0];
}

void ThresholdList::Clear() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace lp
