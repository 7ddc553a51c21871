#include <errno.h>
#include <atomic>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <win32/thread.h>
#include <zek/testing/thread_start.h>

#include "sync_core.h"

namespace zek {

class ThreadObject final : public WaitableObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, void* parameter, int suspendCount)
      : WaitableObject(Kind::Thread), start(start), parameter(parameter), suspend(suspendCount) {}
  bool IsSignalledFor(DWORD) const override { return done; }

  // Guarded by the object's lock.
  const LPTHREAD_START_ROUTINE start;
  void* const parameter;
  DWORD tid = 0;
  int suspend;
  int priority = THREAD_PRIORITY_NORMAL;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
  bool published = false;           // the creator has the tid and let the thread go
  std::condition_variable started;  // tid known, published, or suspend count back to 0
};

namespace {

// Initial-exec: read on every wait, without a call to find the thread's block.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_tid = 0;
thread_local DWORD t_exitCode = 0;

void FinishCurrentThread(DWORD exitCode);

struct ThreadState {
  std::vector<HandleObject*> owned;  // each holds a reference
  HandleRef<ThreadObject> self;
  bool watched = false;  // the thread has a queue or other state to leave behind
  bool finished = false;
  ~ThreadState() {
    if (watched || self || !owned.empty()) FinishCurrentThread(t_exitCode);
  }
};
thread_local ThreadState t_state;

// Everything a thread leaves behind: abandoned mutexes, its message queue, and
// its handle turns signalled with the exit code.
void FinishCurrentThread(DWORD exitCode) {
  ThreadState& state = t_state;
  if (state.finished) return;
  state.finished = true;
  HandleRef<ThreadObject> self = std::move(state.self);
  std::vector<HandleObject*> owned = std::move(state.owned);
  for (HandleObject* m : owned) AbandonMutex(m);
  DropMessageQueue(CurrentThreadIdFast());
  if (self) {
    std::lock_guard g(self->Lock());
    self->exitCode = exitCode;
    self->done = true;
    self->WakeWaiters();
  }
  // With no lock held: a last release of a named mutex takes the names lock.
  for (HandleObject* m : owned) m->Release();
}

void* ThreadMain(void* arg) {
  auto self = HandleRef<ThreadObject>::Adopt(static_cast<ThreadObject*>(arg));
  ThreadObject* t = self.get();
  t_state.self = std::move(self);
  {
    // The creator usually knows the tid already; else it waits for it here. The
    // thread runs once the creator is done with it (and it is not suspended).
    std::unique_lock lock(t->Lock());
    if (t->tid == 0) {
      t->tid = CurrentThreadIdFast();
      t->started.notify_all();
    }
    t->started.wait(lock, [&] { return t->published && t->suspend == 0; });
  }
  // Runs on return and on ExitThread (pthread_exit unwinds through here).
  struct Finisher {
    ~Finisher() { FinishCurrentThread(t_exitCode); }
  } finisher;
  t_exitCode = t->start(t->parameter);
  return nullptr;
}

HandleRef<ThreadObject> ResolveThread(HANDLE thread) {
  if (thread == ZEK_CURRENT_THREAD_PSEUDO_HANDLE) return CurrentThreadObject();
  return ResolveHandleAs<ThreadObject>(thread, HandleObject::Kind::Thread);
}

}  // namespace

DWORD CurrentThreadIdFast() {
  if (t_tid == 0) t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return t_tid;
}

void NoteMutexOwned(HandleObject* mutex) {
  auto& owned = t_state.owned;
  if (std::find(owned.begin(), owned.end(), mutex) != owned.end()) return;
  mutex->AddRef();
  owned.push_back(mutex);
}

void NoteMutexReleased(HandleObject* mutex) {
  auto& owned = t_state.owned;
  auto it = std::find(owned.begin(), owned.end(), mutex);
  if (it == owned.end()) return;
  owned.erase(it);
  mutex->Release();
}

void WatchThreadExit() { t_state.watched = true; }

HandleRef<ThreadObject> CurrentThreadObject() {
  ThreadState& state = t_state;
  if (!state.self) {
    auto t = MakeHandleObject<ThreadObject>(nullptr, nullptr, 0);
    t->tid = CurrentThreadIdFast();
    state.self = t;
  }
  return state.self;
}

namespace {

// The waitable object behind a handle, with a reference, or null (last error set).
WaitableObject* ResolveWaitable(HANDLE handle) {
  HandleRef<HandleObject> object;
  if (handle == ZEK_CURRENT_THREAD_PSEUDO_HANDLE)
    object = CurrentThreadObject();
  else if (handle != ZEK_CURRENT_PROCESS_PSEUDO_HANDLE)
    object = ResolveHandle(handle);
  WaitableObject* w = object ? object->AsWaitable() : nullptr;
  if (!w) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  object.Detach();
  return w;
}

}  // namespace

