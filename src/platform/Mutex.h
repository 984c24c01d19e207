// A mutual-exclusion lock of the platform (BasicLockable, for std::lock_guard).
#pragma once

#include <cstddef>

namespace lp::platform {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();

 private:
  // Room for the platform's lock object (pthread_mutex_t or SRWLOCK).
  alignas(std::max_align_t) unsigned char storage_[64];
};

}  // namespace lp::platform
