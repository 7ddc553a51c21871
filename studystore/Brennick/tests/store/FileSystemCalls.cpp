/*
 * Replaces six C library calls for the whole program, so tests can count, delay, hold or fail what
 * the code under test asks of the file system. The store_test functions write settings into
 * lock-guarded process-wide structs and a few atomics, and the extern "C" functions at the end
 * read them before or after calling the real function. lstat, realpath and opendir are counted,
 * then held, then delayed or failed; stat and fstatat take part in less. Settings outlive the test
 * that made them, so each test has to disarm its own.
 */
#include "FileSystemCalls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <failing_calls.h>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<unsigned> g_slowDirectMs{0};
std::atomic<long> g_calls{0};

// One set of counters serves all the paths. With skip 2 and times 3, the first two matching looks
// pass, the next three fail, and later ones pass because times has reached 0.
struct Armed {
  std::mutex lock;
  std::vector<std::string> paths;
  std::set<std::string> failed;  // those that failed since last asked
  int error = 0;
  unsigned skip = 0;
  unsigned times = 0;
  unsigned waitMs = 0;
};

Armed& State() {
  static Armed armed;
  return armed;
}

// RTLD_NEXT searches the objects after this one, so it finds the library's definition; calling the
// name directly would come back to the replacement here and recurse. F has to match the real
// signature, since the cast checks nothing.
template <class F>
F RealCall(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void CountCall() {
  if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}

// A path without the separators that end it ("x/" and "x" name one entry).
std::string_view Trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A lone "/" stays as it is, while "a//" becomes "a".
  return path;
}

// A slow drive under a folder: every look of a path inside it waits.
struct SlowFolder {
  std::mutex lock;
  std::string folder;  // "": none
  unsigned ms = 0;
};
SlowFolder& Slow() {
  static SlowFolder* slow = new SlowFolder;
  return *slow;
}
unsigned SlowFor(const char* path) {
  std::lock_guard hold(Slow().lock);
  if (!path || Slow().folder.empty()) return 0;
  const std::string_view p(path);
  // The path must be longer than the folder, so a look at the folder itself is not slowed.
  if (p.size() <= Slow().folder.size() || p.compare(0, Slow().folder.size(), Slow().folder) != 0) return 0;
  return Slow().ms;
}

// The armed error for a look at `path` (after its wait), or 0.
int Fails(const char* path) {
  unsigned waitMs = 0;
  int error = 0;
  {
    std::lock_guard hold(State().lock);
    Armed& a = State();
    const auto armed = a.times == 0 || !path ? a.paths.end()
                                             : std::find_if(a.paths.begin(), a.paths.end(), [&](const std::string& p) {
                                                 return Trimmed(p) == Trimmed(path);
                                               });
    if (armed == a.paths.end()) {
      // This takes the slow folder's lock while the armed one is held. Code that needs both must
      // keep that order, or two threads could block each other.
      waitMs = SlowFor(path);
    } else {
      // A skipped look returns at once, with neither the armed wait nor the slow folder's.
      if (a.skip > 0) {
        --a.skip;
        return 0;
      }
      --a.times;
      // A set, so a path that fails several times counts once.
      a.failed.insert(*armed);
      error = a.error;
      waitMs = a.waitMs;
    }
  }
  // Slept after the lock is gone, so other threads' looks and a test's re-arming are not held up.
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  return error;
}

// The hold of a hanging disc, and the looks counted under watched folders.
struct HeldLooks {
  std::mutex lock;
  std::condition_variable changed;
  std::string path;  // whose looks wait ("": none)
  bool holding = false;
  unsigned long releases = 0;
  unsigned waiting = 0;
  unsigned looks = 0;  // of the path, since it was held
  std::vector<std::string> watched;
  long watchedLooks = 0;
};

// Never destroyed: the family is called until the process ends (by the
// sanitizers' reports too), after static objects are gone.
HeldLooks& HoldState() {
  static HeldLooks* held = new HeldLooks;
  return *held;
}

// Waits, while the hold lasts, for its release.
void WaitOnHold(std::unique_lock<std::mutex>& lock) {
  HeldLooks& h = HoldState();
  if (!h.holding) return;
  // The wait is for a change of this count, not for holding to turn false. If a test releases and
  // holds again before this thread wakes, holding is true once more, but the count has moved from,
  // say, 4 to 5 and the thread still goes on.
  const unsigned long release = h.releases;
  ++h.waiting;
  // Wakes LookHeldWithin, which waits on the same condition for a waiter to appear.
  h.changed.notify_all();
  h.changed.wait(lock, [&] { return h.releases != release; });
  --h.waiting;
}

