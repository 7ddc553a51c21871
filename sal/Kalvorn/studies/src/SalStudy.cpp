// The study object's life cycle, its class object and CreateSalStudy.
#include <Kalvorn/Registration.h>
#include <Kalvorn/SalFactory.h>
#include <Kalvorn/SalStudy.h>

#include <framework/util.h>
#include <win32/clock.h>

#include <string>

using kalvorn::ReportW;
using kalvorn::TraceA;
using kalvorn::TraceW;

using kalvorn::IsOpenAtBackend;

// Runs a study object from construction to release and provides the ways to create one.
// Construction borrows the server's back-end interfaces and subscribes an embedded sink to PACS
// events. Initialize then binds the object to a study id by taking one handle to the study record
// and one to its patient's. Reinitialize swaps those handles for fresh ones, and InvalidateStudy
// ends the study's usable life; both can queue an event object that later calls
// Fire_OnStudyChanged on the study. State changes take the object lock first and m_csState second.
// FinalRelease undoes the subscription, the handles and the back-end open while the server pointer
// is still set.
CVyKSalStudy::CVyKSalStudy() = default;

HRESULT WINAPI CVyKSalStudy::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalStudy, bRegister);
}

STDMETHODIMP CVyKSalStudy::InterfaceSupportsErrorInfo(REFIID riid) {
  return (::IsEqualIID(riid, __uuidof(IVyKSalStudy)) || ::IsEqualIID(riid, __uuidof(IVyKSalStudyInfo))) ? S_OK
                                                                                                        : S_FALSE;
}

// A failure to get the server, the database interface or the event subscription is returned, so
// construction succeeds only with all three in place.
HRESULT CVyKSalStudy::FinalConstruct() {
  m_pServer = SalServerServices();
  if (m_pServer == nullptr) {
    TraceW(eCatError, u"CVyKSalStudy::FinalConstruct: SAL Server not avaiable.");
    return E_FAIL;
  }
  ::SysFreeString(m_bstrConnection);
  // Nulled after the free so that, if GetConnectionString writes nothing, FinalRelease does not
  // free the old string a second time.
  m_bstrConnection = nullptr;
  m_pServer->GetConnectionString(&m_bstrConnection);
  // Emptied first because CComPtr's address operator expects a null pointer; a pointer still held
  // would be overwritten without its Release.
  pDatabaseSal_.Release();
  HRESULT hr = m_pServer->GetDatabaseSal(&pDatabaseSal_);
  if (FAILED(hr))
    return ReportW(hr, __uuidof(IVyKSalStudyInfo), u"CVyKSalStudy::FinalConstruct", u"GetDatabaseSal failed.");
  // The results of these three calls are not tested here. A null PACS pointer shows up in
  // SinkAdvise, which then returns E_FAIL.
  m_pServer->GetBackendPacs(&m_spBackendPacs);
  m_pServer->GetBackendDb(&m_spBackendDb);
  m_pServer->GetBackendDiagramDb(&m_spBackendDiagramDb);
  {
    // The owner is set before SinkAdvise, so an event that arrives as soon as the subscription
    // exists already finds its study. The sink's own mutex guards the pointer, here and when
    // FinalRelease clears it.
    util::CXMutexLock lock(m_sink.m_csSink);
    m_sink.m_pOwner = this;
  }
  hr = SinkAdvise();
  m_imagesAddedMs = ::GetTickCount64();
  if (FAILED(hr)) TraceW(eCatError, u"CVyKSalStudy::FinalConstruct: Failed to advise to Sal Backend Pacs Events.");
  return hr;
}

// Stores the subscription's cookie in the sink; FinalRelease needs that same cookie to
// unsubscribe.
HRESULT CVyKSalStudy::SinkAdvise() {
  if (!m_spBackendPacs) return E_FAIL;
  GUID iid = __uuidof(IVyKSalBackendPacsEvents);
  return m_spBackendPacs->Advise(static_cast<LONGLONG>(-1), &iid, &m_sink, &m_sink.m_dwCookie);
}

