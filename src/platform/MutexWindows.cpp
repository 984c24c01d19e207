// The lock is a slim reader/writer lock taken exclusively: like the POSIX
// default mutex it is not recursive, it needs no destruction, and an unlocked
// lock is all zeros.
#include <windows.h>

#include <new>

#include "platform/Mutex.h"

namespace lp::platform {

static_assert(sizeof(SRWLOCK) <= 64, "lock storage too small");

namespace {
SRWLOCK* Native(unsigned char* storage) { return std::launder(reinterpret_cast<SRWLOCK*>(storage)); }
}  // namespace

Mutex::Mutex() {
  auto* lock = new (storage_) SRWLOCK;
  InitializeSRWLock(lock);
}

Mutex::~Mutex() = default;

void Mutex::lock() { AcquireSRWLockExclusive(Native(storage_)); }

void Mutex::unlock() { ReleaseSRWLockExclusive(Native(storage_)); }

}  // namespace lp::platform
