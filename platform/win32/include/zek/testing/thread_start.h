#pragma once
// Test seam of thread creation: while set, CreateThread (and _beginthreadex)
// fails with the given error as last error, so a test can see how a component
// that cannot start a thread is handled.
#include <win32/types.h>

namespace zek::testing {

// 0 (the default) switches the failure off. With `after`, that many calls still
// succeed before the failures start.
void FailCreateThread(DWORD error, unsigned after = 0);

}  // namespace zek::testing