// The order matters: events are cut off first, then the record handles go back through m_pServer,
// then the study is closed through m_spBackendPacs, and only after that are those pointers
// dropped. The null tests let it run on an object whose construction stopped early.
void CVyKSalStudy::FinalRelease() {
  TraceW(eCatService, u"CVyKSalStudy::FinalRelease:  FinalRelease of study %d.", m_nStudyId);
  if (m_spBackendPacs) {
    GUID iid = __uuidof(IVyKSalBackendPacsEvents);
    m_spBackendPacs->Unadvise(&iid, m_sink.m_dwCookie);
  }
  {
    // Taking the sink's mutex means the owner cannot be cleared while other code holds that mutex
    // to use it.
    util::CXMutexLock lock(m_sink.m_csSink);
    m_sink.m_pOwner = nullptr;
  }
  Monitor().RemoveStudy(this);
  if (m_pServer) {
    if (m_hStudyRecord) m_pServer->ReleaseStudyRecord(m_hStudyRecord);
    if (m_hPatientRecord) m_pServer->ReleasePatientRecord(m_hPatientRecord);
  }
  // Both handles are cleared once given back, so neither can be released twice.
  m_hStudyRecord = m_hPatientRecord = nullptr;
  if (IsOpenAtBackend(m_eOpenStatus) && m_spBackendPacs && FAILED(m_spBackendPacs->CloseStudy(m_nStudyId)))
    TraceW(eCatError, u"CVyKSalStudy::FinalRelease: Failed to close study");
  m_dataCache.Clear();
  m_spBackendDb.Release();
  m_spBackendPacs.Release();
  pDatabaseSal_.Release();
  m_spBackendDiagramDb.Release();
  m_pServer = nullptr;
  ::SysFreeString(m_bstrConnection);
  ::SysFreeString(m_bstrLastErrorDescription);
  ::SysFreeString(m_bstrLastErrorReason);
  m_bstrConnection = m_bstrLastErrorDescription = m_bstrLastErrorReason = nullptr;
  TraceW(eCatService, u"CVyKSalStudy::FinalRelease:  FinalRelease of study %d Done.", m_nStudyId);
}

// True only between a successful Initialize and the first InvalidateStudy. Both flags are read
// under one lock, so the answer never mixes two states.
bool CVyKSalStudy::IsValid() {
  util::CXMutexLock lock(m_csState);
  return m_bInitialized && !m_bInvalidated;
}

// The ObjectLock parameter is unused; it makes the caller show that it holds the object lock. On
// success the record is never null, because a successful call that yields no record is turned into
// E_FAIL.
HRESULT CVyKSalStudy::GetStudyRecord(const ObjectLock&, tagVyKStudy** oppRecord) {
  if (oppRecord == nullptr) return E_INVALIDARG;
  *oppRecord = nullptr;
  if (m_hStudyRecord == nullptr || m_pServer == nullptr) return E_FAIL;
  HRESULT hr = m_pServer->GetStudyRecord(m_hStudyRecord, oppRecord);
  if (SUCCEEDED(hr) && *oppRecord == nullptr) hr = E_FAIL;
  return hr;
}

// Writes the output only on success, so callers set their own starting value. The record can be
// read without a null test because GetStudyRecord rules that out.
HRESULT CVyKSalStudy::GetPatientIdHelper(const ObjectLock& held, LONG* opnPatientId) {
  tagVyKStudy* record = nullptr;
  HRESULT hr = GetStudyRecord(held, &record);
  if (FAILED(hr)) {
    TraceW(eCatError, u"CVyKSalStudy::GetPatientIdHelper:  Unable to retrieve Id of Patient for this study %d.",
           m_nStudyId);
    return hr;
  }
  *opnPatientId = static_cast<LONG>(record->fkPatientId_);
  return hr;
}


