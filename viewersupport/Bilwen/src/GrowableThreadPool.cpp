#include <Bilwen/GrowableThreadPool.h>

#include <vector>

namespace bilwen {

namespace {
struct CDispatchRecord {
  CMclThreadHandler* job = nullptr;
  bool operator==(const CDispatchRecord&) const = default;
};

struct ThreadEntry {
  bool inUse = false;
  DWORD threadId = 0;
  CMclThread* thread = nullptr;
};
}  // namespace

// Everything the threads touch. Each thread holds a reference until it exits,
// so threads left running by a timed-out stop never reach freed state.
struct CGrowableThreadPool::Shared {
  Shared(unsigned minimum, unsigned maximum, DWORD idleTimeoutMs)
      : idle(TRUE, FALSE), stop(TRUE, FALSE), idleTimeout(idleTimeoutMs), table(maximum), jobs(0, 0x7FFFFFFF),
        minimum(minimum), maximum(maximum) {}

  CMclCritSec lock;
  CMclEvent idle;  // nothing sets it; a worker still leaves when it is set
  CMclEvent stop;
  DWORD idleTimeout;
  std::vector<ThreadEntry> table;
  CMclLinkedList<CDispatchRecord> dispatch;
  CMclSemaphore jobs;
  unsigned minimum;
  unsigned maximum;
  unsigned current = 0;
  bool stopped = false;
  CMclLinkedList<CMclThread*> threads;
};

namespace {
using Shared = CGrowableThreadPool::Shared;

// An address inside the library (or program) this pool is built into.
const char kInThisLibrary = 0;

class Worker final : public CMclThreadHandler {
 public:
  explicit Worker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  CMclThread* self = nullptr;
  bool abandon = false;  // never recorded: end at once

  unsigned Run() override {
    std::shared_ptr<Shared> shared = std::move(m_shared);
    CMclThread* const me = self;
    const bool leave = abandon;
    delete this;
    if (leave) return 0;
    // The thread holds the library this code is in until it has left that code:
    // a job may give back the library's last module lock, and a stop that gave
    // up leaves threads running here after the library was let go.
    HMODULE library = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&kInThisLibrary), &library) ||
        library == GetModuleHandleW(nullptr))
      library = nullptr;  // the program itself stays
    Loop(*shared, me);
    shared.reset();
    if (library) FreeLibraryAndExitThread(library, 0);
    return 0;
  }

 private:
  static void Retire(Shared& s, CMclThread* me) {
    for (ThreadEntry& e : s.table) {
      if (e.inUse && e.thread == me) {
        e = ThreadEntry{};
        break;
      }
    }
    // A stopping pool has already taken the object over.
    if (s.threads.RemoveFirstEqual(me)) delete me;
  }

  static void Loop(Shared& s, CMclThread* me) {
    const HANDLE handles[3] = {s.idle.GetHandle(), s.jobs.GetHandle(), s.stop.GetHandle()};
    for (;;) {
      const DWORD r = WaitForMultipleObjects(3, handles, FALSE, s.idleTimeout);
      if (r == WAIT_OBJECT_0 + 1) {
        // The semaphore comes before the stop event in the wait: a worker woken
        // by it after the stop leaves. The stop empties the list under the same
        // lock, so a job is either taken here or dropped there.
        CDispatchRecord record;
        {
          CMclAutoLock lock(s.lock);
          if (s.stopped) return;
          if (!s.dispatch.TakeFirst(&record, 0)) continue;
        }
        if (record.job != nullptr) record.job->Run();
        continue;
      }
      if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 2) return;
      CMclAutoLock lock(s.lock);
      if (r == WAIT_TIMEOUT) {
        if (s.current <= s.minimum) continue;
      }
      --s.current;
      Retire(s, me);
      return;
    }
  }

  std::shared_ptr<Shared> m_shared;
};

