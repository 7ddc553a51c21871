#pragma once
// A worker thread that takes requests from a list in arrival order: the list
// under a critical section, a manual-reset event signalled while it has
// entries, and a stop request that the owner appends behind everything queued
// before it waits for the thread. The SAL server's notification and
// authentication workers are both this.
//
//   CSalWorkerQueue<Request> queue;
//   if (!queue.Start([&](Request& r) { Handle(r); })) ...   // did not start, or ended at once
//   queue.Append(request);
//   queue.Stop();                                           // handles what came before, then joins
#include <windows.h>

#include <objbase.h>
#include <process.h>

#include <framework/util.h>

#include <functional>
#include <vector>
#include <utility>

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

  void Append(Item item) { Push(kItem, std::move(item)); }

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
  }

  bool Running() const { return m_hThread != nullptr; }

 private:
  enum Kind { kItem = 0, kStop = 1 };
  struct Entry {
    int kind;
    Item item;
  };

  // The event is set when the queue stops being empty (it stays set while the
  // queue has entries).
  void Push(int kind, Item item) {
    util::CXMutexLock lock(m_csQueue);
    bool wasEmpty = m_queue.empty();
    m_queue.push_back(Entry{kind, std::move(item)});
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
      }
      batch.clear();  // the worker's references go here
    }
    ::CoUninitialize();
  }

  util::CCritSection m_csQueue;
  std::vector<Entry> m_queue;
  Handler m_handler;
  HANDLE m_hQueueEvent = nullptr;
  HANDLE m_hStarted = nullptr;
  HANDLE m_hThread = nullptr;
};