HRESULT CVyKSalStudy::Initialize(LONG inStudyId) {
  // The server asks this each time it hands the study out:
  // a study made already answers without waiting for the object lock, which a
  // call of another client may hold.
  {
    // This lock ends with its block, before the object lock is requested. Holding it across that
    // request would reverse the order used elsewhere and could deadlock with Reinitialize or
    // InvalidateStudy.
    util::CXMutexLock state(m_csState);
    if (m_bInitialized || m_bInvalidated) return S_FALSE;
  }
  ObjectLock lock(this);
  util::CXMutexLock state(m_csState);
  // Tested again because another client may have initialised or invalidated the study between the
  // first test and getting both locks.
  if (m_bInitialized || m_bInvalidated) return S_FALSE;
  TraceW(eCatService, u"CVyKSalStudy::Initialize:  Initialize SAL Study for study %d.", inStudyId);
  m_nStudyId = inStudyId;
  HRESULT hr = S_OK;
  try {
    SalRecordHandle handle = nullptr;
    hr = m_pServer->LookupStudyRecord(inStudyId, &handle);
    // A lookup can succeed and still give no handle. For example, S_OK with a null handle becomes
    // E_FAIL, and the next line throws.
    if (SUCCEEDED(hr) && handle == nullptr) hr = E_FAIL;
    util::ThrowIfFailed(hr, "Failed to retrieve Study Record from the Study Record Cache");
    // A handle can be left here by an earlier attempt that found the study but failed on the
    // patient. It is released only once its replacement is in hand.
    if (m_hStudyRecord) m_pServer->ReleaseStudyRecord(m_hStudyRecord);
    m_hStudyRecord = handle;
    LONG patientId = 0;
    util::ThrowIfFailed(GetPatientIdHelper(lock, &patientId), "Failed to retrieve Patient Id for study.");
    m_nPatientId = patientId;
    handle = nullptr;
    hr = m_pServer->LookupPatientRecord(patientId, &handle);
    if (SUCCEEDED(hr) && handle == nullptr) hr = E_FAIL;
    util::ThrowIfFailed(hr, "Failed to retrieve Patient Record from the Patient Record Cache.");
    if (m_hPatientRecord) m_pServer->ReleasePatientRecord(m_hPatientRecord);
    m_hPatientRecord = handle;
    // Set last, so a failure at any earlier step leaves the study uninitialised and a later call
    // tries again from the start.
    m_bInitialized = true;
    TraceW(eCatService, u"CVyKSalStudy::Initialize:  Initialize SAL Study for study %d Done.", inStudyId);
  } catch (const util::com_exception& e) {
    TraceA(eCatError, "%s: Unable to initialize Sal Study for study %d: %s.", "CVyKSalStudy::Initialize", inStudyId,
           e.what());
    hr = e.hresult();
  } catch (...) {
    TraceA(eCatError, "%s: Unable to initialize Sal Study for study %d: Unknown Error.", "CVyKSalStudy::Initialize",
           inStudyId);
    hr = E_FAIL;
  }
  return hr;
}

