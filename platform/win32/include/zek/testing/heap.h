#pragma once
// Bytes the heap holds now, for tests that measure what a component keeps:
// what the sanitizers count when the build has one, else the C library's.
#include <malloc.h>

#include <cstddef>

// The sanitizers' count of the heap (their header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace zek::testing {

inline size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace zek::testing