// Under the pool lock. The thread is recorded before it runs. False when the
// thread list refused it (the thread ends at once); creation failures throw.
bool StartThread(const std::shared_ptr<Shared>& shared, CMclThread** started) {
  Shared& s = *shared;
  auto* worker = new Worker(shared);
  CMclThread* thread = nullptr;
  try {
    thread = new CMclThread(worker, CREATE_SUSPENDED);
  } catch (...) {
    delete worker;
    throw;
  }
  worker->self = thread;
  try {
    s.threads.Append(thread);
  } catch (DWORD) {
    worker->abandon = true;
    thread->Resume();
    delete thread;
    return false;
  }
  for (ThreadEntry& e : s.table) {
    if (!e.inUse) {
      e = ThreadEntry{true, thread->ThreadId(), thread};
      break;
    }
  }
  thread->Resume();
  ++s.current;
  if (started != nullptr) *started = thread;
  return true;
}
}  // namespace

CGrowableThreadPool::CGrowableThreadPool(unsigned minimum, unsigned maximum, DWORD idleTimeoutMs)
    : m_shared(std::make_shared<Shared>(minimum, maximum, idleTimeoutMs)) {
  CMclAutoLock lock(m_shared->lock);
  while (m_shared->current < m_shared->minimum) {
    bool ok = false;
    try {
      ok = StartThread(m_shared, nullptr);
    } catch (DWORD) {
    }
    if (!ok) {
      Shutdown();  // the lock is recursive; stopping threads do not need it
      throw kMclOutOfStorage;
    }
  }
}

CGrowableThreadPool::~CGrowableThreadPool() {
  if (!m_shutDown) Shutdown();
}

int CGrowableThreadPool::QueueJob(CMclThreadHandler* job) {
  Shared& s = *m_shared;
  CMclAutoLock lock(s.lock);
  if (s.stopped) return 0;
  // The record goes in first: once a thread runs, its object and its table
  // entry are its own until it retires, so a dispatch that cannot be recorded
  // must not have started one. No worker takes the record before the
  // semaphore is released below.
  const CDispatchRecord record{job};
  try {
    s.dispatch.Append(record);
  } catch (DWORD) {
    return 0;
  }
  bool started = true;
  try {
    if (s.current < s.maximum) started = StartThread(m_shared, nullptr);
  } catch (...) {
    s.dispatch.RemoveFirstEqual(record);
    throw;
  }
  if (!started) {
    s.dispatch.RemoveFirstEqual(record);
    return 0;
  }
  s.jobs.Release(1);
  return 1;
}

bool CGrowableThreadPool::Shutdown(DWORD waitMs) {
  if (m_shutDown) return true;
  m_shutDown = true;
  Shared& s = *m_shared;
  std::vector<CMclThread*> local;
  std::vector<CMclThreadHandler*> dropped;
  {
    CMclAutoLock lock(s.lock);
    s.stopped = true;
    CMclThread* t = nullptr;
    while (s.threads.TakeFirst(&t, 0)) local.push_back(t);
    // Jobs not started yet never start: whoever queued them may let go of
    // what they use once the stop has returned.
    CDispatchRecord record;
    while (s.dispatch.TakeFirst(&record, 0))
      if (record.job != nullptr) dropped.push_back(record.job);
    s.stop.Set();
  }
  for (CMclThreadHandler* job : dropped) job->Dropped();  // outside the lock: the job's own code
  bool allEnded = true;
  size_t next = 0;
  while (next < local.size()) {
    CMclWaitableCollection group;
    std::vector<std::unique_ptr<CMclThread>> owned;
    while (next < local.size() && group.AddObject(*local[next])) owned.emplace_back(local[next++]);
    if (allEnded && group.Wait(TRUE, waitMs) == WAIT_TIMEOUT) allEnded = false;
  }
  return allEnded;
}

unsigned CGrowableThreadPool::CurrentThreadCount() const {
  CMclAutoLock lock(m_shared->lock);
  return m_shared->current;
}

}  // namespace bilwen
