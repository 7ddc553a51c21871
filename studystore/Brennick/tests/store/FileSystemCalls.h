#pragma once
// The store test program's own definitions of the C library's stat family
// (lstat, stat, fstatat, realpath, opendir): they come before the library's for
// every caller in the program, so the product carries no seam. Unarmed, each
// passes straight through.
#include <string>

namespace store_test {

// Counts every call of the family while on.
void CountFileSystemCalls(bool on);
long FileSystemCalls();

// After `skip` more calls that go through, the next `times` lstat, realpath or
// opendir calls of `path` (as the caller spells it, a trailing separator aside) fail
// with `error`; an error of 0 disarms.
void FailLooksAt(const std::string& path, int error, unsigned skip, unsigned times);

}  // namespace store_test
