#pragma once
// Test support: every array allocation of the test program (new[], with or
// without nothrow) is watched, so a test can bound the largest block DCMTK
// makes from what a value merely declares (DCMTK makes value blocks with
// new (std::nothrow) T[n]). Linking WatchedArrays.cpp replaces the program's
// array forms of new and delete; they go to malloc and free, so they still pair.
#include <atomic>
#include <cstddef>

namespace zek::dicomscan::testing {

// The largest array allocation since it was last set to 0.
extern std::atomic<size_t> g_largestArray;

}  // namespace zek::dicomscan::testing
