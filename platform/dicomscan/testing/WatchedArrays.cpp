/*
 * Replaces the program's array new and delete with malloc and free, recording the largest size
 * requested on the way, even if the allocation then fails.
 */
#include "WatchedArrays.h"

#include <cstdlib>
#include <new>

namespace zek::dicomscan::testing {

std::atomic<size_t> g_largestArray{0};

namespace {
void* WatchedArray(size_t n) {
  size_t seen = g_largestArray.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once a size at least as large is recorded.
  while (n > seen && !g_largestArray.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhausted memory.
  return std::malloc(n != 0 ? n : 1);
}
}  // namespace

}  // namespace zek::dicomscan::testing

using zek::dicomscan::testing::WatchedArray;

void* operator new[](size_t n, const std::nothrow_t&) noexcept { return WatchedArray(n); }
void* operator new[](size_t n) {
  if (void* p = WatchedArray(n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
