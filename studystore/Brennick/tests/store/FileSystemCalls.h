#pragma once
// The store test program's own definitions of the C library's stat family
// (lstat, stat, fstatat, realpath, opendir) and posix_fadvise: they come before the library's for
// every caller in the program, so the product carries no seam. Unarmed, each
// passes straight through.
#include <chrono>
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

// A drive that stopped under `files` while the page cache still holds them
// (read before): a read of one of them reaches the drive, and fails with EIO,
// only once its cached pages were dropped (posix_fadvise POSIX_FADV_DONTNEED on
// the descriptor read), or past the cache (a descriptor opened with O_DIRECT,
// once it is asked to drop its pages). An empty list disarms.
void StopDriveUnderCachedFiles(const std::vector<std::string>& files);
// A slow drive that reads well: each look (lstat, stat, realpath, opendir) of a
// path inside `folder` succeeds after `ms`; 0 disarms.
void SlowLooksUnder(const std::string& folder, unsigned ms);
// A slow drive's seek: each read past the cache (on a descriptor opened with
// O_DIRECT, once asked to drop its pages) takes `ms` more; 0 disarms.
void SlowReadsPastTheCache(unsigned ms);
// Files another process keeps mapped on a stopped drive: asking their cached
// pages to be dropped drops none, and their reads through the cache answer
// from memory, but those past it (O_DIRECT) fail with EIO. An empty list
// disarms.
void KeepPagesOf(const std::vector<std::string>& files);

// A disc that hangs: from now on each lstat, realpath or opendir of `path` (as
// FailLooksAt matches it) waits until ReleaseHeldLooks, then goes on as it
// would (failing when armed to). Looks of other paths pass.
void HoldLooksAt(const std::string& path);
// The same for the next open of `file` (a read that hangs): it waits before
// the file is opened.
void HoldOpenOf(const std::string& file);
// Whether a look (or an open) is waiting on the hold, within `timeout`.
bool LookHeldWithin(std::chrono::milliseconds timeout);
// Lets every waiting look go on, and the later ones pass.
void ReleaseHeldLooks();
// How many looks of the path last held were made since it was held (the
// held ones and those after the release alike).
unsigned LooksOfHeldPath();
// Releases the held looks when it goes out of scope, so a test that fails
// while a call waits on the hold does not hang.
struct HeldLooksRelease {
  HeldLooksRelease() = default;
  HeldLooksRelease(const HeldLooksRelease&) = delete;
  HeldLooksRelease& operator=(const HeldLooksRelease&) = delete;
  ~HeldLooksRelease() { ReleaseHeldLooks(); }
};

// Counts the looks (lstat, stat, realpath, opendir) of each of `folders` and
// of every path inside them, from now on; an empty list stops counting.
void WatchLooksUnder(const std::vector<std::string>& folders);
long LooksWatched();

}  // namespace store_test
