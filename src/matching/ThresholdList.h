// The times of the recent rows of a rule with a threshold, in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lp {

class ThresholdList {
 public:
  ThresholdList() = default;
  ThresholdList(const ThresholdList&) = delete;
  ThresholdList& operator=(const ThresholdList&) = delete;
  ~ThresholdList();

  // Appends at the end. A full storage grows by one eighth of the entries (at
  // least 4, at most 1024, or what is needed if more); the first storage of an
  // empty list holds exactly one entry.
  void Append(int64_t time);
  // Removes the first entry; the others move down in one block move.
  void RemoveFirst();
  // The first entry; raises std::invalid_argument when the list is empty.
  int64_t First() const;
  // Entry `i` (0: the first); `i` must be below Count().
  int64_t At(size_t i) const { return data_[i]; }
  size_t Count() const { return size_; }
  size_t Capacity() const { return capacity_; }
  // Empties the list and frees its storage.
  void Clear();

 private:
  int64_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace lp
