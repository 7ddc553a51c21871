#include <sched.h>

#include <map>
#include <string>

#include <win32/sync.h>

#include "sync_core.h"

namespace zek {
namespace {

// Objects created with a name, found by it while any handle to them is open.
class NamedObject : public WaitableObject {
 public:
  using WaitableObject::WaitableObject;
  ~NamedObject() override;
  // Undoes what making did beyond the object itself (an initial owner's hold),
  // when an object of the name existed already.
  virtual void Unmake() {}
  std::u16string name;
};

struct NameTable {
  std::mutex lock;
  std::map<std::u16string, NamedObject*> objects;  // not owned
};
NameTable& Names() {
  static NameTable* names = new NameTable;
  return *names;
}

NamedObject::~NamedObject() {
  if (name.empty()) return;
  NameTable& names = Names();
  std::lock_guard g(names.lock);
  auto it = names.objects.find(name);
  if (it != names.objects.end() && it->second == this) names.objects.erase(it);
}

}  // namespace

class EventObject final : public NamedObject {
 public:
  EventObject(bool manual, bool state) : NamedObject(Kind::Event), manual_(manual), state_(state) {}
  bool IsSignalledFor(DWORD) const override { return state_; }
  bool Acquire(DWORD) override {
    if (!manual_) state_ = false;
    return false;
  }
  void Set(bool state) {
    state_ = state;
    if (state) WakeWaiters();
  }

 private:
  const bool manual_;
  bool state_;
};

class MutexObject final : public NamedObject {
 public:
  MutexObject() : NamedObject(Kind::Mutex) {}
  bool IsSignalledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  bool Acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return false;
    }
    owner_ = tid;
    count_ = 1;
    NoteMutexOwned(this);
    return std::exchange(abandoned_, false);
  }
  bool Unlock(DWORD tid) {
    if (owner_ != tid || count_ == 0) return false;
    if (--count_ == 0) {
      owner_ = 0;
      WakeWaiters();
      NoteMutexReleased(this);  // may drop the last reference: nothing after this
    }
    return true;
  }
  void Unmake() override {
    std::lock_guard g(WaitLock());
    if (owner_ == CurrentThreadIdFast()) Unlock(owner_);
  }
  // The owning thread ended while holding the mutex.
  void Abandon() {
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    WakeWaiters();
  }

 private:
  DWORD owner_ = 0;
  ULONG count_ = 0;
  bool abandoned_ = false;
};

