#include "failing_calls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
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
  std::string listingAt;
  int listingError = 0;
  std::string actionPath;
  void (*action)() = nullptr;
  std::string statPath;
  int statError = 0;
  int epollCreateError = 0;
  unsigned epollCreates = 0;
  int epollAddError = 0;
  unsigned epollAdds = 0;
  int threadError = 0;
  unsigned threadSkip = 0;
  unsigned threadFails = 0;
};

// Takes one of `count` armed failures: its error, or 0.
int TakeOne(int error, unsigned& count) {
  if (!error || count == 0) return 0;
  --count;
  return error;
}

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
  State().readFds.clear();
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

void FailStatOf(const std::string& path, int error) {
  std::lock_guard hold(State().lock);
  State().statPath = error ? path : std::string();
  State().statError = error;
}

void FailEpollCreates(int error, unsigned times) {
  std::lock_guard hold(State().lock);
  State().epollCreateError = error;
  State().epollCreates = times;
}

void FailEpollAdds(int error, unsigned times) {
  std::lock_guard hold(State().lock);
  State().epollAddError = error;
  State().epollAdds = times;
}

void FailThreadStarts(int error, unsigned skip, unsigned times) {
  std::lock_guard hold(State().lock);
  State().threadError = error;
  State().threadSkip = skip;
  State().threadFails = times;
}

void StopFailingCalls() {
  FailOpensOf("", 0);
  FailReadsOf("", 0);
  FailListingAt("", 0);
  RunAtOpenOf("", nullptr);
  FailStatOf("", 0);
  FailEpollCreates(0, 0);
  FailEpollAdds(0, 0);
  FailThreadStarts(0, 0, 0);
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
      State().action = nullptr;
      State().actionPath.clear();
    }
  }
  if (action) action();  // not under the lock: it may open files itself
  {
    std::lock_guard hold(State().lock);
    if (State().openError && State().openPath == path) {
      errno = State().openError;
      return -1;
    }
  }
  const int fd = next(path, flags, mode);  // not under the lock: an open can block
  if (fd >= 0) {
    const int saved = errno;
    std::lock_guard hold(State().lock);
    // A number given again is another file's now.
    if (State().readError && State().readPath == path) State().readFds.insert(fd);
    else State().readFds.erase(fd);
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
  }
  return next(fd, buffer, count);
}

extern "C" struct dirent* readdir(DIR* dir) {
  static const auto next = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = next(dir);
  std::lock_guard hold(State().lock);
  if (entry && State().listingError && State().listingAt == entry->d_name) {
    errno = State().listingError;
    return nullptr;
  }
  return entry;
}

extern "C" int stat(const char* path, struct stat* st) {
  static const auto next = reinterpret_cast<int (*)(const char*, struct stat*)>(::dlsym(RTLD_NEXT, "stat"));
  {
    std::lock_guard hold(State().lock);
    if (State().statError && State().statPath == path) {
      errno = State().statError;
      return -1;
    }
  }
  return next(path, st);
}

extern "C" int epoll_create1(int flags) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "epoll_create1"));
  {
    std::lock_guard hold(State().lock);
    if (int e = zek::testing::TakeOne(State().epollCreateError, State().epollCreates)) {
      errno = e;
      return -1;
    }
  }
  return next(flags);
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  static const auto next = reinterpret_cast<int (*)(int, int, int, struct epoll_event*)>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  if (op == EPOLL_CTL_ADD) {
    std::lock_guard hold(State().lock);
    if (int e = zek::testing::TakeOne(State().epollAddError, State().epollAdds)) {
      errno = e;
      return -1;
    }
  }
  return next(epfd, op, fd, event);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto next = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      ::dlsym(RTLD_NEXT, "pthread_create"));
  {
    std::lock_guard hold(State().lock);
    if (State().threadError && State().threadFails > 0) {
      if (State().threadSkip > 0) {
        --State().threadSkip;
      } else {
        --State().threadFails;
        return State().threadError;
      }
    }
  }
  return next(thread, attr, start, arg);
}
