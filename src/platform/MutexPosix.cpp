/*
 * Keeps a pthread mutex inside the class's own byte array, so the header needs no pthread types.
 */
#include <pthread.h>

#include <new>

#include "platform/Mutex.h"

namespace lp::platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

namespace {
pthread_mutex_t* Native(unsigned char* storage) {
  // The array's address must be laundered to reach the pthread_mutex_t constructed in it.
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

Mutex::Mutex() {
  auto* m = new (storage_) pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
}

Mutex::~Mutex() { pthread_mutex_destroy(Native(storage_)); }

void Mutex::lock() { pthread_mutex_lock(Native(storage_)); }

void Mutex::unlock() { pthread_mutex_unlock(Native(storage_)); }

}  // namespace lp::platform
