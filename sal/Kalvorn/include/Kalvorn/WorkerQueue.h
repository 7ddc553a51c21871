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

#include <framework/util.h>

#include <cstddef>
#include <functional>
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

  CSalWorkerQueue() = default;
  ~CSalWorkerQueue() { Stop(); }
  CSalWorkerQueue(const CSalWorkerQueue&) = delete;
  CSalWorkerQueue& operator=(const CSalWorkerQueue&) = delete;

  // Makes the two events and starts the thread, which initialises COM for the
  // multi-threaded apartment; false when the thread could not start or ended
  // before it signalled that it runs (nothing is left running then).
  bool Start(Handler handler) {
    m_handler = std::move(handler);
    m_hQueueEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStarted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hQueueEvent != nullptr && m_hStarted != nullptr)
      m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadProc, this, 0, nullptr));
    if (m_hThread == nullptr) {
      Stop();
      return false;
    }
    HANDLE handles[2] = {m_hStarted, m_hThread};
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
      Stop();
      return false;
    }
    return true;
  }

  // Queues the item, which holds about `bytes` beyond its own size; false,
  // with nothing queued, when the queue is full (kMaxWorkerQueueItems items or
  // kMaxWorkerQueueBytes bytes not yet handled).
  bool Append(Item item, size_t bytes = 0) {
    bytes += sizeof(Entry);
    util::CXMutexLock lock(m_csQueue);
    if (m_pending >= kMaxWorkerQueueItems || bytes > kMaxWorkerQueueBytes - m_pendingBytes) return false;
    ++m_pending;
    m_pendingBytes += bytes;
    PushLocked(kItem, std::move(item), bytes);
    return true;
  }

  // Appends the stop request, waits for the thread without a time limit, closes
  // the handles and drops whatever a thread that never ran left queued.
  void Stop() {
    if (m_hThread != nullptr) {
      Push(kStop, Item());
      ::WaitForSingleObject(m_hThread, INFINITE);
      ::CloseHandle(m_hThread);
      m_hThread = nullptr;
    }
    if (m_hStarted != nullptr) ::CloseHandle(m_hStarted);
    if (m_hQueueEvent != nullptr) ::CloseHandle(m_hQueueEvent);
    m_hStarted = m_hQueueEvent = nullptr;
    util::CXMutexLock lock(m_csQueue);
    m_queue.clear();
    m_pending = m_pendingBytes = 0;
  }

  bool Running() const { return m_hThread != nullptr; }

 private:
  enum Kind { kItem = 0, kStop = 1 };
  struct Entry {
    int kind;
    Item item;
    size_t bytes;  // charged to the queue until handled
  };

  void Push(int kind, Item item) {
    util::CXMutexLock lock(m_csQueue);
    PushLocked(kind, std::move(item), 0);
  }
  // The event is set when the queue stops being empty (it stays set while the
  // queue has entries).
  void PushLocked(int kind, Item item, size_t bytes) {
    bool wasEmpty = m_queue.empty();
    m_queue.push_back(Entry{kind, std::move(item), bytes});
    if (wasEmpty) ::SetEvent(m_hQueueEvent);
  }

  static unsigned ThreadProc(void* self) {
    static_cast<CSalWorkerQueue*>(self)->Run();
    return 0;
  }

  // Takes everything queued in one short hold of the section and handles it in
  // arrival order outside it, up to a stop request.
  void Run() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    ::SetEvent(m_hStarted);
    std::vector<Entry> batch;
    for (bool stop = false; !stop;) {
      {
        util::CXMutexLock lock(m_csQueue);
        batch.swap(m_queue);
        ::ResetEvent(m_hQueueEvent);
      }
      if (batch.empty()) {
        ::WaitForSingleObject(m_hQueueEvent, INFINITE);
        continue;
      }
      for (Entry& e : batch) {
        if (e.kind == kStop) {
          stop = true;
          break;
        }
        m_handler(e.item);
        e.item = Item();  // what it held goes before its room is given back
        util::CXMutexLock lock(m_csQueue);
        --m_pending;
        m_pendingBytes -= e.bytes;
      }
      batch.clear();  // the worker's references go here
    }
    ::CoUninitialize();
  }

  util::CCritSection m_csQueue;
  std::vector<Entry> m_queue;
  size_t m_pending = 0;       // items appended and not yet handled
  size_t m_pendingBytes = 0;  // and what they hold
  Handler m_handler;
  HANDLE m_hQueueEvent = nullptr;
  HANDLE m_hStarted = nullptr;
  HANDLE m_hThread = nullptr;
};
