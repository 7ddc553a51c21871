#pragma once
// Private side of the allocator test seams (zek/testing/com_alloc.h).
#include <atomic>

#include <zek/testing/com_alloc.h>

namespace zek::com_detail {

extern std::atomic<bool> g_failureArmed;
extern std::atomic<long> g_liveBlocks;
extern std::atomic<long> g_liveErrorObjects;

bool ShouldFailSlow(unsigned kind);

// True when a test asked this allocation to fail. One relaxed load when unarmed.
inline bool ShouldFail(unsigned kind) {
  if (!g_failureArmed.load(std::memory_order_relaxed)) [[likely]]
    return false;
  return ShouldFailSlow(kind);
}

// The counts are kept only in builds with tests: a process-wide atomic on every
// allocation costs many times the allocation itself once threads share it.
#if ZEK_ALLOC_COUNTERS
inline void BlockAllocated() { g_liveBlocks.fetch_add(1, std::memory_order_relaxed); }
inline void BlockFreed() { g_liveBlocks.fetch_sub(1, std::memory_order_relaxed); }
inline void ErrorObjectMade() { g_liveErrorObjects.fetch_add(1, std::memory_order_relaxed); }
inline void ErrorObjectGone() { g_liveErrorObjects.fetch_sub(1, std::memory_order_relaxed); }
#else
inline void BlockAllocated() {}
inline void BlockFreed() {}
inline void ErrorObjectMade() {}
inline void ErrorObjectGone() {}
#endif

}  // namespace zek::com_detail
