#pragma once
// The store test program's own definitions of the C library's stat family
// (lstat, stat, fstatat, realpath, opendir): they come before the library's for
// every caller in the program, so the product carries no seam. Unarmed, each
// passes straight through.
#include <string>
#include <vector>

namespace store_test {

// Counts every call of the family while on.
void CountFileSystemCalls(bool on);
long FileSystemCalls();

// After `skip` more calls that go through, the next `times` lstat, realpath or
// opendir calls of `path` (as the caller spells it, a trailing separator aside) fail
// with `error`, each after waiting `waitMs` (a drive retrying a bad sector);
// an error of 0 disarms.
void FailLooksAt(const std::string& path, int error, unsigned skip, unsigned times, unsigned waitMs = 0);
// The same for the looks of any of `paths` (a disc with several bad places);
// `skip` and `times` count the looks of them all.
void FailLooksAtEach(const std::vector<std::string>& paths, int error, unsigned skip, unsigned times,
                     unsigned waitMs = 0);
// How many of the armed paths have had a look fail since the last call.
size_t PathsFailedSinceLastAsked();

}  // namespace store_test
