#pragma once
// Failing calls of the C library, armed by a test: a test program that links
// ZekFailingCalls gets its own definitions of open, read, readdir, stat,
// epoll_create1, epoll_ctl and pthread_create, which come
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
// Every read of the open descriptor `fd` fails with `error` until the number
// is given to another open; error 0 disarms it.
void FailReadsOfDescriptor(int fd, int error);
// A listing that meets the entry `name` ends there, readdir answering nullptr
// with `error`, while set.
void FailListingAt(const std::string& name, int error);
// The next open of `path` (as the caller spells it) first runs `action`, once:
// another thread's step placed exactly in the caller's window.
void RunAtOpenOf(const std::string& path, void (*action)());
// stat of `path` (as the caller spells it) fails with `error` while set.
void FailStatOf(const std::string& path, int error);
// The next `times` epoll_create1 calls fail with `error`.
void FailEpollCreates(int error, unsigned times);
// The next `times` epoll_ctl(EPOLL_CTL_ADD) calls fail with `error`.
void FailEpollAdds(int error, unsigned times);
// After `skip` more successful starts, the next `times` pthread_create calls
// fail with `error` (std::thread and CreateThread both start through it).
void FailThreadStarts(int error, unsigned skip, unsigned times);
// Opens with O_DIRECT fail with `error` while set (a file system that reads
// only through its cache); error 0 disarms.
void FailDirectOpens(int error);
// Disarms them all.
void StopFailingCalls();

}  // namespace zek::testing
