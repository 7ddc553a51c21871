/*
 * Implements the locks over Win32 objects and, for the reader/writer lock, over one atomic word.
 * Readers add themselves to that word; a writer first takes m_writers, marks itself as waiting and
 * swaps the word to kWriterHolds once the reader count is zero. The group lock passes a single
 * free event between groups and keeps a gate event per group open while that group is inside.
 */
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
  // Throwing here means the destructor does not run, so CloseHandle is not given a null handle.
  if (!m_handle) throw std::runtime_error("Unable to Create Synchronization object: CreateEvent failed.");
}
CEvent::~CEvent() { CloseHandle(m_handle); }
int CEvent::Set() { return SetEvent(m_handle); }
int CEvent::Reset() { return ResetEvent(m_handle); }
// On an event made with manualReset false, a satisfied wait also resets it, so one Set lets one
// waiter through.
DWORD CEvent::Wait(unsigned long milliseconds) { return WaitForSingleObject(m_handle, static_cast<DWORD>(milliseconds)); }

// ---- CReadWriteLock

CReadWriteLock::CReadWriteLock() = default;
CReadWriteLock::~CReadWriteLock() = default;

void CReadWriteLock::EnterReadLock() {
  std::uint32_t state = m_state.load(std::memory_order_relaxed);
  if (!(state & kWriterHolds) &&
      m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
    return;
  EnterReadSlow();
}

void CReadWriteLock::EnterReadSlow() {
  std::uint32_t state = m_state.load(std::memory_order_relaxed);
  for (;;) {
    if (!(state & kWriterHolds)) {
      if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    // Without this the writer would wait for itself. No other thread stores this thread's id, so a
    // relaxed load is enough.
    if (m_writer.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
      // The writer asks to read: one more write level.
      ++m_writeLevel;
      return;
    }
    m_state.wait(state, std::memory_order_relaxed);
    state = m_state.load(std::memory_order_relaxed);
  }
}

void CReadWriteLock::LeaveReadLock() {
  // Nobody reads while a writer holds, so a read left then is the writer's.
  if ((m_state.load(std::memory_order_relaxed) & kWriterHolds) &&
      m_writer.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    LeaveWriteLock();
    return;
  }
  // The last reader wakes a waiting writer: 0x40000001 becomes 0x40000000. With no writer waiting
  // the result is 0 and nobody needs waking.
  if (m_state.fetch_sub(1, std::memory_order_release) - 1 == kWriterWaits) m_state.notify_all();
}

void CReadWriteLock::EnterWriteLock() {
  const DWORD self = GetCurrentThreadId();
  if (m_writer.load(std::memory_order_relaxed) == self) {
    ++m_writeLevel;
    return;
  }
  // A thread must leave its own read before coming here, as the wait below ends only at a reader
  // count of zero.
  m_writers.lock();
  std::uint32_t state = m_state.fetch_or(kWriterWaits, std::memory_order_relaxed) | kWriterWaits;
  for (;;) {
    if ((state & kReaderMask) == 0) {
      // The swap also clears kWriterWaits. On failure state is reloaded, so a reader that slipped
      // in is seen on the next round.
      if (m_state.compare_exchange_weak(state, kWriterHolds, std::memory_order_acquire, std::memory_order_relaxed))
        break;
      continue;
    }
    m_state.wait(state, std::memory_order_relaxed);
    state = m_state.load(std::memory_order_relaxed);
  }
  m_writer.store(self, std::memory_order_relaxed);
  m_writeLevel = 1;
}

void CReadWriteLock::LeaveWriteLock() {
  if (--m_writeLevel != 0) return;
  // Must come before m_writers is unlocked, or it could wipe out the next writer's id.
  m_writer.store(0, std::memory_order_relaxed);
  // Plain zero is right: no reader is counted while a writer holds, and another writer cannot set
  // its waiting bit without m_writers.
  m_state.store(0, std::memory_order_release);
  m_state.notify_all();
  m_writers.unlock();
}

// ---- CGroupLock

CGroupLock::CGroupLock(unsigned long groups) {
  if (groups < 2) throw eTooFewGroups;
  // Auto-reset and set at first: it acts as a single token that the first group to arrive takes.
  m_freeEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (!m_freeEvent) throw eCreateEventFailed;
  m_gates = new (std::nothrow) HANDLE[groups]();
  m_waitPairs = new (std::nothrow) HANDLE[groups][2]();
  m_members = new (std::nothrow) int[groups];
  m_sections = static_cast<CRITICAL_SECTION*>(::operator new(sizeof(CRITICAL_SECTION) * groups, std::nothrow));
  if (!m_gates || !m_waitPairs || !m_members || !m_sections) {
    // The destructor does not run when a constructor throws. m_groups is still 0, so Cleanup does
    // not look into the gates.
    Cleanup();
    throw eOutOfMemory;
  }
  m_groups = groups;
  for (unsigned long i = 0; i < groups; ++i) {
    new (&m_sections[i]) CRITICAL_SECTION;
    InitializeCriticalSectionAndSpinCount(&m_sections[i], 2000);
    m_sectionsMade = i + 1;
    // The count is one less than the members inside: -1 is empty, 0 is one member.
    m_members[i] = -1;
    m_gates[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_gates[i]) {
      Cleanup();
      throw eCreateEventFailed;
    }
    // The free event comes first, so that WAIT_OBJECT_0 in EnterGroupLock means the token was
    // taken.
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
  // Held during the wait, so later members of the group queue here until the first has opened the
  // gate.
  EnterCriticalSection(&m_sections[group]);
  // The first member of a group takes the free signal and opens the gate for the rest.
  if (WaitForMultipleObjects(2, m_waitPairs[group], FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(m_gates[group]);
  ++m_members[group];
  LeaveCriticalSection(&m_sections[group]);
}

void CGroupLock::LeaveGroupLock(unsigned long group) {
  if (group >= m_groups) return;
  EnterCriticalSection(&m_sections[group]);
  // Two members take the count from -1 to 1; the second leave brings it back to -1 and frees the
  // lock. The section keeps entering members from seeing the free event set with the gate still
  // open.
  if (--m_members[group] < 0) {
    SetEvent(m_freeEvent);
    ResetEvent(m_gates[group]);
  }
  LeaveCriticalSection(&m_sections[group]);
}

}  // namespace Talliv
