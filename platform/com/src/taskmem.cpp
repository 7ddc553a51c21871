// The task allocator and the allocator test seams.
#include <combaseapi.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "alloc_seams.h"

namespace zek::com_detail {

std::atomic<bool> g_failureArmed{false};
std::atomic<long> g_liveBlocks{0};
std::atomic<long> g_liveErrorObjects{0};

namespace {
struct FailurePlan {
  std::mutex lock;
  bool all = false;
  unsigned long countdown = 0;  // with all == false: the allocation that fails
  unsigned kinds = 0;
};
FailurePlan& Plan() {
  static FailurePlan plan;
  return plan;
}
}  // namespace

bool ShouldFailSlow(unsigned kind) {
  FailurePlan& plan = Plan();
  std::lock_guard guard(plan.lock);
  if (!(plan.kinds & kind)) return false;
  if (plan.all) return true;
  if (plan.countdown == 0) return false;
  if (--plan.countdown != 0) return false;
  plan.kinds = 0;
  g_failureArmed.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace zek::com_detail

namespace zek::testing {
using namespace zek::com_detail;

void FailNthComAlloc(unsigned n, unsigned kinds) {
  FailurePlan& plan = Plan();
  std::lock_guard guard(plan.lock);
  plan.all = false;
  plan.countdown = n;
  plan.kinds = n ? kinds : 0;
  g_failureArmed.store(plan.kinds != 0, std::memory_order_relaxed);
}

void FailAllComAllocs(unsigned kinds) {
  FailurePlan& plan = Plan();
  std::lock_guard guard(plan.lock);
  plan.all = true;
  plan.countdown = 0;
  plan.kinds = kinds;
  g_failureArmed.store(kinds != 0, std::memory_order_relaxed);
}

void StopComAllocFailures() {
  FailurePlan& plan = Plan();
  std::lock_guard guard(plan.lock);
  plan.all = false;
  plan.countdown = 0;
  plan.kinds = 0;
  g_failureArmed.store(false, std::memory_order_relaxed);
}

long LiveComBlocks() { return g_liveBlocks.load(std::memory_order_relaxed); }
long LiveErrorObjects() { return g_liveErrorObjects.load(std::memory_order_relaxed); }

}  // namespace zek::testing

using namespace zek::com_detail;

namespace {
// The last large block freed is kept, pages mapped, for the next large
// allocation: a caller that takes a multi-megabyte result on every call
// (a remote array) would otherwise have the allocator give the block back to
// the system and fault it in again each time. One block at most is kept.
// Off under AddressSanitizer, which could not tell a use after free of it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepWarm = false;
#else
constexpr bool kKeepWarm = true;
#endif
constexpr size_t kWarmMin = size_t(1) << 20;
constexpr size_t kWarmMax = size_t(64) << 20;
std::atomic<void*> g_warmBlock{nullptr};

void* TakeWarm(size_t cb) {
  if (cb < kWarmMin || g_warmBlock.load(std::memory_order_relaxed) == nullptr) return nullptr;
  void* p = g_warmBlock.exchange(nullptr, std::memory_order_acquire);
  if (p == nullptr) return nullptr;
  size_t have = malloc_usable_size(p);
  if (have >= cb && have / 2 <= cb) return p;  // fits without wasting half of it
  std::free(p);
  return nullptr;
}

// True when pv is now kept instead of freed.
bool KeepWarm(void* pv) {
  if (!kKeepWarm) return false;
  size_t have = malloc_usable_size(pv);
  if (have < kWarmMin || have > kWarmMax) return false;
  void* old = g_warmBlock.exchange(pv, std::memory_order_acq_rel);
  if (old) std::free(old);
  return true;
}
}  // namespace

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
  if (ShouldFail(zek::testing::kTaskAlloc)) return nullptr;
  void* p = TakeWarm(cb);
  // malloc(0) may give null; a caller that asked for nothing still gets a block.
  if (!p) p = std::malloc(cb ? cb : 1);
  if (p) BlockAllocated();
  return p;
}

STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  if (ShouldFail(zek::testing::kTaskAlloc)) return nullptr;
  return std::realloc(pv, cb);
}

STDAPI_(void) CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  BlockFreed();
  if (!KeepWarm(pv)) std::free(pv);
}