bool ResolveWaitables(const HANDLE* handles, DWORD count, std::vector<HandleRef<HandleObject>>* refs,
                      std::vector<WaitableObject*>* objects) {
  for (DWORD i = 0; i < count; ++i) {
    WaitableObject* w = ResolveWaitable(handles[i]);
    if (!w) return false;
    objects->push_back(w);
    refs->push_back(HandleRef<HandleObject>::Adopt(w));
  }
  return true;
}

bool WaitSet::Resolve(const HANDLE* handles, DWORD count) {
  for (DWORD i = 0; i < count && count_ < MAXIMUM_WAIT_OBJECTS; ++i) {
    WaitableObject* w = ResolveWaitable(handles[i]);
    if (!w) return false;
    objects_[count_++] = w;
  }
  return true;
}

}  // namespace zek

using zek::HandleObject;
using zek::HandleRef;

namespace {
std::atomic<DWORD> g_failCreateThread{0};
std::atomic<int> g_failCreateThreadAfter{0};
}  // namespace

void zek::testing::FailCreateThread(DWORD error, unsigned after) {
  g_failCreateThreadAfter.store(static_cast<int>(after));
  g_failCreateThread.store(error);
}

namespace {
// The kernel thread id of a thread that has not ended, without waiting for it
// to run: its CPU-time clock id carries it (~tid << 3, per-thread bit 4,
// scheduler clock 2). 0 when the id does not read so.
DWORD KernelTidOf(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0 || (clock & 7) != 6) return 0;
  const long tid = ~(static_cast<long>(clock) >> 3);
  return tid > 0 ? static_cast<DWORD>(tid) : 0;
}
}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD fail = g_failCreateThread.load(); fail != 0 && g_failCreateThreadAfter.fetch_sub(1) <= 0) {
    SetLastError(fail);
    return nullptr;
  }
  auto t = zek::MakeHandleObject<zek::ThreadObject>(start, parameter, (creationFlags & CREATE_SUSPENDED) ? 1 : 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>((stackSize + page - 1) / page * page, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  t->AddRef();  // the thread's own reference
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, zek::ThreadMain, t.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    t->Release();
    zek::SetLastErrorFromErrno(rc);
    return nullptr;
  }
  // The new thread waits for `published`, so `thread` stays valid meanwhile.
  const DWORD known = KernelTidOf(thread);
  {
    std::unique_lock lock(t->Lock());
    if (known)
      t->tid = known;
    else
      t->started.wait(lock, [&] { return t->tid != 0; });
    t->published = true;
    t->started.notify_all();
    if (threadId) *threadId = t->tid;
  }
  return zek::RegisterHandle(std::move(t));
}

DWORD ResumeThread(HANDLE thread) {
  auto t = zek::ResolveThread(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard g(t->Lock());
  int previous = t->suspend;
  if (t->suspend > 0 && --t->suspend == 0) t->started.notify_all();
  return static_cast<DWORD>(previous);
}

DWORD SuspendThread(HANDLE thread) {
  auto t = zek::ResolveThread(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard g(t->Lock());
  if (t->suspend == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return static_cast<DWORD>(t->suspend++);
}

void ExitThread(DWORD exitCode) {
  zek::t_exitCode = exitCode;
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = zek::ResolveThread(thread);
  if (!t) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(t->Lock());
  *exitCode = t->done ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = zek::ResolveThread(thread);
  if (!t) return 0;
  std::lock_guard g(t->Lock());
  return t->tid;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t = zek::ResolveThread(thread);
  if (!t) return FALSE;
  bool valid = (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
               priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(t->Lock());
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = zek::ResolveThread(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard g(t->Lock());
  return t->priority;
}

DWORD GetCurrentThreadId() { return zek::CurrentThreadIdFast(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentThread() { return ZEK_CURRENT_THREAD_PSEUDO_HANDLE; }
HANDLE GetCurrentProcess() { return ZEK_CURRENT_PROCESS_PSEUDO_HANDLE; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD, BOOL,
                     DWORD options) {
  if (sourceProcess != ZEK_CURRENT_PROCESS_PSEUDO_HANDLE || targetProcess != ZEK_CURRENT_PROCESS_PSEUDO_HANDLE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  HandleRef<HandleObject> object;
  if (source == ZEK_CURRENT_THREAD_PSEUDO_HANDLE)
    object = zek::CurrentThreadObject();
  else
    object = zek::ResolveHandle(source);
  if (!object) return FALSE;
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  HANDLE h = zek::RegisterHandle(std::move(object));
  if (target) *target = h;
  else CloseHandle(h);
  return TRUE;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlags, unsigned* threadId) {
  DWORD tid = 0;
  HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, argument, initFlags, &tid);
  if (!h) {
    errno = start ? EAGAIN : EINVAL;
    return 0;
  }
  if (threadId) *threadId = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned exitCode) { ExitThread(exitCode); }
