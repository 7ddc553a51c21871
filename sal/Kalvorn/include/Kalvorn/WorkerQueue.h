#pragma once
// A worker thread that takes requests from a list in arrival order: the list
// under a critical section, a manual-reset event signalled while it has
// entries, and a stop request that the owner appends behind everything queued
// before it waits for the thread. The SAL server's notification and
// authentication workers are both this.
//
//   CSalWorkerQueue<Request> queue;
//   if (!queue.Start([&](Request& r) { Handle(r); })) ...   // did not start, or ended at once
//   if (!queue.Append(request, bytes)) ...                   // full: refused, nothing queued
//   queue.Stop();                                           // handles what came before, then joins
#include <windows.h>

#include <objbase.h>
#include <process.h>

#include <framework/lifetime.h>
#include <framework/util.h>

#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>
#include <utility>

// What one queue holds that its worker has not handled yet: the requests come
// from other processes' calls, so their number and size are held to these.
inline constexpr size_t kMaxWorkerQueueItems = 1024;
inline constexpr size_t kMaxWorkerQueueBytes = size_t{16} << 20;

template <class Item>
class CSalWorkerQueue {
 public:
  using Handler = std::function<void(Item&)>;
  // What the worker does with the requests still queued when it is let go
  // (LetGo; a Stop from inside a handler, as the owner's final release served
  // on the worker while it waits for another process): handle them, for a handler
  // that holds everything it uses; or let them go unhandled, for a handler
  // that uses the owner being destroyed.
  enum class AfterStopFromWorker { kHandleQueued, kDropQueued };

  CSalWorkerQueue() = default;
  ~CSalWorkerQueue() { Stop(); }
  CSalWorkerQueue(const CSalWorkerQueue&) = delete;
  CSalWorkerQueue& operator=(const CSalWorkerQueue&) = delete;