class SemaphoreObject final : public NamedObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : NamedObject(Kind::Semaphore), count_(count), maximum_(maximum) {}
  bool IsSignalledFor(DWORD) const override { return count_ > 0; }
  bool Acquire(DWORD) override {
    --count_;
    return false;
  }
  bool Post(LONG n, LONG* previous) {
    if (n > maximum_ - count_) return false;
    if (previous) *previous = count_;
    count_ += n;
    WakeWaiters();
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

void AbandonMutex(HandleObject* mutex) { static_cast<MutexObject*>(mutex)->Abandon(); }

namespace {

// A live named object, with a reference, or null.
HandleRef<NamedObject> FindNamedLocked(NameTable& names, LPCWSTR name) {
  auto it = names.objects.find(name);
  if (it == names.objects.end() || !it->second->TryAddRef()) return {};
  return HandleRef<NamedObject>::Adopt(it->second);
}

template <class Make>
HANDLE CreateNamed(LPCWSTR name, HandleObject::Kind kind, Make make) {
  if (!name || !*name) {
    HANDLE h = RegisterHandle(make());
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  // Made before the names lock is taken: making may take the wait lock, under
  // which a last release takes the names lock.
  HandleRef<NamedObject> object = make();
  NameTable& names = Names();
  std::unique_lock g(names.lock);
  if (HandleRef<NamedObject> existing = FindNamedLocked(names, name)) {
    g.unlock();
    object->Unmake();
    if (existing->kind() != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE h = RegisterHandle(std::move(existing));
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  object->name = name;
  names.objects[name] = object.get();
  g.unlock();
  HANDLE h = RegisterHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenNamed(LPCWSTR name, HandleObject::Kind kind) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NameTable& names = Names();
  std::unique_lock g(names.lock);
  HandleRef<NamedObject> existing = FindNamedLocked(names, name);
  g.unlock();
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (existing->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return RegisterHandle(std::move(existing));
}

}  // namespace

DWORD WaitForObjects(std::span<WaitableObject* const> objects, bool waitAll, DWORD timeoutMs) {
  const DWORD tid = CurrentThreadIdFast();
  Clock& clock = CurrentClock();
  const uint64_t deadline = DeadlineAfterMs(clock, timeoutMs);
  std::unique_lock lock(WaitLock());
  ParkScope scope(objects);
  for (;;) {
    if (waitAll && !objects.empty()) {
      bool ready = std::all_of(objects.begin(), objects.end(), [&](WaitableObject* o) { return o->IsSignalledFor(tid); });
      if (ready) {
        DWORD abandoned = WAIT_FAILED;
        for (size_t i = 0; i < objects.size(); ++i)
          if (objects[i]->Acquire(tid) && abandoned == WAIT_FAILED) abandoned = static_cast<DWORD>(i);
        return abandoned == WAIT_FAILED ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
      }
    } else if (!waitAll) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignalledFor(tid)) {
          bool abandoned = objects[i]->Acquire(tid);
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
      }
    }
    if (timeoutMs == 0 || (deadline != Clock::kNoDeadline && clock.NowNs() >= deadline)) return WAIT_TIMEOUT;
    scope.Park(lock, clock, deadline);
  }
}

}  // namespace zek

using zek::HandleObject;
using zek::HandleRef;

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->zekMutex, &attr);
  pthread_mutexattr_destroy(&attr);
}
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION, DWORD) { return 0; }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->zekMutex); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->zekMutex) == 0; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->zekMutex); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->zekMutex); }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return zek::CreateNamed(name, HandleObject::Kind::Event, [&] {
    return HandleRef<zek::NamedObject>(zek::MakeHandleObject<zek::EventObject>(manualReset != 0, initialState != 0));
  });
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return zek::OpenNamed(name, HandleObject::Kind::Event); }

static BOOL SetEventState(HANDLE event, bool state) {
  auto e = zek::ResolveHandleAs<zek::EventObject>(event, HandleObject::Kind::Event);
  if (!e) return FALSE;
  std::lock_guard g(zek::WaitLock());
  e->Set(state);
  return TRUE;
}
BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return zek::CreateNamed(name, HandleObject::Kind::Mutex, [&] {
    auto m = zek::MakeHandleObject<zek::MutexObject>();
    if (initialOwner) {
      std::lock_guard g(zek::WaitLock());
      m->Acquire(zek::CurrentThreadIdFast());
    }
    return HandleRef<zek::NamedObject>(m);
  });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return zek::OpenNamed(name, HandleObject::Kind::Mutex); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = zek::ResolveHandleAs<zek::MutexObject>(mutex, HandleObject::Kind::Mutex);
  if (!m) return FALSE;
  std::lock_guard g(zek::WaitLock());
  if (!m->Unlock(zek::CurrentThreadIdFast())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return zek::CreateNamed(name, HandleObject::Kind::Semaphore, [&] {
    return HandleRef<zek::NamedObject>(zek::MakeHandleObject<zek::SemaphoreObject>(initialCount, maximumCount));
  });
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return zek::OpenNamed(name, HandleObject::Kind::Semaphore); }

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto s = zek::ResolveHandleAs<zek::SemaphoreObject>(semaphore, HandleObject::Kind::Semaphore);
  if (!s) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(zek::WaitLock());
  if (!s->Post(releaseCount, previousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
  return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<HandleRef<HandleObject>> refs;
  std::vector<zek::WaitableObject*> objects;
  if (!zek::ResolveWaitables(handles, count, &refs, &objects)) return WAIT_FAILED;
  if (waitAll) {
    // Windows refuses the same object twice in a wait-all.
    std::vector<zek::WaitableObject*> sorted = objects;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  return zek::WaitForObjects(objects, waitAll != 0, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  zek::WaitForObjects({}, false, milliseconds);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}
