#pragma once
// Test seams of the reads decisions are taken from.
#include <string>

namespace zek::testing {

// The calling thread's next listing read through zek::ReadFolderEntry fails
// with `error` after `after` entries, once, as a failing disc's readdir does.
// 0 switches it off.
void FailFolderReadOnce(int error, unsigned after = 0);

// The calling thread's next `count` reads of one name whose path ends with
// `tail` fail with `error`: an entry's stat inside a listing ("folder/name"),
// a process's entries in /proc ("/proc/<id>/stat", ".../comm", ".../exe" and
// the folder "/proc/<id>"). 0 switches it off.
void FailPathRead(std::string tail, int error, unsigned count = 1);

}  // namespace zek::testing