// Returns S_FALSE, without an event, for a study that was never initialised. It does not clear
// m_bInvalidated, so an invalidated study stays invalid.
HRESULT CVyKSalStudy::Reinitialize(bool bNotify) {
  HRESULT hr = S_OK;
  bool patientChanged = false;
  {
    ObjectLock lock(this);
    util::CXMutexLock state(m_csState);
    if (!m_bInitialized) return S_FALSE;
    // The id is read under the locks: another client may be initialising the study.
    TraceW(eCatService, u"CVyKSalStudy::ReInitialize:  REInitialize SAL Study for study %d.", m_nStudyId);
    if (m_hStudyRecord) m_pServer->ReleaseStudyRecord(m_hStudyRecord);
    if (m_hPatientRecord) m_pServer->ReleasePatientRecord(m_hPatientRecord);
    // Cleared before the new lookups: if one fails, the handle stays null and FinalRelease cannot
    // give back a handle already released.
    m_hStudyRecord = m_hPatientRecord = nullptr;
    try {
      SalRecordHandle handle = nullptr;
      hr = m_pServer->LookupStudyRecord(m_nStudyId, &handle);
      if (SUCCEEDED(hr) && handle == nullptr) hr = E_FAIL;
      util::ThrowIfFailed(hr, "Failed to retrieve Study Record from the Study Record Cache");
      m_hStudyRecord = handle;
      LONG patientId = 0;
      util::ThrowIfFailed(GetPatientIdHelper(lock, &patientId), "Failed to retrieve Patient Id for study.");
      // Compared before m_nPatientId is overwritten. If the id goes from 7 to 9, the event code
      // below is 4; if it stays 7, the code is 1.
      if (patientId != m_nPatientId) patientChanged = true;
      m_nPatientId = patientId;
      handle = nullptr;
      hr = m_pServer->LookupPatientRecord(patientId, &handle);
      if (SUCCEEDED(hr) && handle == nullptr) hr = E_FAIL;
      util::ThrowIfFailed(hr, "Failed to retrieve Patient Record from the Patient Record Cache.");
      m_hPatientRecord = handle;
    } catch (const util::com_exception& e) {
      TraceA(eCatError, "%s: Unable to reinitialize Sal Study for study %d: %s.", "CVyKSalStudy::Reinitialize",
             m_nStudyId, e.what());
      hr = e.hresult();
    } catch (...) {
      TraceA(eCatError, "%s: Unable to reinitialize Sal Study for study %d: Unknown Error.",
             "CVyKSalStudy::Reinitialize", m_nStudyId);
      hr = E_FAIL;
    }
  }
  // Sent after the block above has released both locks, so the notification is not made while
  // holding them. It is sent whether or not the lookups succeeded.
  if (bNotify) AsyncNotifyStudyEvent(patientChanged ? 4 : 1);
  TraceW(eCatService, u"CVyKSalStudy::ReInitialize:  REInitialize SAL Study for study %d Done.", m_nStudyId);
  return hr;
}

HRESULT CVyKSalStudy::InvalidateStudy(bool bNotify) {
  {
    ObjectLock lock(this);
    util::CXMutexLock state(m_csState);
    TraceW(eCatService, u"CVyKSalStudy::InvalidateStudy:  Invalidate SAL Study for study %d.", m_nStudyId);
    // Nothing here sets this back to false: from now on IsValid answers false and Initialize
    // returns S_FALSE.
    m_bInvalidated = true;
    if (IsOpenAtBackend(m_eOpenStatus)) {
      if (!m_spBackendPacs || FAILED(m_spBackendPacs->CloseStudy(m_nStudyId)))
        TraceW(eCatError, u"CVyKSalStudy::InvalidateStudy: Failed to close study");
      m_nOpenCount = 0;
    }
    // Must follow the test above, which needs the old status to decide whether the back end has to
    // close the study.
    m_eOpenStatus = eUnavailable;
  }
  if (bNotify) {
    TraceW(eCatService, u"CVyKSalStudy::InvalidateStudy: Fire STUDY_INVALIDATED event");
    AsyncNotifyStudyEvent(2);
  }
  TraceW(eCatService, u"CVyKSalStudy::InvalidateStudy:  Invalidate SAL Study for study %d Done.", m_nStudyId);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Events

HRESULT CVyKSalStudy::AsyncNotifyStudyEvent(LONG inCode) {
  ATL::CComPtr<IVyKSalAsyncNotification> notify;
  // m_pServer is null once FinalRelease has run; that case takes the same logged E_FAIL path as a
  // failed call.
  HRESULT hr = m_pServer ? m_pServer->GetSalAsyncNotify(&notify) : E_FAIL;
  if (FAILED(hr) || !notify) {
    TraceA(eCatError,
           "Call %s. GetSalAsyncNotify failed with error %x. Unable to notify subscribers to study %d for code %x. ",
           "CVyKSalStudy::AsyncNotifyStudyEvent", FAILED(hr) ? hr : E_FAIL, m_nStudyId, inCode);
    return E_FAIL;
  }
  // Holds a reference while the event is built; the event adds its own in its constructor.
  ATL::CComPtr<IVyKSalStudy> self(static_cast<IVyKSalStudy*>(this));
  hr = notify->Notify(new CSalStudyAsyncEvent(self, m_nStudyId, inCode));
  if (FAILED(hr)) {
    TraceA(eCatError,
           "Call %s. AsyncNotifyStudyEvent failed with error %x. Unable to notify subscribers to study %d for code %x. ",
           "CVyKSalStudy::AsyncNotifyStudyEvent", hr, m_nStudyId, inCode);
    return E_FAIL;
  }
  return hr;
}

HRESULT CVyKSalStudy::Fire_OnStudyChanged(LONG inStudyId, LONG inCode) {
  return FireSinks<IVyKSalStudyEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalStudyEvents* sink) {
    return sink->OnStudyChanged(inStudyId, inCode);
  });
}