  // Makes the two events and starts the thread, which initialises COM for the
  // multi-threaded apartment; false when the thread could not start or ended
  // before it signalled that it runs (nothing is left running then).
  bool Start(Handler handler, AfterStopFromWorker after = AfterStopFromWorker::kDropQueued) {
    m_state = std::make_shared<State>();
    m_state->handler = std::move(handler);
    m_state->after = after;
    m_state->hQueueEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_state->hStarted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_state->hQueueEvent != nullptr && m_state->hStarted != nullptr) {
      // The thread holds the state too: a worker let go by Stop outlives the queue.
      auto* held = new std::shared_ptr<State>(m_state);
      m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadProc, held, 0, nullptr));
      if (m_hThread == nullptr) delete held;
    }
    if (m_hThread == nullptr) {
      Stop();
      return false;
    }
    HANDLE handles[2] = {m_state->hStarted, m_hThread};
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
      Stop();
      return false;
    }
    return true;
  }

  // Queues the item, which holds about `bytes` beyond its own size; false,
  // with nothing queued, when the queue is full (kMaxWorkerQueueItems items or
  // kMaxWorkerQueueBytes bytes not yet handled) or stopped.
  bool Append(Item item, size_t bytes = 0) {
    if (!m_state) return false;
    bytes += sizeof(Entry);
    State& s = *m_state;
    util::CXMutexLock lock(s.csQueue);
    if (s.pending >= kMaxWorkerQueueItems || bytes > kMaxWorkerQueueBytes - s.pendingBytes) return false;
    ++s.pending;
    s.pendingBytes += bytes;
    s.PushLocked(kItem, std::move(item), bytes);
    return true;
  }

  // Appends the stop request and waits for the thread without a time limit,
  // then drops whatever a thread that never ran left queued. Called by the
  // worker itself (from inside a handler), it cannot wait for itself: the
  // worker is let go instead (LetGo).
  void Stop() {
    if (!m_state) return;
    if (m_hThread != nullptr && ::GetCurrentThreadId() == m_state->threadId.load()) {
      LetGo();
      return;
    }
    std::shared_ptr<State> s = std::move(m_state);
    if (m_hThread != nullptr) {
      s->Push(kStop, Item());
      ::WaitForSingleObject(m_hThread, INFINITE);
      ::CloseHandle(m_hThread);
      m_hThread = nullptr;
    }
    util::CXMutexLock lock(s->csQueue);
    s->queue.clear();
    s->pending = s->pendingBytes = 0;
  }

  // Appends the stop request and lets the thread go without waiting for it:
  // it ends on its own once the request it handles returns (with the queued
  // ones handled or dropped as Start was told), and holds a module lock until
  // then, so the process does not end under it. For an owner that must not
  // wait: one stopped from inside a handler, or one that goes under a lock a
  // handler's call may need.
  void LetGo() {
    if (!m_state) return;
    std::shared_ptr<State> s = std::move(m_state);
    if (m_hThread == nullptr) return;
    zek::framework_detail::ModuleLock();
    s->heldModuleLock = true;  // before the stop: the worker reads it once it has seen the stop
    s->Push(kStop, Item());
    ::CloseHandle(m_hThread);
    m_hThread = nullptr;
  }

  bool Running() const { return m_hThread != nullptr; }

 private:
  enum Kind { kItem = 0, kStop = 1 };
  struct Entry {
    int kind;
    Item item;
    size_t bytes;  // charged to the queue until handled
  };

  // What the queue and its thread share.
  struct State {
    ~State() {
      if (hStarted != nullptr) ::CloseHandle(hStarted);
      if (hQueueEvent != nullptr) ::CloseHandle(hQueueEvent);
    }
    void Push(int kind, Item item) {
      util::CXMutexLock lock(csQueue);
      PushLocked(kind, std::move(item), 0);
    }
    // The event is set when the queue stops being empty (it stays set while the
    // queue has entries).
    void PushLocked(int kind, Item item, size_t bytes) {
      bool wasEmpty = queue.empty();
      queue.push_back(Entry{kind, std::move(item), bytes});
      if (wasEmpty) ::SetEvent(hQueueEvent);
    }

    util::CCritSection csQueue;
    std::vector<Entry> queue;
    size_t pending = 0;       // items appended and not yet handled
    size_t pendingBytes = 0;  // and what they hold
    Handler handler;
    AfterStopFromWorker after = AfterStopFromWorker::kDropQueued;
    HANDLE hQueueEvent = nullptr;
    HANDLE hStarted = nullptr;
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> heldModuleLock{false};  // set when the worker is let go
  };

  static unsigned ThreadProc(void* arg) {
    std::shared_ptr<State> s = std::move(*static_cast<std::shared_ptr<State>*>(arg));
    delete static_cast<std::shared_ptr<State>*>(arg);
    Run(*s);
    const bool unlock = s->heldModuleLock.load();
    s.reset();
    if (unlock) zek::framework_detail::ModuleUnlock();
    return 0;
  }

  // Takes everything queued in one short hold of the section and handles it in
  // arrival order outside it, up to a stop request.
  static void Run(State& s) {
    s.threadId = ::GetCurrentThreadId();
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    ::SetEvent(s.hStarted);
    std::vector<Entry> batch;
    for (bool stop = false; !stop;) {
      {
        util::CXMutexLock lock(s.csQueue);
        batch.swap(s.queue);
        ::ResetEvent(s.hQueueEvent);
      }
      if (batch.empty()) {
        ::WaitForSingleObject(s.hQueueEvent, INFINITE);
        continue;
      }
      for (Entry& e : batch) {
        if (e.kind == kStop) {
          stop = true;
          break;
        }
        // Let go, to drop what is left.
        if (s.heldModuleLock.load() && s.after == AfterStopFromWorker::kDropQueued) continue;
        s.handler(e.item);
        e.item = Item();  // what it held goes before its room is given back
        util::CXMutexLock lock(s.csQueue);
        --s.pending;
        s.pendingBytes -= e.bytes;
      }
      batch.clear();  // the worker's references go here
    }
    ::CoUninitialize();
  }

  std::shared_ptr<State> m_state;
  HANDLE m_hThread = nullptr;
};
