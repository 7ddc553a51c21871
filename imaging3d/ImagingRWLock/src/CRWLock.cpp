#include <ImagingRWLock/CRWLock.h>

CRWLock::CRWLock()
    : m_hWriterGate(CreateEventW(nullptr, FALSE, TRUE, nullptr)),
      m_hWritersMutex(CreateMutexW(nullptr, FALSE, nullptr)),
      m_hReadersAdmitted(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_nReaders(-1) {
  InitializeCriticalSection(&m_csAdmission);
}

CRWLock::~CRWLock() {
  CloseHandle(m_hReadersAdmitted);
  CloseHandle(m_hWriterGate);
  CloseHandle(m_hWritersMutex);
  DeleteCriticalSection(&m_csAdmission);
}

void CRWLock::EnterReadLock() {
  EnterCriticalSection(&m_csAdmission);
  if (InterlockedIncrement(&m_nReaders) == 0) {
    // First of a group: take the gate for the whole group. Only a writer can hold
    // it now, and a writer leaves without the admission section.
    WaitForSingleObject(m_hWriterGate, INFINITE);
    SetEvent(m_hReadersAdmitted);
  }
  LeaveCriticalSection(&m_csAdmission);
  WaitForSingleObject(m_hReadersAdmitted, INFINITE);
}

void CRWLock::LeaveReadLock() {
  EnterCriticalSection(&m_csAdmission);
  if (InterlockedDecrement(&m_nReaders) < 0) {
    ResetEvent(m_hReadersAdmitted);
    SetEvent(m_hWriterGate);
  }
  LeaveCriticalSection(&m_csAdmission);
}

void CRWLock::EnterWriteLock() {
  WaitForSingleObject(m_hWritersMutex, INFINITE);
  WaitForSingleObject(m_hWriterGate, INFINITE);
}

void CRWLock::LeaveWriteLock() {
  SetEvent(m_hWriterGate);
  ReleaseMutex(m_hWritersMutex);
}
