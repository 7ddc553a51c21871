#include <Kalvorn/AsyncNotification.h>
#include <Kalvorn/Registration.h>

#include <framework/fenwith_module.h>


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

namespace {
std::atomic<size_t> g_releasedWorkers{0};
}  // namespace

size_t KalvornReleasedNotificationWorkers() { return g_releasedWorkers.load(); }

struct CVyKSalAsyncNotification::ReleasedMark {
  std::atomic<bool> released{false};
  ~ReleasedMark() {
    if (released.load()) g_releasedWorkers.fetch_sub(1);
  }
};

HRESULT CVyKSalAsyncNotification::FinalConstruct() {
  try {
    // A failing Fire is not reported; the next event follows.
    // The handler holds nothing of this object: when a client's final release
    // is served on the worker inside a Fire, the worker is let go and still
    // fires what is queued (other clients' events) before it ends.
    m_mark = std::make_shared<ReleasedMark>();
    if (!m_worker.Start([mark = m_mark](ATL::CComPtr<IVyKSalAsyncEvent>& event) { event->Fire(); },
                        CSalWorkerQueue<ATL::CComPtr<IVyKSalAsyncEvent>>::AfterStopFromWorker::kHandleQueued))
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

void CVyKSalAsyncNotification::FinalRelease() {
  // Counted before the worker is told to stop: its handler (and the mark)
  // lives until then.
  if (m_mark) {
    m_mark->released = true;
    g_releasedWorkers.fetch_add(1);
    m_mark.reset();
  }
  if (m_bLetWorkerGo)
    m_worker.LetGo();
  else
    m_worker.Stop();
}

STDMETHODIMP CVyKSalAsyncNotification::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, __uuidof(IVyKSalAsyncNotification)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalAsyncNotification::Notify(IVyKSalAsyncEvent* ipEvent) {
  try {
    if (ipEvent == nullptr) throw util::runtime_errorh("Invalid Parameter.", E_INVALIDARG);
    if (!m_worker.Append(ATL::CComPtr<IVyKSalAsyncEvent>(ipEvent)))
      throw util::runtime_errorh("Too many notifications are waiting.", RPC_E_SERVERCALL_RETRYLATER);
    return S_OK;
  } catch (const util::com_exception& e) {
    return FenwithModule()->ErrorA(e.hresult(), __uuidof(IVyKSalAsyncNotification), "CVyKSalAsyncNotification::Notify",
                                   "Failed to fire study notification asynchronously: %s.", e.what());
  } catch (...) {
    return FenwithModule()->ErrorA(E_FAIL, __uuidof(IVyKSalAsyncNotification), "CVyKSalAsyncNotification::Notify",
                                   "Failed to fire study notification asynchronously: Unknown Error.");
  }
}

STDMETHODIMP CVyKSalAsyncNotificationFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) {
  if (ppvObj == nullptr) return E_POINTER;
  *ppvObj = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  // Each object of the class released while its worker still fires leaves a
  // thread behind: held to a bound, so a client cycling objects with events
  // that do not return cannot take thread after thread.
  if (KalvornReleasedNotificationWorkers() >= kMaxReleasedNotificationWorkers)
    return FenwithModule()->ErrorA(RPC_E_SERVERCALL_RETRYLATER, __uuidof(IVyKSalAsyncNotification),
                                   "CVyKSalAsyncNotificationFactory::CreateInstance", "%s",
                                   "Too many released notification objects are still firing; try again later.");
  CZekComObjectSingleton<CVyKSalAsyncNotification>* p = nullptr;
  HRESULT hr = CZekComObjectSingleton<CVyKSalAsyncNotification>::GetInstance(&p);
  if (FAILED(hr)) return hr;
  // Marked while this activation holds it: its final release comes later.
  p->LetWorkerGoWhenReleased();
  hr = p->QueryInterface(riid, ppvObj);
  p->Release();
  return hr;
}

HRESULT WINAPI CVyKSalAsyncNotification::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalAsyncNotification, bRegister);
}
