#pragma once
// Test hook of the messaging kit.
#include <Nethow/Nethow.h>

#include <cstddef>

namespace zek::nethow {

// How many objects the handles given out still hold.
NETHOW_API size_t HeldHandlesForTesting();

}  // namespace zek::nethow
