#pragma once
// The small thread and synchronisation classes the growable pool is built on.
// Errors are thrown as the unsigned 32-bit error code.
#include <windows.h>

#include <cstddef>
#include <memory>

namespace bilwen {

// Thrown when a list node cannot be allocated (the system's out-of-storage code).
inline constexpr DWORD kMclOutOfStorage = 14;

namespace testing {
// Test seam: when not 0, the list node allocation on this thread that brings
// it to 0 fails (1: the next one). Nodes taken from a free list do not count.
inline thread_local unsigned t_failListNodeAllocation = 0;
}  // namespace testing

class CMclKernel {
 public:
  CMclKernel() = default;
  virtual ~CMclKernel();
  CMclKernel(const CMclKernel&) = delete;
  CMclKernel& operator=(const CMclKernel&) = delete;
  HANDLE GetHandle() const { return m_handle; }
  DWORD Status() const { return m_status; }

 protected:
  HANDLE m_handle = nullptr;
  DWORD m_status = ERROR_INVALID_HANDLE;  // until a handle is made
};

class CMclEvent : public CMclKernel {
 public:
  CMclEvent(BOOL manualReset, BOOL initialState);
  BOOL Set();
  BOOL Reset();
};

class CMclSemaphore : public CMclKernel {
 public:
  CMclSemaphore(LONG initialCount, LONG maximumCount);
  BOOL Release(LONG count);
};

class CMclThreadHandler {
 public:
  virtual ~CMclThreadHandler() = default;
  virtual unsigned Run() = 0;
  // Called instead of Run for a job a stopping pool dropped before it started
  // (a job that deletes itself after Run does so here too).
  virtual void Dropped() {}
};

class CMclThread : public CMclKernel {
 public:
  // The new thread runs handler->Run(); the handler is not owned.
  CMclThread(CMclThreadHandler* handler, unsigned creationFlags = 0, void* security = nullptr, unsigned stackSize = 0);
  DWORD Resume();
  DWORD ThreadId() const { return m_threadId; }

 private:
  DWORD m_threadId = 0;
};

class CMclCritSec {
 public:
  CMclCritSec() { InitializeCriticalSection(&m_cs); }
  ~CMclCritSec() { DeleteCriticalSection(&m_cs); }
  CMclCritSec(const CMclCritSec&) = delete;
  CMclCritSec& operator=(const CMclCritSec&) = delete;
  void Enter() { EnterCriticalSection(&m_cs); }
  void Leave() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION m_cs;
};

class CMclAutoLock {
 public:
  explicit CMclAutoLock(CMclCritSec& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CMclAutoLock() { m_cs.Leave(); }
  CMclAutoLock(const CMclAutoLock&) = delete;
  CMclAutoLock& operator=(const CMclAutoLock&) = delete;

 private:
  CMclCritSec& m_cs;
};

class CMclWaitableCollection {
 public:
  static constexpr DWORD kMaxHandles = MAXIMUM_WAIT_OBJECTS;
  // False when the collection is full.
  bool AddObject(const CMclKernel& object) { return AddHandle(object.GetHandle()); }
  bool AddHandle(HANDLE handle);
  DWORD GetCount() const { return m_count; }
  // An empty collection answers WAIT_FAILED without waiting.
  DWORD Wait(BOOL waitAll, DWORD milliseconds) const;

 private:
  HANDLE m_handles[kMaxHandles] = {};
  DWORD m_count = 0;
};

// A doubly linked list whose non-empty event lets a taker wait for the head.
// Unlinked nodes go to a free list for reuse.
template <class T>
class CMclLinkedList {
 public:
  CMclLinkedList() : m_notEmpty(TRUE, FALSE) { m_head.next = m_head.prev = &m_head; }
  ~CMclLinkedList() {
    FreeChain(m_head.next, &m_head);
    for (Node* n = m_free; n != nullptr;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  CMclLinkedList(const CMclLinkedList&) = delete;
  CMclLinkedList& operator=(const CMclLinkedList&) = delete;

  bool Append(const T& value) {
    CMclAutoLock lock(m_cs);
    Node* node = m_free;
    if (node != nullptr) {
      m_free = node->next;
    } else {
      unsigned& failing = testing::t_failListNodeAllocation;
      node = (failing != 0 && --failing == 0) ? nullptr : new (std::nothrow) Node;
      if (node == nullptr) throw kMclOutOfStorage;
    }
    node->value = value;
    node->prev = m_head.prev;
    node->next = &m_head;
    m_head.prev->next = node;
    m_head.prev = node;
    m_notEmpty.Set();
    return true;
  }

  bool TakeFirst(T* value, DWORD milliseconds) {
    m_lastWait = WaitForSingleObject(m_notEmpty.GetHandle(), milliseconds);
    if (m_lastWait != WAIT_OBJECT_0) return false;
    CMclAutoLock lock(m_cs);
    // Another taker may have emptied the list between the wait and the lock.
    if (m_head.next == &m_head) return false;
    Node* node = m_head.next;
    Unlink(node);
    *value = node->value;
    Recycle(node);
    return true;
  }

  bool RemoveFirstEqual(const T& value) {
    CMclAutoLock lock(m_cs);
    for (Node* n = m_head.next; n != &m_head; n = n->next) {
      if (n->value == value) {
        Unlink(n);
        Recycle(n);
        return true;
      }
    }
    return false;
  }

  DWORD LastWaitStatus() const { return m_lastWait; }

 private:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    T value{};
  };
  void Unlink(Node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (m_head.next == &m_head) m_notEmpty.Reset();
  }
  void Recycle(Node* node) {
    node->value = T{};
    node->next = m_free;
    m_free = node;
  }
  static void FreeChain(Node* first, Node* end) {
    while (first != end) {
      Node* next = first->next;
      delete first;
      first = next;
    }
  }

  Node m_head;
  Node* m_free = nullptr;
  CMclCritSec m_cs;
  CMclEvent m_notEmpty;
  DWORD m_lastWait = 0;
};

}  // namespace bilwen
