#pragma once
// Exclusive locks on a file that several processes take in turn, with a bounded
// wait: one process stopped while it holds the lock (ctrl-Z, a debugger) holds
// the others only that long.
#include <functional>

namespace zek {

// Takes flock(LOCK_EX) on `fd` within `waitMs`, trying again after short pauses
// that grow. `between`, when given, runs before each pause; the wait ends early
// when it returns true. Returns 0 once the lock is held, ETIMEDOUT when the
// time has passed, ECANCELED when `between` ended the wait, else flock's errno.
// On a local file system, a process that comes while others wait (each marks
// itself with a byte-range lock far past the file's end) lets them go first.
int LockExclusiveWithin(int fd, int waitMs, const std::function<bool()>& between = nullptr);

}  // namespace zek
