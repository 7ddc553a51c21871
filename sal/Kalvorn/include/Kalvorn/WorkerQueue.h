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
#include <list>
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
  enum Kind { kItem = 0, kStop = 1, kEmpty = 2 };
  struct Entry {
    int kind;
    Item item;
  };

  void Push(int kind, Item item) {
    util::CXMutexLock lock(m_csQueue);
    m_queue.push_back(Entry{kind, std::move(item)});
    ::SetEvent(m_hQueueEvent);
  }

  static unsigned ThreadProc(void* self) {
    static_cast<CSalWorkerQueue*>(self)->Run();
    return 0;
  }

  void Run() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    ::SetEvent(m_hStarted);
    for (;;) {
      int kind = kEmpty;
      Item item{};
      {
        util::CXMutexLock lock(m_csQueue);
        if (!m_queue.empty()) {
          kind = m_queue.front().kind;
          item = std::move(m_queue.front().item);
          m_queue.pop_front();
          if (m_queue.empty()) ::ResetEvent(m_hQueueEvent);
        }
      }
      if (kind == kStop) break;
      if (kind == kItem)
        m_handler(item);  // outside the section: a handler may queue more
      else
        ::WaitForSingleObject(m_hQueueEvent, INFINITE);
    }
    ::CoUninitialize();
  }

  util::CCritSection m_csQueue;
  std::list<Entry> m_queue;
  Handler m_handler;
  HANDLE m_hQueueEvent = nullptr;
  HANDLE m_hStarted = nullptr;
  HANDLE m_hThread = nullptr;
};
