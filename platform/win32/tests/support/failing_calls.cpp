/*
 * Puts definitions of open, read and readdir in front of the C library's, so that a test can make
 * chosen calls fail. The arming functions write to one record guarded by a mutex, and each hook
 * looks there before or after passing the call on to the next definition found with dlsym.
 * Failures of read by path take two steps: open notes the descriptors it gives for the armed path,
 * and read then looks up the number.
 */
#include "failing_calls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace zek::testing {
namespace {

struct Armed {
  std::mutex lock;
  std::string openPath;
  int openError = 0;
  std::string readPath;
  int readError = 0;
  std::set<int> readFds;  // descriptors opened on readPath while armed
  std::map<int, int> fdErrors;  // descriptors armed one by one, with their errors
  std::string listingAt;
  int listingError = 0;
  std::string actionPath;
  void (*action)() = nullptr;
  int directError = 0;
};


// Built on first use, so a hook called while other globals are still being constructed finds a
// ready record.
Armed& State() {
  static Armed armed;
  return armed;
}

}  // namespace

void FailOpensOf(const std::string& path, int error) {
  std::lock_guard hold(State().lock);
  State().openPath = error ? path : std::string();
  State().openError = error;
}

void FailReadsOf(const std::string& path, int error) {
  std::lock_guard hold(State().lock);
  State().readPath = error ? path : std::string();
  State().readError = error;
  // Descriptors noted for an earlier path read normally again; only opens made after this call are
  // noted for the new one.
  State().readFds.clear();
}

void FailReadsOfDescriptor(int fd, int error) {
  std::lock_guard hold(State().lock);
  if (error)
    State().fdErrors[fd] = error;
  else
    State().fdErrors.erase(fd);
}

void FailListingAt(const std::string& name, int error) {
  std::lock_guard hold(State().lock);
  State().listingAt = error ? name : std::string();
  State().listingError = error;
}

void RunAtOpenOf(const std::string& path, void (*action)()) {
  std::lock_guard hold(State().lock);
  State().actionPath = action ? path : std::string();
  State().action = action;
}

void FailDirectOpens(int error) {
  std::lock_guard hold(State().lock);
  State().directError = error;
}

// In failing_calls_system.cpp, linked only into programs that arm those
// calls (others may define stat and the rest themselves).
void StopFailingSystemCalls() __attribute__((weak));

void StopFailingCalls() {
  FailOpensOf("", 0);
  FailReadsOf("", 0);
  {
    // The lock is held for this step alone: the functions called around it take it themselves, and
    // std::mutex is not recursive.
    std::lock_guard hold(State().lock);
    State().fdErrors.clear();
  }
  FailListingAt("", 0);
  RunAtOpenOf("", nullptr);
  FailDirectOpens(0);
  // A weak function that no linked file defines has a null address, so this test skips the call.
  if (StopFailingSystemCalls) StopFailingSystemCalls();
}

}  // namespace zek::testing

using zek::testing::State;

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  void (*action)() = nullptr;
  {
    std::lock_guard hold(State().lock);
    if (State().action && State().actionPath == path) {
      action = State().action;
      // Disarmed before it runs, so an action that opens the same path does not start itself
      // again.
      State().action = nullptr;
      State().actionPath.clear();
    }
  }
  if (action) action();  // not under the lock: it may open files itself
  {
    std::lock_guard hold(State().lock);
    // Looked up after the action has run, so an action can arm a failure for the very open that
    // started it.
    if (State().openError && State().openPath == path) {
      errno = State().openError;
      return -1;
    }
    if (State().directError && (flags & O_DIRECT)) {
      errno = State().directError;
      return -1;
    }
  }
  const int fd = next(path, flags, mode);  // not under the lock: an open can block
  if (fd >= 0) {
    // The lock and the set may change errno, so the caller gets back the value the real open left.
    const int saved = errno;
    std::lock_guard hold(State().lock);
    // A number given again is another file's now.
    if (State().readError && State().readPath == path) State().readFds.insert(fd);
    else State().readFds.erase(fd);
    // Closing is not seen here, so an armed number stays until it is reused: if 5 was armed and
    // closed, the open that gives 5 again reads normally.
    State().fdErrors.erase(fd);
    errno = saved;
  }
  return fd;
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
  {
    std::lock_guard hold(State().lock);
    if (State().readError && State().readFds.count(fd)) {
      errno = State().readError;
      return -1;
    }
    if (auto armed = State().fdErrors.find(fd); armed != State().fdErrors.end()) {
      errno = armed->second;
      return -1;
    }
  }
  return next(fd, buffer, count);
}

extern "C" struct dirent* readdir(DIR* dir) {
  static const auto next = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  // The entry has to be read before its name can be compared, so the stream has already moved past
  // it when the failure is reported.
  struct dirent* entry = next(dir);
  std::lock_guard hold(State().lock);
  if (entry && State().listingError && State().listingAt == entry->d_name) {
    errno = State().listingError;
    return nullptr;
  }
  return entry;
}

