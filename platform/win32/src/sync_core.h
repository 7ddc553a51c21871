#pragma once
// The waiting machinery shared by events, mutexes, semaphores, threads,
// processes and message queues. All waitable state lives under one process-wide
// wait lock: that makes wait-all (take every object at once or none) simple and
// keeps signalling free of lock-order questions. A waiter parks on its own
// condition variable, attached to each object it waits for.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include <win32/clock.h>
#include <win32/handle.h>

namespace zek {

std::mutex& WaitLock();

struct Parked {
  std::condition_variable cv;
};

class WaitableObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
  WaitableObject* AsWaitable() override { return this; }

  // The rest is called with the wait lock held.
  virtual bool IsSignalledFor(DWORD tid) const = 0;
  // Takes the signal for thread `tid` once IsSignalledFor said yes (resets an
  // auto-reset event, takes a mutex, counts a semaphore down). True when this
  // took an abandoned mutex.
  virtual bool Acquire(DWORD /*tid*/) { return false; }

  void Attach(Parked* p) { parked_.push_back(p); }
  void Detach(Parked* p) { parked_.erase(std::find(parked_.begin(), parked_.end(), p)); }
  // Every parked waiter checks again; whoever can take the signal does.
  void WakeWaiters() {
    for (Parked* p : parked_) p->cv.notify_one();
  }

 private:
  std::vector<Parked*> parked_;
};

// A waiter attached to a set of objects for the scope of one wait.
class ParkScope {
 public:
  ParkScope(std::span<WaitableObject* const> objects) : objects_(objects) {}
  ~ParkScope() {
    if (attached_)
      for (WaitableObject* o : objects_) o->Detach(&parked_);
  }
  // Parks once (attaching on first use) with the wait lock held in `lock`.
  void Park(std::unique_lock<std::mutex>& lock, Clock& clock, uint64_t deadline) {
    if (!attached_) {
      for (WaitableObject* o : objects_) o->Attach(&parked_);
      attached_ = true;
    }
    clock.Park(lock, parked_.cv, deadline);
  }

 private:
  std::span<WaitableObject* const> objects_;
  Parked parked_;
  bool attached_ = false;
};

// Guards reads and changes of the process environment (getenv/setenv are not
// safe against each other).
std::mutex& EnvironmentLock();

// The kernel thread id of the caller (cached per thread).
DWORD CurrentThreadIdFast();

// Waits for any (or all) of the objects, as WaitForMultipleObjects answers.
DWORD WaitForObjects(std::span<WaitableObject* const> objects, bool waitAll, DWORD timeoutMs);

// Handles to waitable objects, with a reference held for the call. Pseudo-handle
// of the current thread included. False (last error set) on a bad handle.
bool ResolveWaitables(const HANDLE* handles, DWORD count, std::vector<HandleRef<HandleObject>>* refs,
                      std::vector<WaitableObject*>* objects);

// Per-thread bookkeeping of this layer, called with the wait lock held.
// (The mutex is passed as its HandleObject base.)
void NoteMutexOwned(HandleObject* mutex);
void NoteMutexReleased(HandleObject* mutex);
void AbandonMutex(HandleObject* mutex);
// Makes sure the calling thread's end is seen (its queue dropped, its mutexes
// abandoned) even when this layer did not start it.
void WatchThreadExit();
// Forgets the message queue of a thread that ends (wait lock held).
void DropMessageQueueLocked(DWORD tid);

class ThreadObject;
// The calling thread's own thread object (made on first use for threads this
// layer did not start; signalled when the thread ends).
HandleRef<ThreadObject> CurrentThreadObject();

}  // namespace zek
