// stat, epoll_create1, epoll_ctl and pthread_create failing when a test arms
// them (failing_calls.h). A file of its own: a static library member is linked
// only into the programs that arm one of these.
#include "failing_calls.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace zek::testing {
namespace {

// Separate from the record of the same name in failing_calls.cpp, with a lock of its own. The
// counted failures need both a nonzero error and a count above zero.
struct Armed {
  std::mutex lock;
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

Armed& State() {
  static Armed armed;
  return armed;
}

// Takes one of `count` armed failures: its error, or 0.
int TakeOne(int error, unsigned& count) {
  // The caller holds the lock, since count is a field of the shared record. With a count of 2, two
  // calls get the error as it goes to 1 and 0, and the third gets 0 although the error is still
  // set.
  if (!error || count == 0) return 0;
  --count;
  return error;
}

}  // namespace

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

// Replaces any earlier arming, counts included. With skip 1 and times 2, the first start goes
// through, the second and third fail, and the fourth goes through.
void FailThreadStarts(int error, unsigned skip, unsigned times) {
  std::lock_guard hold(State().lock);
  State().threadError = error;
  State().threadSkip = skip;
  State().threadFails = times;
}

// The definition behind the weak declaration in failing_calls.cpp. Each call takes the lock
// itself, so it must not be held here.
void StopFailingSystemCalls() {
  FailStatOf("", 0);
  FailEpollCreates(0, 0);
  FailEpollAdds(0, 0);
  FailThreadStarts(0, 0, 0);
}

}  // namespace zek::testing

using zek::testing::State;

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
    // No errno value is 0, so 0 can stand for a call that is to go through.
    if (int e = zek::testing::TakeOne(State().epollCreateError, State().epollCreates)) {
      errno = e;
      return -1;
    }
  }
  return next(flags);
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  static const auto next = reinterpret_cast<int (*)(int, int, int, struct epoll_event*)>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  // Changes and removals pass through without using up an armed failure.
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
      // Skips are used up first, and only while failures remain to be given; a skipped call leaves
      // the block and starts its thread below.
      if (State().threadSkip > 0) {
        --State().threadSkip;
      } else {
        --State().threadFails;
        // pthread_create reports an error as its return value, so errno is left alone, unlike in
        // the hooks above.
        return State().threadError;
      }
    }
  }
  return next(thread, attr, start, arg);
}
