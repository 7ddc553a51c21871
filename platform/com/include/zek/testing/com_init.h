#pragma once
// Test seam of COM initialisation: while set, every CoInitializeEx (and
// CoInitialize) fails with the given HRESULT, so a test can see how a worker
// thread that cannot initialise COM is handled.
#include <win32/types.h>

namespace zek::testing {

// S_OK (the default) switches the failure off. With `after`, that many calls
// still succeed before the failures start.
void FailCoInitialize(HRESULT hr, unsigned after = 0);

}  // namespace zek::testing
