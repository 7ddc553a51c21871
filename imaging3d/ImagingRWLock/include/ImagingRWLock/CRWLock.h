#pragma once
// The imaging libraries' many-readers-or-one-writer lock. Readers have
// precedence: while a group of readers holds the lock, newcomers join it at once.
// Not re-entrant for writers; no upgrade or downgrade. Every wait is unbounded.
#include <windows.h>

#if defined(IMAGINGRWLOCK_BUILD)
#define IMAGINGRWLOCK_API __attribute__((visibility("default")))
#else
#define IMAGINGRWLOCK_API
#endif

class IMAGINGRWLOCK_API CRWLock {
 public:
  CRWLock();
  ~CRWLock();
  CRWLock(const CRWLock&) = delete;
  CRWLock& operator=(const CRWLock&) = delete;

  void EnterReadLock();
  void LeaveReadLock();
  void EnterWriteLock();
  void LeaveWriteLock();

 private:
  HANDLE m_hWriterGate;       // auto-reset, held by one writer or by the group of readers
  HANDLE m_hWritersMutex;     // orders the writers
  HANDLE m_hReadersAdmitted;  // manual-reset, signalled while the readers' group holds the gate
  volatile LONG m_nReaders;   // readers inside or waiting, minus one
  // Makes the first and the last reader's count change and event change one
  // step, so a newcomer never passes on the admission of a group that is ending.
  CRITICAL_SECTION m_csAdmission;
};

// RAII helpers for the two sides.
class CRWLockReadGuard {
 public:
  explicit CRWLockReadGuard(CRWLock& lock) : m_lock(lock) { m_lock.EnterReadLock(); }
  ~CRWLockReadGuard() { m_lock.LeaveReadLock(); }
  CRWLockReadGuard(const CRWLockReadGuard&) = delete;
  CRWLockReadGuard& operator=(const CRWLockReadGuard&) = delete;

 private:
  CRWLock& m_lock;
};

class CRWLockWriteGuard {
 public:
  explicit CRWLockWriteGuard(CRWLock& lock) : m_lock(lock) { m_lock.EnterWriteLock(); }
  ~CRWLockWriteGuard() { m_lock.LeaveWriteLock(); }
  CRWLockWriteGuard(const CRWLockWriteGuard&) = delete;
  CRWLockWriteGuard& operator=(const CRWLockWriteGuard&) = delete;

 private:
  CRWLock& m_lock;
};
