/*
 * Provides events, mutexes and semaphores, named or not, the waits on them, and critical sections
 * laid over recursive pthread mutexes. An object's state is tested with IsSignalledFor and taken
 * with Acquire under one hold of its lock, so two threads cannot take the same signal. A thread
 * that signals an object hands it straight to a wait for any, while a wait for all is only woken
 * to look at its whole set again. Names are kept in one table with a lock of its own, which must
 * not be held when a reference to a named object may be the last to go.
 */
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
  // Empty for an object made without a name, and for one that lost to an existing object of its
  // name; the destructor then leaves the table alone.
  std::u16string name;
};

// An entry can outlast the last reference to its object for a moment, until the destructor removes
// it, so a pointer found here counts only after TryAddRef.
struct NameTable {
  std::mutex lock;
  std::map<std::u16string, NamedObject*> objects;  // not owned
};
// Never destroyed, so objects let go while the process exits still find the table and its lock.
NameTable& Names() {
  static NameTable* names = new NameTable;
  return *names;
}

NamedObject::~NamedObject() {
  if (name.empty()) return;
  NameTable& names = Names();
  std::lock_guard g(names.lock);
  // Once the last reference is gone, CreateNamed may put a new object under the same name before
  // this destructor gets the lock. Only an entry that still points here is erased, or the newcomer
  // would lose its name.
  auto it = names.objects.find(name);
  if (it != names.objects.end() && it->second == this) names.objects.erase(it);
}

}  // namespace

// A manual-reset event stays set for every waiter until it is reset. An auto-reset event is
// cleared by the Acquire that takes it, so one Set lets one wait through, and two Sets with no
// wait between them count as one.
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

