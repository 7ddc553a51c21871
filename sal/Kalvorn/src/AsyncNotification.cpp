#include <Kalvorn/AsyncNotification.h>

#include <framework/fenwith_module.h>

#include <process.h>

// ---------------------------------------------------------------------------
// IVyKSalAsyncEventImp

STDMETHODIMP IVyKSalAsyncEventImp::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IVyKSalAsyncEvent))) {
    AddRef();
    *out = static_cast<IVyKSalAsyncEvent*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) IVyKSalAsyncEventImp::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }

STDMETHODIMP_(ULONG) IVyKSalAsyncEventImp::Release() {
  LONG l = ::InterlockedDecrement(&m_nRef);
  if (l == 0) delete this;
  return static_cast<ULONG>(l);
}

// ---------------------------------------------------------------------------
// CVyKSalAsyncNotification

HRESULT CVyKSalAsyncNotification::FinalConstruct() {
  try {
    m_hQueueEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStarted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hQueueEvent == nullptr || m_hStarted == nullptr)
      throw util::runtime_errorh("Failed to start notification worker thread.", E_FAIL);
    m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WorkerProc, this, 0, nullptr));
    if (m_hThread == nullptr) throw util::runtime_errorh("Failed to start notification worker thread.", E_FAIL);
    // The worker may end before it ever signals (COM refused it): wait for either.
    HANDLE handles[2] = {m_hStarted, m_hThread};
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
      throw util::runtime_errorh("Failed to start notification worker thread.", E_FAIL);
    return S_OK;
  } catch (const util::com_exception& e) {
    return FenwithModule()->ErrorA(e.hresult(), __uuidof(IVyKSalAsyncNotification),
                                   "CVyKSalAsyncNotification::FinalConstruct",
                                   "Failed to Sal Ansync Notification Object: %s.", e.what());
  } catch (...) {
    return FenwithModule()->ErrorA(E_FAIL, __uuidof(IVyKSalAsyncNotification),
                                   "CVyKSalAsyncNotification::FinalConstruct",
                                   "Failed to Sal Ansync Notification Object: Unknown Error.");
  }
}

void CVyKSalAsyncNotification::FinalRelease() { Stop(); }

void CVyKSalAsyncNotification::Stop() {
  if (m_hThread != nullptr) {
    Append(kStop, nullptr);
    ::WaitForSingleObject(m_hThread, INFINITE);
    ::CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_hStarted) ::CloseHandle(m_hStarted);
  if (m_hQueueEvent) ::CloseHandle(m_hQueueEvent);
  m_hStarted = m_hQueueEvent = nullptr;
  util::CXMutexLock lock(m_csQueue);
  m_queue.clear();  // events of a worker that never ran
}

STDMETHODIMP CVyKSalAsyncNotification::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, __uuidof(IVyKSalAsyncNotification)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalAsyncNotification::Notify(IVyKSalAsyncEvent* ipEvent) {
  try {
    if (ipEvent == nullptr) throw util::runtime_errorh("Invalid Parameter.", E_INVALIDARG);
    Append(kEvent, ipEvent);
    return S_OK;
  } catch (const util::com_exception& e) {
    return FenwithModule()->ErrorA(e.hresult(), __uuidof(IVyKSalAsyncNotification), "CVyKSalAsyncNotification::Notify",
                                   "Failed to fire study notification asynchronously: %s.", e.what());
  } catch (...) {
    return FenwithModule()->ErrorA(E_FAIL, __uuidof(IVyKSalAsyncNotification), "CVyKSalAsyncNotification::Notify",
                                   "Failed to fire study notification asynchronously: Unknown Error.");
  }
}

void CVyKSalAsyncNotification::Append(int kind, IVyKSalAsyncEvent* event) {
  util::CXMutexLock lock(m_csQueue);
  m_queue.push_back(Entry{kind, event});
  ::SetEvent(m_hQueueEvent);
}

unsigned CVyKSalAsyncNotification::WorkerProc(void* self) {
  static_cast<CVyKSalAsyncNotification*>(self)->Worker();
  return 0;
}

void CVyKSalAsyncNotification::Worker() {
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  ::SetEvent(m_hStarted);
  for (;;) {
    int kind = kEmpty;
    ATL::CComPtr<IVyKSalAsyncEvent> event;
    {
      util::CXMutexLock lock(m_csQueue);
      if (!m_queue.empty()) {
        kind = m_queue.front().kind;
        event = m_queue.front().event;
        m_queue.pop_front();
        if (m_queue.empty()) ::ResetEvent(m_hQueueEvent);
      }
    }
    if (kind == kStop) break;
    if (kind == kEvent)
      event->Fire();  // a failing Fire is not reported; the next entry follows
    else
      ::WaitForSingleObject(m_hQueueEvent, INFINITE);
  }
  ::CoUninitialize();
}
