#pragma once
// The waiting machinery shared by events, mutexes, semaphores, threads,
// processes and message queues.
//
// Each waitable object, message queues included, keeps its state under a lock
// of its own, so threads waiting for different objects never meet. A wait takes
// one object's lock at a time; only a wait for all of several objects holds
// their locks together, taken in address order. Nothing else holds two object
// locks at once.
//
// A waiter parks on a wake word of its own and is attached to every object it
// waits for. A change that signals an object hands the object to the attached
// waiters it can satisfy, in the order they came, and wakes only those: an
// auto-reset event or a released mutex goes to one, a semaphore's count to as
// many as it reaches, a manual-reset event to all. Waiters for all of several
// objects (and the message queues' own waits) are told to look again instead.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include <win32/clock.h>
#include <win32/handle.h>
#include <win32/sync.h>

namespace zek {

// One wait of one thread.
struct Waiter {
  enum class Mode {
    Any,    // takes the first object handed to it
    All,    // looks again itself when told (a wait for all objects)
    Watch,  // looks again itself when told (the message queues' waits)
  };
  static constexpr int kNone = -1;    // nothing handed over yet
  static constexpr int kGaveUp = -2;  // the wait ended without an object

  Waiter(DWORD tid, Mode mode) : tid(tid), mode(mode) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Settles the outcome once: the object at `index`, or kGaveUp.
  bool Settle(int index) {
    int none = kNone;
    return outcome.compare_exchange_strong(none, index);
  }

  const DWORD tid;
  const Mode mode;
  WakeWord word;
  std::atomic<int> outcome{kNone};
  // Set with the handed-over object's lock held: it was an abandoned mutex.
  bool abandoned = false;
};

class WaitableObject : public HandleObject {
 public:
  explicit WaitableObject(Kind kind) : HandleObject(kind) {}
  WaitableObject* AsWaitable() override { return this; }

  // The lock guarding this object's state.
  std::mutex& Lock() { return lock_; }

  // The rest is called with the object's lock held.
  virtual bool IsSignalledFor(DWORD tid) const = 0;
  // Takes the signal for thread `tid` once IsSignalledFor said yes (resets an
  // auto-reset event, takes a mutex, counts a semaphore down). True when this
  // took an abandoned mutex.
  virtual bool Acquire(DWORD /*tid*/) { return false; }

  void Attach(Waiter* w, int index) { waiters_.push_back({w, index}); }
  void Detach(Waiter* w) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [w](const Entry& e) { return e.waiter == w; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  // After a change that may signal the object: hands it to the waiters it can
  // satisfy and wakes them; waiters that look for themselves are woken.
  void WakeWaiters() {
    if (!waiters_.empty()) WakeAttached();
  }

 private:
  void WakeAttached();

  struct Entry {
    Waiter* waiter;
    int index;  // of this object in the waiter's list
  };
  std::mutex lock_;
  std::vector<Entry> waiters_;
};

// A watch by a message queue's wait on the queue, used with the queue's lock
// held: woken on every change, the caller looks again.
class ParkScope {
 public:
  explicit ParkScope(std::span<WaitableObject* const> objects)
      : objects_(objects), waiter_(0, Waiter::Mode::Watch) {}
  ~ParkScope() {
    if (attached_)
      for (WaitableObject* o : objects_) o->Detach(&waiter_);
  }
  ParkScope(const ParkScope&) = delete;
  ParkScope& operator=(const ParkScope&) = delete;
  // Parks once (attaching on first use), letting the queue's lock in `lock` go meanwhile.
  void Park(std::unique_lock<std::mutex>& lock, Clock& clock, uint64_t deadline) {
    if (!attached_) {
      for (WaitableObject* o : objects_) o->Attach(&waiter_, 0);
      attached_ = true;
    }
    // Everything signalled before this was seen by the caller under the lock.
    waiter_.word.Reset();
    lock.unlock();
    clock.Park(waiter_.word, deadline);
    lock.lock();
  }

 private:
  std::span<WaitableObject* const> objects_;
  Waiter waiter_;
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

// The same without allocating: the objects of up to MAXIMUM_WAIT_OBJECTS
// handles, held until the set goes.
class WaitSet {
 public:
  WaitSet() = default;
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet() {
    for (DWORD i = 0; i < count_; ++i) objects_[i]->Release();
  }
  // False (last error set) on a bad handle.
  bool Resolve(const HANDLE* handles, DWORD count);
  std::span<WaitableObject* const> objects() const { return {objects_, count_}; }

 private:
  WaitableObject* objects_[MAXIMUM_WAIT_OBJECTS];
  DWORD count_ = 0;
};

// Per-thread bookkeeping of this layer, called on the thread itself with no
// object lock held. (The mutex is passed as its HandleObject base.) Noting a
// mutex the thread holds already changes nothing.
void NoteMutexOwned(HandleObject* mutex);
void NoteMutexReleased(HandleObject* mutex);
// The owning thread ends: the mutex is left abandoned (takes the mutex's lock).
void AbandonMutex(HandleObject* mutex);
// Makes sure the calling thread's end is seen (its queue dropped, its mutexes
// abandoned) even when this layer did not start it.
void WatchThreadExit();
// Forgets the message queue of a thread that ends, on that thread (no lock
// held); senders still waiting on it are answered.
void DropMessageQueue(DWORD tid);

class ThreadObject;
// The calling thread's own thread object (made on first use for threads this
// layer did not start; signalled when the thread ends).
HandleRef<ThreadObject> CurrentThreadObject();

}  // namespace zek