void WaitForHeldOpen() {
  std::unique_lock lock(HoldState().lock);
  WaitOnHold(lock);
}

// Whether `path` is `folder` or lies inside it.
bool PathUnder(std::string_view path, std::string_view folder) {
  path = Trimmed(path);
  folder = Trimmed(folder);
  // The character after the prefix must be a separator: "/d/10" starts with "/d/1" but is not
  // under it, while "/d/1/x" is. Indexing is in range, because a path that matches the prefix and
  // differs in size is longer.
  return path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Counts a look at `path`, and waits on the hold when it holds that path.
void CountAndHoldLook(const char* path, bool holds) {
  if (!path) return;
  HeldLooks& h = HoldState();
  std::unique_lock lock(h.lock);
  for (const std::string& folder : h.watched)
    if (PathUnder(path, folder)) {
      ++h.watchedLooks;
      // A look inside several watched folders counts once.
      break;
    }
  if (!holds || h.path.empty() || Trimmed(h.path) != Trimmed(path)) return;
  // Counted before the wait, so a test can see a look that is still held.
  ++h.looks;
  WaitOnHold(lock);
}

// The files of a stopped drive (real paths), and the descriptors whose reads
// were made to fail.
struct StoppedDrive {
  std::mutex lock;
  std::set<std::string> files;
  std::set<int> failing;
  std::set<std::string> kept;  // mapped by another process: their pages stay
};


StoppedDrive& Stopped() {
  static StoppedDrive* stopped = new StoppedDrive;
  return *stopped;
}

// The real path of an open descriptor, or "".
std::string PathOf(int fd) {
  std::error_code ec;
  // The link gives the resolved path, which is why the lists compared with it are stored in
  // canonical form.
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : path.string();
}

}  // namespace

namespace store_test {

void KeepPagesOf(const std::vector<std::string>& files) {
  std::lock_guard hold(Stopped().lock);
  Stopped().kept.clear();
  for (const std::string& file : files) Stopped().kept.insert(std::filesystem::weakly_canonical(file).string());
}

void StopDriveUnderCachedFiles(const std::vector<std::string>& files) {
  std::lock_guard hold(Stopped().lock);
  // Must come before the clear below, which forgets which descriptors were made to fail.
  for (const int fd : Stopped().failing) zek::testing::FailReadsOfDescriptor(fd, 0);
  Stopped().failing.clear();
  Stopped().files.clear();
  for (const std::string& file : files) Stopped().files.insert(std::filesystem::weakly_canonical(file).string());
}


void HoldLooksAt(const std::string& path) {
  std::lock_guard hold(HoldState().lock);
  HoldState().path = path;
  HoldState().looks = 0;
  HoldState().holding = true;
}

void HoldOpenOf(const std::string& file) {
  {
    // The path is emptied so that looks pass and just the open waits. The lock ends with this
    // block, as WaitForHeldOpen takes it itself.
    std::lock_guard hold(HoldState().lock);
    HoldState().path.clear();
    HoldState().looks = 0;
    HoldState().holding = true;
  }
  zek::testing::RunAtOpenOf(file, WaitForHeldOpen);
}

bool LookHeldWithin(std::chrono::milliseconds timeout) {
  std::unique_lock lock(HoldState().lock);
  return HoldState().changed.wait_for(lock, timeout, [] { return HoldState().waiting > 0; });
}

void ReleaseHeldLooks() {
  std::lock_guard hold(HoldState().lock);
  HoldState().holding = false;
  // Raised even when nobody waits; it frees the present waiters, while holding set to false lets
  // later looks through.
  ++HoldState().releases;
  HoldState().changed.notify_all();
}

unsigned LooksOfHeldPath() {
  std::lock_guard hold(HoldState().lock);
  return HoldState().looks;
}

void WatchLooksUnder(const std::vector<std::string>& folders) {
  std::lock_guard hold(HoldState().lock);
  HoldState().watched = folders;
  HoldState().watchedLooks = 0;
}

long LooksWatched() {
  std::lock_guard hold(HoldState().lock);
  return HoldState().watchedLooks;
}

void SlowReadsPastTheCache(unsigned ms) { g_slowDirectMs = ms; }

void SlowLooksUnder(const std::string& folder, unsigned ms) {
  std::lock_guard hold(Slow().lock);
  // With ms 0 the folder is emptied, which SlowFor takes as no slow folder.
  Slow().folder = ms ? folder : std::string();
  Slow().ms = ms;
}

void CountFileSystemCalls(bool on) {
  // Zeroed when counting starts and kept when it stops, so the total can be read afterwards.
  if (on) g_calls = 0;
  g_counting = on;
}

long FileSystemCalls() { return g_calls.load(); }

void FailLooksAt(const std::string& path, int error, unsigned skip, unsigned times, unsigned waitMs) {
  FailLooksAtEach(std::vector<std::string>{path}, error, skip, times, waitMs);
}

void FailLooksAtEach(const std::vector<std::string>& paths, int error, unsigned skip, unsigned times,
                     unsigned waitMs) {
  std::lock_guard hold(State().lock);
  State().waitMs = waitMs;
  State().paths = error ? paths : std::vector<std::string>();
  State().failed.clear();
  State().error = error;
  State().skip = skip;
  // Zero times is what Fails reads as disarmed, whatever skip holds.
  State().times = error ? times : 0;
}

size_t PathsFailedSinceLastAsked() {
  std::lock_guard hold(State().lock);
  // Read and cleared under one lock, so a failure from another thread falls into this answer or
  // the next.
  const size_t n = State().failed.size();
  State().failed.clear();
  return n;
}

}  // namespace store_test