CVyKSalStudy::CSalStudyAsyncEvent::CSalStudyAsyncEvent(IVyKSalStudy* ipStudy, LONG inStudyId, LONG inCode)
    : m_pStudy(ipStudy), m_nCode(inCode), m_nStudyId(inStudyId) {
  // The event may fire after the caller has let go of the study, so it keeps its own reference
  // until its destructor.
  if (m_pStudy) m_pStudy->AddRef();
}

CVyKSalStudy::CSalStudyAsyncEvent::~CSalStudyAsyncEvent() {
  if (m_pStudy) m_pStudy->Release();
}

STDMETHODIMP CVyKSalStudy::CSalStudyAsyncEvent::Fire() {
  // A missing study, or one that is not this class, gives S_FALSE rather than an error.
  if (m_pStudy == nullptr) return S_FALSE;
  // Only a study object of this process hands out this interface pointer.
  auto* study = dynamic_cast<CVyKSalStudy*>(m_pStudy);
  if (study == nullptr) return S_FALSE;
  return study->Fire_OnStudyChanged(m_nStudyId, m_nCode);
}

// Answers only for the events interface and IUnknown. The sink is a member of the study and shares
// its lifetime; no reference is counted here.
STDMETHODIMP CVyKSalStudy::CSalBackendPacsEventsSink::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (::IsEqualIID(riid, __uuidof(IVyKSalBackendPacsEvents)) || ::IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IVyKSalBackendPacsEvents*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------
// Class object and creation

namespace {
// Shared by the factory's methods and the free CreateSalStudy, so both creation routes report
// under the same interface id and wording.
const SalFactoryTexts kStudyFactory{__uuidof(IVyKSalStudyFactory),
                                   u"CVyKSalStudyFactory:::CreateInstance",
                                   u"CVyKSalStudyFactory::CreateSalStudyHelper",
                                   u"Unable to create a SAL Study Object for the Study %d.",
                                   u"Unable to initialize SAL Study Object for the Study %d.",
                                   u"CreateSalStudy:  Invalid parameter(s).",
                                   u"CreateSalStudy: Error creating Sal Study for study %d hr = %x."};
}  // namespace

// A study cannot be made without its id, which this standard signature has no room for, so the
// call is refused and clients use CreateSalStudy.
STDMETHODIMP CVyKSalStudyFactory::CreateInstance(LPUNKNOWN, REFIID, void** ppvObj) {
  return RefuseSalCreateInstance(ppvObj, kStudyFactory);
}

STDMETHODIMP CVyKSalStudyFactory::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKSalStudyFactory)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalStudyFactory::CreateSalStudy(LONG inStudyId, REFIID iRiid, void** oppStudy) {
  return CreateSalStudyHelper(inStudyId, iRiid, oppStudy);
}

HRESULT CVyKSalStudyFactory::CreateSalStudyHelper(LONG inStudyId, REFIID riid, void** ppv) {
  return CreateSalObjectHelper<CVyKSalStudyObject>(inStudyId, riid, ppv, kStudyFactory);
}

HRESULT CreateSalStudy(LONG inStudyId, REFIID riid, void** ppv) {
  return CreateSalObject<CVyKSalStudyObject>(inStudyId, riid, ppv, kStudyFactory);
}

// Enters the class in ATL's object map, from which the module registers it and finds its class
// object.
OBJECT_ENTRY_AUTO(CLSID_VyKSalStudy, CVyKSalStudy);
