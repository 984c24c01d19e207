// The global allocation functions, replaced for the whole test executable
// (and so for the component library it loads), counting while asked to.
// They live in a file of their own so that the compiler never sees one of
// them inlined beside a call of another.
#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

namespace lp::testing {

size_t CountAllocations(bool on) {
  const size_t counted = allocations;
  counting = on;
  allocations = 0;
  return counted;
}

}  // namespace lp::testing

// Every form is replaced, and each pairs with its own: the plain forms use
// malloc and free, the aligned ones aligned_alloc and free (_aligned_malloc
// and _aligned_free on Windows), and every other
// form goes through them, so that no pointer from one family reaches the
// release of another (which GCC reports at -O2 and which would be a fault).
void* operator new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t align) {
  if (counting) ++allocations;
  const size_t alignment = static_cast<size_t>(align);
  const size_t rounded = (size + alignment - 1) / alignment * alignment;
#ifdef _WIN32
  if (void* p = _aligned_malloc(rounded == 0 ? alignment : rounded, alignment)) return p;
#else
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return p;
#endif
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
#ifdef _WIN32
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
#else
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
#endif

void* operator new[](size_t size) { return ::operator new(size); }
void* operator new[](size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t align) noexcept { ::operator delete(p, align); }
void operator delete(void* p, size_t, std::align_val_t align) noexcept { ::operator delete(p, align); }
void operator delete[](void* p, size_t, std::align_val_t align) noexcept { ::operator delete(p, align); }
