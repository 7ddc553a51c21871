/*
 * Wraps Win32 events, semaphores, threads and group waits for the pool. Constructors either store
 * a valid handle or throw the error code, and the shared base destructor closes it.
 */
#include <Bilwen/Mcl.h>

#include <cerrno>

namespace bilwen {

CMclKernel::~CMclKernel() {
  // When a derived constructor throws, this still runs, with the handle still null.
  if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

CMclEvent::CMclEvent(BOOL manualReset, BOOL initialState) {
  m_handle = CreateEventW(nullptr, manualReset, initialState, nullptr);
  if (m_handle == nullptr) throw static_cast<DWORD>(GetLastError());
  m_status = ERROR_SUCCESS;
}

BOOL CMclEvent::Set() { return SetEvent(m_handle); }
BOOL CMclEvent::Reset() { return ResetEvent(m_handle); }

CMclSemaphore::CMclSemaphore(LONG initialCount, LONG maximumCount) {
  m_handle = CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr);
  if (m_handle == nullptr) throw static_cast<DWORD>(GetLastError());
  m_status = ERROR_SUCCESS;
}

BOOL CMclSemaphore::Release(LONG count) { return ReleaseSemaphore(m_handle, count, nullptr); }

namespace {
// The handler is not touched after Run returns, so Run may delete it, as the pool's Worker does.
unsigned ThreadStart(void* handler) { return static_cast<CMclThreadHandler*>(handler)->Run(); }
}  // namespace

CMclThread::CMclThread(CMclThreadHandler* handler, unsigned creationFlags, void* security, unsigned stackSize) {
  unsigned id = 0;
  uintptr_t h = _beginthreadex(security, stackSize, &ThreadStart, handler, creationFlags, &id);
  if (h == 0) throw static_cast<DWORD>(errno);
  // Closing this handle does not end the thread, so the object may be deleted while the thread
  // runs.
  m_handle = reinterpret_cast<HANDLE>(h);
  m_threadId = id;
  m_status = ERROR_SUCCESS;
}

DWORD CMclThread::Resume() { return ResumeThread(m_handle); }

bool CMclWaitableCollection::AddHandle(HANDLE handle) {
  // With 64 handles held, the 65th is refused and Shutdown starts another group.
  if (m_count >= kMaxHandles) return false;
  m_handles[m_count++] = handle;
  return true;
}

DWORD CMclWaitableCollection::Wait(BOOL waitAll, DWORD milliseconds) const {
  if (m_count == 0) return WAIT_FAILED;
  return WaitForMultipleObjects(m_count, m_handles, waitAll, milliseconds);
}

}  // namespace bilwen