// Free while owner_ is 0. It counts as signalled for its own owner too, so a nested wait succeeds
// at once and adds a level: taken twice, it needs two releases.
class MutexObject final : public NamedObject {
 public:
  MutexObject() : NamedObject(Kind::Mutex) {}
  bool IsSignalledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  // The owner's thread notes the ownership itself (NoteMutexOwned): a waiter
  // may be handed the mutex by the releasing thread.
  bool Acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return false;
    }
    owner_ = tid;
    count_ = 1;
    // The first new owner after an abandonment gets true, and the flag is cleared with it, so a
    // single wait reports it.
    return std::exchange(abandoned_, false);
  }
  // False when `tid` does not own it; `*freed` when this was the last level.
  bool Unlock(DWORD tid, bool* freed) {
    // `*freed` is written only when the last level goes; callers set it to false beforehand.
    if (owner_ != tid || count_ == 0) return false;
    if (--count_ == 0) {
      owner_ = 0;
      *freed = true;
      // The owner is cleared first, or waiters would find the mutex unsignalled. A waiter may own
      // it when this returns, which is why the caller learns of the release through `freed` and
      // not from owner_.
      WakeWaiters();
    }
    return true;
  }
  void Unmake() override {
    const DWORD tid = CurrentThreadIdFast();
    bool freed = false;
    {
      std::lock_guard g(Lock());
      // Owned here only if it was made with an initial owner; otherwise there is nothing to give
      // back.
      if (owner_ == tid) Unlock(tid, &freed);
    }
    if (freed) NoteMutexReleased(this);
  }
  // The owning thread ended while holding the mutex.
  void Abandon() {
    // All levels go at once, however deep the thread held it. The flag is set before the wake so
    // that a waiter handed the mutex takes the flag with it.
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

// The count stays between 0 and maximum_: Acquire is called only after IsSignalledFor saw at least
// 1, and Post refuses to go over the top.
class SemaphoreObject final : public NamedObject {
 public:
  SemaphoreObject(LONG count, LONG maximum) : NamedObject(Kind::Semaphore), count_(count), maximum_(maximum) {}
  bool IsSignalledFor(DWORD) const override { return count_ > 0; }
  bool Acquire(DWORD) override {
    --count_;
    return false;
  }
  bool Post(LONG n, LONG* previous) {
    // Compared by subtraction, as count_ + n could overflow. With a count of 3 and a maximum of 5,
    // n = 2 passes and n = 3 is refused whole, with nothing added. n must be positive;
    // ReleaseSemaphore sees to that.
    if (n > maximum_ - count_) return false;
    // Read before the waiters are served: two posts onto 0 with two threads waiting report 0,
    // though the count may be back at 0 by the end.
    if (previous) *previous = count_;
    count_ += n;
    WakeWaiters();
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

// The cast is unchecked: the object passed must be a MutexObject.
void AbandonMutex(HandleObject* mutex) {
  auto* m = static_cast<MutexObject*>(mutex);
  std::lock_guard g(m->Lock());
  m->Abandon();
}

// Goes through the waiters in list order, taking the object on behalf of each wait for any. State
// is tested afresh each time: a semaphore at 2 with three such waiters serves the first two and
// passes over the third, which sleeps on.
void WaitableObject::WakeAttached() {
  for (const Entry& e : waiters_) {
    Waiter* w = e.waiter;
    if (w->mode == Waiter::Mode::Any) {
      // Settle comes last, since a settled wait cannot be taken back, and Acquire follows only if
      // it succeeds. A wait already won by another object or given up would otherwise swallow the
      // signal.
      if (w->outcome.load(std::memory_order_relaxed) != Waiter::kNone || !IsSignalledFor(w->tid) ||
          !w->Settle(e.index))
        continue;
      w->abandoned = Acquire(w->tid);
    }
    w->word.Wake();
  }
}


namespace {

// A live named object, with a reference, or null.
HandleRef<NamedObject> FindNamedLocked(NameTable& names, LPCWSTR name) {
  // An object whose last reference has gone counts as absent, though its entry is still there.
  auto it = names.objects.find(name);
  if (it == names.objects.end() || !it->second->TryAddRef()) return {};
  return HandleRef<NamedObject>::Adopt(it->second);
}

// Makes an object, or gives a handle to the live one of that name. The last error is set on
// success too, as it is how the caller tells a new object from an existing one.
template <class Make>
HANDLE CreateNamed(LPCWSTR name, HandleObject::Kind kind, Make make) {
  if (!name || !*name) {
    HANDLE h = RegisterHandle(make());
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  // Made before the names lock is taken: making may take the object's own lock,
  // and a last release takes the names lock.
  HandleRef<NamedObject> object = make();
  NameTable& names = Names();
  std::unique_lock g(names.lock);
  if (HandleRef<NamedObject> existing = FindNamedLocked(names, name)) {
    // Released before any reference goes: dropping the last one to `existing` runs its destructor,
    // which takes this same lock.
    g.unlock();
    object->Unmake();
    if (existing->kind() != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The existing object keeps its state; an initial state, count or owner asked for in this call
    // has no effect on it.
    HANDLE h = RegisterHandle(std::move(existing));
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  // Name and entry are set under one hold of the lock. From the unlock on, other threads can open
  // the object, even before this call has its own handle.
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

namespace {

bool DeadlinePassed(Clock& clock, uint64_t deadline) {
  return deadline != Clock::kNoDeadline && clock.NowNs() >= deadline;
}

// The thread now holds the mutexes among what it took.
void NoteTaken(std::span<WaitableObject* const> taken) {
  for (WaitableObject* o : taken)
    if (o->kind() == HandleObject::Kind::Mutex) NoteMutexOwned(o);
}

// Takes the first object found signalled, or the one handed over by a signalling thread while this
// one looks on or sleeps. With no objects nothing can settle the wait, so it just runs to its
// deadline; Sleep relies on that.
DWORD WaitForAny(std::span<WaitableObject* const> objects, DWORD tid, Clock& clock, uint64_t deadline, bool poll) {
  // Lives on this stack, so it must be off every object's list before the return.
  Waiter w(tid, Waiter::Mode::Any);
  // Objects are looked at in order; each one found unsignalled is watched from
  // then on, so one signalled meanwhile is handed over.
  size_t attached = 0;
  for (size_t i = 0; i < objects.size() && w.outcome.load() == Waiter::kNone; ++i) {
    WaitableObject* o = objects[i];
    std::lock_guard g(o->Lock());
    if (o->IsSignalledFor(tid)) {
      // Settle fails if an object watched earlier in the loop was handed over meanwhile; this one
      // is then left signalled for others.
      if (w.Settle(static_cast<int>(i))) w.abandoned = o->Acquire(tid);
      break;
    }
    if (!poll) {
      o->Attach(&w, static_cast<int>(i));
      attached = i + 1;
    }
  }
  for (;;) {
    // Reset before the outcome is read: a wake that comes after the check then still stands when
    // Park is reached, instead of being wiped out.
    w.word.Reset();
    if (w.outcome.load() != Waiter::kNone) break;
    if (poll || DeadlinePassed(clock, deadline)) {
      w.Settle(Waiter::kGaveUp);  // unless an object came first
      break;
    }
    clock.Park(w.word, deadline);
  }
  // Detaching takes each lock, after which everything a hand-over wrote is seen.
  for (size_t i = 0; i < attached; ++i) {
    std::lock_guard g(objects[i]->Lock());
    objects[i]->Detach(&w);
  }
  const int outcome = w.outcome.load();
  if (outcome == Waiter::kGaveUp) return WAIT_TIMEOUT;
  NoteTaken(objects.subspan(static_cast<size_t>(outcome), 1));
  // The index is added to the base: object 2 gives 2, or 0x82 if it was an abandoned mutex.
  return (w.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(outcome);
}

// The objects' locks, each once, in address order.
class AllLocks {
 public:
  // One common order keeps waits on {A, B} and {B, A} from each holding the lock the other needs,
  // and a lock met twice would block on itself. The array is fixed, so at most
  // MAXIMUM_WAIT_OBJECTS objects may be passed.
  explicit AllLocks(std::span<WaitableObject* const> objects) {
    for (WaitableObject* o : objects) locks_[count_++] = &o->Lock();
    std::sort(locks_, locks_ + count_);
    count_ = static_cast<size_t>(std::unique(locks_, locks_ + count_) - locks_);
  }
  void lock() {
    for (size_t i = 0; i < count_; ++i) locks_[i]->lock();
  }
  void unlock() {
    for (size_t i = count_; i > 0; --i) locks_[i - 1]->unlock();
  }

 private:
  std::mutex* locks_[MAXIMUM_WAIT_OBJECTS];
  size_t count_ = 0;
};

// Takes all the objects in one step or none: while only some are signalled they stay free for
// other threads, and this one sleeps until a wake makes it look again.
DWORD WaitForAll(std::span<WaitableObject* const> objects, DWORD tid, Clock& clock, uint64_t deadline, bool poll) {
  Waiter w(tid, Waiter::Mode::All);
  AllLocks locks(objects);
  bool attached = false;
  // Call with all the locks held.
  auto detach = [&] {
    for (WaitableObject* o : objects) o->Detach(&w);
  };
  for (;;) {
    w.word.Reset();
    {
      std::lock_guard g(locks);
      if (std::all_of(objects.begin(), objects.end(), [&](WaitableObject* o) { return o->IsSignalledFor(tid); })) {
        // WAIT_FAILED stands for "none abandoned", as no index can reach it.
        DWORD abandoned = WAIT_FAILED;
        // Acquire stands first in the condition so that it runs for every object; only the lowest
        // abandoned index is kept.
        for (size_t i = 0; i < objects.size(); ++i)
          if (objects[i]->Acquire(tid) && abandoned == WAIT_FAILED) abandoned = static_cast<DWORD>(i);
        if (attached) detach();
        NoteTaken(objects);
        return abandoned == WAIT_FAILED ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
      }
      // Tested after the objects, so a set that is complete at the deadline is still taken.
      if (poll || DeadlinePassed(clock, deadline)) {
        if (attached) detach();
        return WAIT_TIMEOUT;
      }
      // Attached under the same hold of the locks as the test above, so no signal falls between
      // the two. The waiter then stays attached through later rounds.
      if (!attached) {
        for (size_t i = 0; i < objects.size(); ++i) objects[i]->Attach(&w, static_cast<int>(i));
        attached = true;
      }
    }
    // Parked with the locks released, since a signalling thread needs them.
    clock.Park(w.word, deadline);
  }
}

}  // namespace

DWORD WaitForObjects(std::span<WaitableObject* const> objects, bool waitAll, DWORD timeoutMs) {
  const DWORD tid = CurrentThreadIdFast();
  if (objects.size() == 1) {
    // One object that is signalled already: taken without a clock or a waiter.
    WaitableObject* o = objects[0];
    bool taken = false, abandoned = false;
    {
      std::lock_guard g(o->Lock());
      if (o->IsSignalledFor(tid)) {
        taken = true;
        abandoned = o->Acquire(tid);
      }
    }
    if (taken) {
      NoteTaken(objects);
      return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    }
    if (timeoutMs == 0) return WAIT_TIMEOUT;
  }
  Clock& clock = CurrentClock();
  // Fixed once, so wakes that lead to nothing do not lengthen the wait.
  const uint64_t deadline = DeadlineAfterMs(clock, timeoutMs);
  // A wait for all of no objects sleeps out its time, as a wait for any does.
  if (waitAll && !objects.empty()) return WaitForAll(objects, tid, clock, deadline, timeoutMs == 0);
  return WaitForAny(objects, tid, clock, deadline, timeoutMs == 0);
}

}  // namespace zek

using zek::HandleObject;
using zek::HandleRef;

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, as a thread may enter a critical section it already holds and must leave it as many
  // times.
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
// Spin counts are ignored throughout, so the previous one is reported as 0.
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
  std::lock_guard g(e->Lock());
  e->Set(state);
  return TRUE;
}
BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return zek::CreateNamed(name, HandleObject::Kind::Mutex, [&] {
    auto m = zek::MakeHandleObject<zek::MutexObject>();
    if (initialOwner) {
      {
        std::lock_guard g(m->Lock());
        m->Acquire(zek::CurrentThreadIdFast());
      }
      // Noted on the creating thread, which is the owner; CreateNamed calls Unmake to reverse both
      // steps if the name was taken.
      zek::NoteMutexOwned(m.get());
    }
    return HandleRef<zek::NamedObject>(m);
  });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return zek::OpenNamed(name, HandleObject::Kind::Mutex); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = zek::ResolveHandleAs<zek::MutexObject>(mutex, HandleObject::Kind::Mutex);
  if (!m) return FALSE;
  bool owned, freed = false;
  {
    std::lock_guard g(m->Lock());
    owned = m->Unlock(zek::CurrentThreadIdFast(), &freed);
  }
  if (!owned) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // A nested wait notes the ownership again, but only the last release takes the note back.
  if (freed) zek::NoteMutexReleased(m.get());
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
  // Post would let a negative count through and lower the semaphore.
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard g(s->Lock());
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
  zek::WaitSet set;
  if (!set.Resolve(handles, count)) return WAIT_FAILED;
  if (waitAll) {
    // Windows refuses the same object twice in a wait-all.
    zek::WaitableObject* sorted[MAXIMUM_WAIT_OBJECTS];
    // Sorted in a copy: the order of the set itself decides the index a wait reports.
    std::copy(set.objects().begin(), set.objects().end(), sorted);
    std::sort(sorted, sorted + count);
    if (std::adjacent_find(sorted, sorted + count) != sorted + count) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  return zek::WaitForObjects(set.objects(), waitAll != 0, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // A wait on no objects, which ends only when the time is up.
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