extern "C" {
int lstat(const char* __restrict path, struct stat* __restrict st) noexcept {
  static auto real = RealCall<int (*)(const char*, struct stat*)>("lstat");
  CountCall();
  // The hold comes before the armed failure, so a held look can still fail once released.
  CountAndHoldLook(path, true);
  if (const int error = Fails(path)) {
    errno = error;
    return -1;
  }
  return real(path, st);
}
int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
  static auto real = RealCall<int (*)(const char*, struct stat*)>("stat");
  CountCall();
  // With false, stat counts under watched folders but does not wait on the hold.
  CountAndHoldLook(path, false);
  return real(path, st);
}
int fstatat(int dir, const char* __restrict path, struct stat* __restrict st, int flags) noexcept {
  static auto real = RealCall<int (*)(int, const char*, struct stat*, int)>("fstatat");
  CountCall();
  return real(dir, path, st, flags);
}
char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
  static auto real = RealCall<char* (*)(const char*, char*)>("realpath");
  CountCall();
  CountAndHoldLook(path, true);
  if (const int error = Fails(path)) {
    errno = error;
    return nullptr;
  }
  return real(path, resolved);
}
DIR* opendir(const char* path) {
  static auto real = RealCall<DIR* (*)(const char*)>("opendir");
  CountCall();
  CountAndHoldLook(path, true);
  if (const int error = Fails(path)) {
    errno = error;
    return nullptr;
  }
  return real(path);
}
int posix_fadvise(int fd, off_t offset, off_t length, int advice) noexcept {
  static auto real = RealCall<int (*)(int, off_t, off_t, int)>("posix_fadvise");
  // The real call goes first, so the request to drop pages has been made before reads are set to
  // fail. Its result is returned unchanged in every case.
  const int result = real(fd, offset, length, advice);
  if (advice == POSIX_FADV_DONTNEED && g_slowDirectMs) {
    const int flags = ::fcntl(fd, F_GETFL);
    // fcntl gives -1 on failure, which has every bit set and would pass for O_DIRECT without the
    // sign test.
    if (flags >= 0 && (flags & O_DIRECT)) std::this_thread::sleep_for(std::chrono::milliseconds(g_slowDirectMs.load()));
  }
  if (advice == POSIX_FADV_DONTNEED) {
    std::lock_guard hold(Stopped().lock);
    // Kept files are tested first, so a file in both lists fails through an O_DIRECT descriptor
    // alone. The empty test spares the link lookup when nothing is armed.
    if (!Stopped().kept.empty() && Stopped().kept.count(PathOf(fd))) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && (flags & O_DIRECT)) {
        Stopped().failing.insert(fd);
        zek::testing::FailReadsOfDescriptor(fd, EIO);
      }
      return result;
    }
    if (!Stopped().files.empty() && Stopped().files.count(PathOf(fd))) {
      Stopped().failing.insert(fd);
      zek::testing::FailReadsOfDescriptor(fd, EIO);
    }
  }
  return result;
}
}
