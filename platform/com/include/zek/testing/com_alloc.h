#pragma once
// Test seams of the COM allocators: injected allocation failures and a count of
// live blocks. Nothing here changes behaviour until a test switches it on; the
// allocators pay one relaxed atomic load for it. The live counts are kept only in
// builds configured with ZEK_ALLOC_COUNTERS (every build with tests); elsewhere
// they stay 0.
#include <win32/types.h>

namespace zek::testing {

// Which allocators an injected failure applies to.
enum ComAllocKind : unsigned {
  kBstrAlloc = 1,         // SysAllocString* and SysReAllocString*
  kTaskAlloc = 2,         // CoTaskMemAlloc, CoTaskMemRealloc (also SAFEARRAY storage)
  kErrorObjectAlloc = 4,  // CreateErrorInfo
  kAnyComAlloc = 7,
};

// The nth allocation from now among the given kinds fails (1 = the very next one);
// those before and after it succeed.
void FailNthComAlloc(unsigned n, unsigned kinds = kAnyComAlloc);
// Every allocation of the given kinds fails until StopComAllocFailures.
void FailAllComAllocs(unsigned kinds = kAnyComAlloc);
// Back to normal allocation.
void StopComAllocFailures();

// BSTRs and task-allocator blocks allocated and not yet freed, process-wide.
long LiveComBlocks();
// Error objects (CreateErrorInfo) not yet destroyed, process-wide.
long LiveErrorObjects();

// Stops injected failures when the scope ends, also when a test assertion returns early.
class ComAllocFailureScope {
 public:
  ComAllocFailureScope() = default;
  ComAllocFailureScope(const ComAllocFailureScope&) = delete;
  ComAllocFailureScope& operator=(const ComAllocFailureScope&) = delete;
  ~ComAllocFailureScope() { StopComAllocFailures(); }
};

}  // namespace zek::testing
