#pragma once
// Synchronisation classes shared by the COM servers: a critical section, an
// event, a reader/writer lock with reader preference and writer recursion, and
// a group lock (members of one group share it, groups exclude one another).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Default visibility on both sides, so that users built with hidden symbols
// still bind to the library's classes, vtables and type information.
#define TALLIV_API __attribute__((visibility("default")))


namespace Talliv {

class TALLIV_API CCriticalSection {
 public:
  explicit CCriticalSection(unsigned long spinCount = 0);
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter();
  int TryEnter();
  void Leave();

 private:
  CRITICAL_SECTION m_section;
};

class TALLIV_API CEvent {
 public:
  // Throws std::runtime_error when the event cannot be made.
  CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState, const WCHAR* name);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  int Set();
  int Reset();
  DWORD Wait(unsigned long milliseconds);
  HANDLE Handle() const { return m_handle; }

 private:
  HANDLE m_handle;
};

class TALLIV_API CReadWriteLock {
 public:
  CReadWriteLock();
  virtual ~CReadWriteLock();
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  virtual void EnterReadLock();
  virtual void LeaveReadLock();
  virtual void EnterWriteLock();
  virtual void LeaveWriteLock();

 private:
  // One word holds the whole shared state: the count of readers inside, a bit
  // while a writer holds the lock and a bit while a writer waits for the
  // readers to leave. A read is one compare-and-swap on it while no writer
  // holds; readers still get in while a writer waits (reader preference).
  static constexpr std::uint32_t kWriterHolds = 0x80000000u;
  static constexpr std::uint32_t kWriterWaits = 0x40000000u;
  static constexpr std::uint32_t kReaderMask = 0x3FFFFFFFu;

  void EnterReadSlow();

  std::atomic<std::uint32_t> m_state{0};
  std::atomic<DWORD> m_writer{0};  // thread id of the writer holding the lock
  int m_writeLevel = 0;            // used by that writer only
  std::mutex m_writers;            // held by the writer from first enter to last leave
};

// Hold one side of a reader/writer lock for a scope.
class CReadLockScope {
 public:
  explicit CReadLockScope(CReadWriteLock& lock) : m_lock(lock) { m_lock.EnterReadLock(); }
  ~CReadLockScope() { m_lock.LeaveReadLock(); }
  CReadLockScope(const CReadLockScope&) = delete;
  CReadLockScope& operator=(const CReadLockScope&) = delete;

 private:
  CReadWriteLock& m_lock;
};

class CWriteLockScope {
 public:
  explicit CWriteLockScope(CReadWriteLock& lock) : m_lock(lock) { m_lock.EnterWriteLock(); }
  ~CWriteLockScope() { m_lock.LeaveWriteLock(); }
  CWriteLockScope(const CWriteLockScope&) = delete;
  CWriteLockScope& operator=(const CWriteLockScope&) = delete;

 private:
  CReadWriteLock& m_lock;
};

class TALLIV_API CGroupLock {
 public:
  // Values thrown by the constructor.
  enum EException {
    eNoProcessHeap = 1,
    eOutOfMemory = 2,
    eCreateEventFailed = 3,
    eTooFewGroups = 5,
  };

  explicit CGroupLock(unsigned long groups);
  virtual ~CGroupLock();

  virtual void EnterGroupLock(unsigned long group);
  virtual void LeaveGroupLock(unsigned long group);

 private:
  CGroupLock(const CGroupLock&) {}
  CGroupLock& operator=(const CGroupLock&) { return *this; }
  void Cleanup();

  unsigned long m_groups = 0;
  CRITICAL_SECTION* m_sections = nullptr;
  HANDLE m_freeEvent = nullptr;
  HANDLE* m_gates = nullptr;
  HANDLE (*m_waitPairs)[2] = nullptr;
  int* m_members = nullptr;
  unsigned long m_sectionsMade = 0;
};

}  // namespace Talliv
