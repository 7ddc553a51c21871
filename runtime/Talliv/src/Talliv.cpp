#include <Talliv/Talliv.h>

#include <new>
#include <stdexcept>

namespace Talliv {

// ---- CCriticalSection

CCriticalSection::CCriticalSection(unsigned long spinCount) {
  InitializeCriticalSectionAndSpinCount(&m_section, static_cast<DWORD>(spinCount));
}
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&m_section); }
void CCriticalSection::Enter() { EnterCriticalSection(&m_section); }
int CCriticalSection::TryEnter() { return TryEnterCriticalSection(&m_section); }
void CCriticalSection::Leave() { LeaveCriticalSection(&m_section); }

// ---- CEvent

CEvent::CEvent(SECURITY_ATTRIBUTES* attributes, int manualReset, int initialState, const WCHAR* name)
    : m_handle(CreateEventW(attributes, manualReset, initialState, name)) {
  if (!m_handle) throw std::runtime_error("Unable to Create Synchronization object: CreateEvent failed.");
}
CEvent::~CEvent() { CloseHandle(m_handle); }
int CEvent::Set() { return SetEvent(m_handle); }
int CEvent::Reset() { return ResetEvent(m_handle); }
DWORD CEvent::Wait(unsigned long milliseconds) { return WaitForSingleObject(m_handle, static_cast<DWORD>(milliseconds)); }

// ---- CReadWriteLock

CReadWriteLock::CReadWriteLock() : m_noReaders(nullptr, FALSE, TRUE, nullptr), m_readerCount(0), m_writeLevel(0) {
  InitializeCriticalSectionAndSpinCount(&m_readerCountSection, 2000);
  InitializeCriticalSectionAndSpinCount(&m_writerSection, 2000);
}

CReadWriteLock::~CReadWriteLock() {
  DeleteCriticalSection(&m_writerSection);
  DeleteCriticalSection(&m_readerCountSection);
}

void CReadWriteLock::EnterReadLock() {
  if (TryEnterCriticalSection(&m_writerSection)) {
    if (m_writeLevel != 0) {
      // The writer asks to read: one more write level, keeping the extra entry.
      ++m_writeLevel;
      return;
    }
    if (TryEnterCriticalSection(&m_readerCountSection)) {
      if (m_readerCount == 0) m_noReaders.Reset();
      ++m_readerCount;
      LeaveCriticalSection(&m_readerCountSection);
      LeaveCriticalSection(&m_writerSection);
      return;
    }
    LeaveCriticalSection(&m_writerSection);
  }
  EnterCriticalSection(&m_readerCountSection);
  // Later readers queue behind this one while it waits for the lock to be free.
  if (m_readerCount == 0) m_noReaders.Wait(INFINITE);
  ++m_readerCount;
  LeaveCriticalSection(&m_readerCountSection);
}

void CReadWriteLock::LeaveReadLock() {
  if (TryEnterCriticalSection(&m_writerSection)) {
    if (m_writeLevel != 0) {
      LeaveCriticalSection(&m_writerSection);
      LeaveWriteLock();
      return;
    }
    LeaveCriticalSection(&m_writerSection);
  }
  EnterCriticalSection(&m_readerCountSection);
  if (--m_readerCount == 0) m_noReaders.Set();
  LeaveCriticalSection(&m_readerCountSection);
}

void CReadWriteLock::EnterWriteLock() {
  EnterCriticalSection(&m_writerSection);
  if (m_writeLevel == 0) {
    bool entered = TryEnterCriticalSection(&m_readerCountSection) != FALSE;
    if (entered && m_readerCount == 0) {
      m_noReaders.Reset();
      ++m_writeLevel;
      LeaveCriticalSection(&m_readerCountSection);
      return;
    }
    if (entered) LeaveCriticalSection(&m_readerCountSection);
    m_noReaders.Wait(INFINITE);
  }
  ++m_writeLevel;
}

void CReadWriteLock::LeaveWriteLock() {
  if (--m_writeLevel == 0) m_noReaders.Set();
  LeaveCriticalSection(&m_writerSection);
}

// ---- CGroupLock

CGroupLock::CGroupLock(unsigned long groups) {
  if (groups < 2) throw eTooFewGroups;
  m_freeEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (!m_freeEvent) throw eCreateEventFailed;
  m_gates = new (std::nothrow) HANDLE[groups]();
  m_waitPairs = new (std::nothrow) HANDLE[groups][2]();
  m_members = new (std::nothrow) int[groups];
  m_sections = static_cast<CRITICAL_SECTION*>(::operator new(sizeof(CRITICAL_SECTION) * groups, std::nothrow));
  if (!m_gates || !m_waitPairs || !m_members || !m_sections) {
    Cleanup();
    throw eOutOfMemory;
  }
  m_groups = groups;
  for (unsigned long i = 0; i < groups; ++i) {
    new (&m_sections[i]) CRITICAL_SECTION;
    InitializeCriticalSectionAndSpinCount(&m_sections[i], 2000);
    m_sectionsMade = i + 1;
    m_members[i] = -1;
    m_gates[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_gates[i]) {
      Cleanup();
      throw eCreateEventFailed;
    }
    m_waitPairs[i][0] = m_freeEvent;
    m_waitPairs[i][1] = m_gates[i];
  }
}

CGroupLock::~CGroupLock() { Cleanup(); }

void CGroupLock::Cleanup() {
  for (unsigned long i = 0; i < m_sectionsMade; ++i) DeleteCriticalSection(&m_sections[i]);
  m_sectionsMade = 0;
  if (m_gates)
    for (unsigned long i = 0; i < m_groups; ++i)
      if (m_gates[i]) CloseHandle(m_gates[i]);
  if (m_freeEvent) CloseHandle(m_freeEvent);
  delete[] m_gates;
  delete[] m_waitPairs;
  delete[] m_members;
  ::operator delete(m_sections, std::nothrow);
  m_gates = nullptr;
  m_waitPairs = nullptr;
  m_members = nullptr;
  m_sections = nullptr;
  m_freeEvent = nullptr;
  m_groups = 0;
}

void CGroupLock::EnterGroupLock(unsigned long group) {
  if (group >= m_groups) return;
  EnterCriticalSection(&m_sections[group]);
  // The first member of a group takes the free signal and opens the gate for the rest.
  if (WaitForMultipleObjects(2, m_waitPairs[group], FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(m_gates[group]);
  ++m_members[group];
  LeaveCriticalSection(&m_sections[group]);
}

void CGroupLock::LeaveGroupLock(unsigned long group) {
  if (group >= m_groups) return;
  EnterCriticalSection(&m_sections[group]);
  if (--m_members[group] < 0) {
    SetEvent(m_freeEvent);
    ResetEvent(m_gates[group]);
  }
  LeaveCriticalSection(&m_sections[group]);
}

}  // namespace Talliv
