#pragma once
// Failing calls of the C library, armed by a test: a test program that links
// ZekFailingCalls gets its own definitions of open, read and readdir, which come
// before the library's for every caller in the process (a program's own
// definitions are found first). Unarmed, each passes straight through.
#include <string>

namespace zek::testing {

// Opens of `path` (as the caller spells it) fail with `error` while set; an
// empty path or error 0 disarms.
void FailOpensOf(const std::string& path, int error);
// Opens of `path` succeed, and every read of the descriptor they give fails
// with `error`, while set.
void FailReadsOf(const std::string& path, int error);
// A listing that meets the entry `name` ends there, readdir answering nullptr
// with `error`, while set.
void FailListingAt(const std::string& name, int error);
// Disarms all three.
void StopFailingCalls();

}  // namespace zek::testing
