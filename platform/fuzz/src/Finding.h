#pragma once
// Set by the first oracle that starts reporting a finding (it then aborts):
// a second one (the time oracle's signal arriving while the amplification
// oracle prints its stack) stays quiet rather than print over it.
#include <atomic>

namespace zek::fuzz {
std::atomic<bool>& FindingStarted();
}  // namespace zek::fuzz
