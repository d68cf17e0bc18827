/*
 * Replaces glibc's malloc, calloc, realloc and aligned_alloc with versions that bump a shared
 * counter while counting is on, and routes operator new through that malloc so one call of it
 * counts once.
 */
#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace ks::test {

volatile bool countingAllocations = false;
volatile long allocations = 0;

#ifdef KS_REPLACE_ALLOCATORS
const bool kAllocationsCounted = true;
#else
const bool kAllocationsCounted = false;
#endif

}  // namespace ks::test

#ifdef KS_REPLACE_ALLOCATORS
extern "C" {
// glibc's own entry points: the replacements forward to these, as calling malloc from malloc would
// recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
void* Counted(void* p) {
  // A failed call counts too, since p is not looked at.
  if (ks::test::countingAllocations) ks::test::allocations = ks::test::allocations + 1;
  return p;
}
}  // namespace

extern "C" void* malloc(std::size_t n) { return Counted(__libc_malloc(n)); }
extern "C" void* calloc(std::size_t n, std::size_t m) { return Counted(__libc_calloc(n, m)); }
extern "C" void* realloc(void* p, std::size_t n) { return Counted(__libc_realloc(p, n)); }
extern "C" void* aligned_alloc(std::size_t a, std::size_t n) { return Counted(__libc_memalign(a, n)); }

void* operator new(std::size_t n) {
  // operator new must return a non-null pointer even for size 0, where malloc may return null.
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
