// The patient object: its life cycle, getters, study list and events, its class
// object and CreateSalPatient.
#include <Kalvorn/Registration.h>
#include <Kalvorn/SalFactory.h>
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>

#include <objbase.h>

#include <algorithm>
#include <string>

using kalvorn::CopyText;
using kalvorn::ReportA;
using kalvorn::ReportW;
using kalvorn::TraceA;
using kalvorn::TraceW;

namespace {
constexpr const char16_t* kNullPointers = u"Invalid argument(s). Null pointer(s).";
constexpr const char16_t* kSessionNull = u"Invalid argument ipSession. Null pointer.";
constexpr const char16_t* kAlloc = u"Failed to allocate memory.";
using TextField = const OLECHAR* (*)(const tagVyKPatient&);

// Enumerator over the patient's study list; EnumStudies creates it bound to m_studiesEnum and
// m_studies.
class CVyKEnumSalStudies : public CEnumXObject<CVyKSalPatient::StudyList, AdaptRef> {};
}  // namespace

#define PATIENT_SOURCE(m) u"CVyKSalPatient::" m
// Captures nothing, so it converts to the plain function pointer TextField. The text it returns
// belongs to the record, which is why Text and TextX copy it while they still hold the object
// lock.
#define PATIENT_TEXT(f) [](const tagVyKPatient& r) -> const OLECHAR* { return r.f; }

HRESULT WINAPI CVyKSalPatient::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalPatient, bRegister);
}

// Tells COM clients that error details are available for IVyKSalPatient, the interface id under
// which the patient's methods report their errors.
STDMETHODIMP CVyKSalPatient::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKSalPatient)) ? S_OK : S_FALSE;
}

// A failure here makes the creation of the object fail. Initialize and RetrieveSalStudiesVector
// rely on that and use m_pServer without a null test.
HRESULT CVyKSalPatient::FinalConstruct() {
  m_pServer = SalServerServices();
  if (m_pServer == nullptr) {
    TraceW(eCatError, u"CVyKSalPatient::FinalConstruct:: SAL Server not avaiable.");
    return E_FAIL;
  }
  return S_OK;
}

// Gives the record handle back to the server, then tells live enumerators that the list is gone
// before clearing it, because they were created on m_studies itself and must not go on reading it.
void CVyKSalPatient::FinalRelease() {
  if (m_pServer && m_hRecord) m_pServer->ReleasePatientRecord(m_hRecord);
  m_hRecord = nullptr;
  m_studiesEnum.NotifyEnums(kEnumXEventGone, nullptr);
  m_studies.clear();
}

// Both flags are read under m_csState, the lock their writers hold. When this is false the getters
// answer S_FALSE with their outputs cleared, not an error.
bool CVyKSalPatient::IsValid() {
  util::CXMutexLock lock(m_csState);
  return m_bInitialized && !m_bInvalidated;
}

// The unnamed parameter makes the caller show that it holds the object lock. Reinitialize swaps
// the record handle under that same lock, so the record stays usable until the caller lets the
// lock go, and must not be used after that.
HRESULT CVyKSalPatient::GetPatientRecord(const ObjectLock&, tagVyKPatient** oppRecord) {
  if (oppRecord == nullptr) return E_INVALIDARG;
  *oppRecord = nullptr;
  SalRecordHandle handle = nullptr;
  {
    // The state lock covers just the read of the handle and is not held during the server call.
    // The caller's object lock keeps the handle from being released in between.
    util::CXMutexLock state(m_csState);
    handle = m_hRecord;
  }
  if (handle == nullptr || m_pServer == nullptr) return E_FAIL;
  HRESULT hr = m_pServer->GetPatientRecord(handle, oppRecord);
  // A success code without a record counts as a failure, so callers can dereference the record
  // once the result is not FAILED.
  if (*oppRecord == nullptr) return E_FAIL;
  return hr;
}

// Binds the object to one patient by taking a record handle from the server. It takes effect once:
// a second call, or a call after InvalidatePatient, returns S_FALSE and changes nothing. After a
// failed lookup m_bInitialized is still false, so the call can be repeated.
HRESULT CVyKSalPatient::Initialize(LONG inPatientId) {
  util::CXMutexLock state(m_csState);
  if (m_bInitialized || m_bInvalidated) return S_FALSE;
  // Stored before the lookup, so the id is kept even when the lookup fails.
  m_nPatientId = inPatientId;
  SalRecordHandle handle = nullptr;
  HRESULT hr = m_pServer->LookupPatientRecord(inPatientId, &handle);
  // Success needs both a good code and a handle. The flag is set after the handle is stored, and
  // both under m_csState, so IsValid cannot report true while the handle is still missing.
  if (SUCCEEDED(hr) && handle != nullptr) {
    if (m_hRecord) m_pServer->ReleasePatientRecord(m_hRecord);
    m_hRecord = handle;
    m_bInitialized = true;
    return hr;
  }
  // A success code with a null handle must not reach the caller as success, so it becomes E_FAIL.
  if (SUCCEEDED(hr)) hr = E_FAIL;
  TraceW(eCatError,
         u"CVyKSalPatient::Initialize: Failed to retrieve Patient Record for patient %d from the Patient Record Cache.",
         inPatientId);
  return hr;
}

// Loads the study list from the server. Without bForce a list that already has entries is kept and
// the answer is S_FALSE; an empty one is asked for again on each call. With bForce the list is
// replaced, and studies that dropped out go into removed for the caller to invalidate. From old A,
// B, C and new B, D, removed gets A and C, and the list becomes B, D.
HRESULT CVyKSalPatient::RetrieveSalStudiesVector(bool bForce, StudyList& removed) {
  // Each way out must leave this write lock exactly once: with the undo form when the cached list
  // is kept or the load failed, with the plain form after a successful load.
  m_studiesEnum.EnterWriteLockAddChange();
  if (!bForce && !m_studies.empty()) {
    m_studiesEnum.LeaveWriteLockUndoChange();
    return S_FALSE;
  }
  ULONG count = 0;
  IVyKSalStudy** studies = nullptr;
  HRESULT hr = S_OK;
  try {
    // A failed call is thrown so that it joins the other errors below, where the array is still
    // freed and the lock still left.
    util::ThrowIfFailed(m_pServer->GetStudiesForPatient(m_nPatientId, &count, &studies),
                        "Call to GetStudiesForPatient failed.");
    if (count != 0 && studies != nullptr) {
      // Studies are compared by interface pointer, so a study that comes back under a different
      // pointer counts as removed. This has to run before the clear below, while the old entries
      // still exist. The copy in removed holds its own reference and keeps the study alive after
      // it leaves the list.
      if (bForce)
        for (auto& old : m_studies)
          if (std::find(studies, studies + count, old.p) == studies + count) removed.push_back(old);
      // Live enumerators answer "changed" until restarted.
      m_studiesEnum.NotifyEnums(kEnumXEventChanged, nullptr);
      m_studies.clear();
      // The list takes a reference of its own on each study, apart from the one that came with the
      // array. Null entries are skipped.
      for (ULONG i = 0; i < count; ++i)
        if (studies[i]) m_studies.emplace_back(studies[i]);
    }
  } catch (const util::com_exception& e) {
    TraceW(eCatError, u"CVyKSalPatient::RetrieveSalStudiesVector: Failed to retrieve studies for patient: %d.",
           m_nPatientId);
    hr = e.hresult();
  } catch (...) {
    TraceW(eCatError, u"CVyKSalPatient::RetrieveSalStudiesVector: Failed to retrieve studies for patient: Unknown Error.");
    hr = E_FAIL;
  }
  // The array and one reference per entry belong to this method once the call returns. They are
  // released here, after both handlers, so an error while filling the list does not leak them.
  if (studies) {
    for (ULONG i = 0; i < count; ++i)
      if (studies[i]) studies[i]->Release();
    ::CoTaskMemFree(studies);
  }
  if (SUCCEEDED(hr))
    m_studiesEnum.LeaveWriteLock();
  else
    m_studiesEnum.LeaveWriteLockUndoChange();
  return hr;
}

// Fetches the patient's record and study list anew, for an object that was initialized before;
// otherwise it returns S_FALSE and sends no event. The reload runs under both locks, while the
// invalidation of dropped studies and the event come after them.
HRESULT CVyKSalPatient::Reinitialize(bool bNotify) {
  HRESULT hr = S_OK;
  StudyList removed;
  {
    // The object lock comes first, then m_csState, as in InvalidatePatient and in getters that
    // reach GetPatientRecord. Taking them the other way round in one place could deadlock two
    // threads.
    ObjectLock lock(this);
    util::CXMutexLock state(m_csState);
    if (!m_bInitialized) return S_FALSE;
    try {
      // The old handle is released before the new lookup. It is set to null at once, so that if
      // the lookup fails FinalRelease does not release it a second time; until a later reload
      // succeeds, GetPatientRecord then answers E_FAIL.
      if (m_hRecord) m_pServer->ReleasePatientRecord(m_hRecord);
      m_hRecord = nullptr;
      SalRecordHandle handle = nullptr;
      hr = m_pServer->LookupPatientRecord(m_nPatientId, &handle);
      // Whatever code the lookup gave, the error raised here carries E_FAIL. A null handle is
      // treated like a failed call.
      if (FAILED(hr) || handle == nullptr) throw util::runtime_errorh("Failed to looup Patient Entry.", E_FAIL);
      m_hRecord = handle;
      util::ThrowIfFailed(RetrieveSalStudiesVector(true, removed), "Failed to retrieve all studies for Patient.");
    } catch (const util::com_exception& e) {
      TraceA(eCatError, "%s: Unable to reinitialize Sal Patient for patient %d: %s.", "CVyKSalPatient::Reinitialize",
             m_nPatientId, e.what());
      hr = e.hresult();
    } catch (...) {
      TraceA(eCatError, "%s: Unable to reinitialize Sal Patient for patient %d: Unknown Error.",
             "CVyKSalPatient::Reinitialize", m_nPatientId);
      hr = E_FAIL;
    }
  }
  // Both locks are free by now, so a study that calls back into this patient or waits for another
  // thread does not do so under them. The references in removed keep the studies alive through the
  // loop. An entry that is not a CVyKSalStudy is passed over.
  for (auto& study : removed)
    if (auto* object = dynamic_cast<CVyKSalStudy*>(study.p)) object->InvalidateStudy(true);
  if (bNotify) {
    TraceW(eCatService, u"Fire a PATIENT_INFORMATION_CHANGED event");
    return QueueEvent(1);
  }
  return hr;
}

// Marks the patient as no longer usable. The record handle and the study list are kept until
// FinalRelease; what changes is that IsValid turns false, so the getters answer S_FALSE and
// Initialize refuses to start again.
HRESULT CVyKSalPatient::InvalidatePatient(bool bNotify) {
  {
    ObjectLock lock(this);
    util::CXMutexLock state(m_csState);
    m_bInvalidated = true;
  }
  // The event is queued after the block above has given up both locks, so the notifier is not
  // called while they are held.
  if (bNotify) {
    TraceW(eCatService, u"Fire a PATIENT_INVALIDATED event");
    QueueEvent(2);
  }
  return S_OK;
}

// Hands a change event to the server's asynchronous notifier; the sinks are called later, through
// the event's Fire. The code is passed on to them unchanged: 1 from Reinitialize, 2 from
// InvalidatePatient. Having no server or no notifier counts as success without an event, while a
// failed request for the notifier is thrown as an exception, not returned.
HRESULT CVyKSalPatient::QueueEvent(LONG inCode) {
  ATL::CComPtr<IVyKSalAsyncNotification> notify;
  HRESULT hr = m_pServer ? m_pServer->GetSalAsyncNotify(&notify) : S_OK;
  if (FAILED(hr)) throw util::runtime_errorh("GetSalAsyncNotify failed.", hr);
  if (!notify) return S_OK;
  ATL::CComPtr<IVyKSalPatient> self(static_cast<IVyKSalPatient*>(this));
  // The event takes its own reference on the patient, so the object outlives self and is still
  // there when the event fires.
  return notify->Notify(new CSalPatientAsyncEvent(self, m_nPatientId, inCode));
}

// Calls OnPatientChanged on the sinks connected to this object's event point. The lambda copies
// the id and the code, so it does not depend on this call's parameters.
HRESULT CVyKSalPatient::Fire_OnPatientChanged(LONG inPatientId, LONG inCode) {
  return FireSinks<IVyKSalPatientEvents>(this, static_cast<EventsPoint&>(*this), [=](IVyKSalPatientEvents* sink) {
    return sink->OnPatientChanged(inPatientId, inCode);
  });
}

// Holds a raw pointer, so the reference added here must be matched by the one the destructor
// releases, whether or not the event was fired.
CVyKSalPatient::CSalPatientAsyncEvent::CSalPatientAsyncEvent(IVyKSalPatient* ipPatient, LONG inPatientId, LONG inCode)
    : m_pPatient(ipPatient), m_nCode(inCode), m_nPatientId(inPatientId) {
  if (m_pPatient) m_pPatient->AddRef();
}

CVyKSalPatient::CSalPatientAsyncEvent::~CSalPatientAsyncEvent() {
  if (m_pPatient) m_pPatient->Release();
}

// Fire_OnPatientChanged belongs to the class, not to the interface, hence the cast. A null
// patient, or one of another class, gives S_FALSE and no sink is called.
STDMETHODIMP CVyKSalPatient::CSalPatientAsyncEvent::Fire() {
  auto* patient = m_pPatient ? dynamic_cast<CVyKSalPatient*>(m_pPatient) : nullptr;
  if (patient == nullptr) return S_FALSE;
  return patient->Fire_OnPatientChanged(m_nPatientId, m_nCode);
}

// ---------------------------------------------------------------------------
// Getters

template <class Out, class Read>
HRESULT CVyKSalPatient::Getter(IVyKSalSession* ipSession, Out* out, const char16_t* source, const char16_t* sessionText,
                               const char16_t* outText, const char16_t* failText, Read read) {
  // Common path of the simple getters: check the arguments, clear the output, answer S_FALSE for
  // an unusable patient, then fetch the record under the object lock and let read pick the value
  // from it. The lock lasts until the return, so read may use the record freely but must copy
  // whatever is to outlive the call.
  const IID& iid = __uuidof(IVyKSalPatient);
  // The text goes through "%s" because it is a finished message, not a format.
  if (ipSession == nullptr) return ReportW(E_INVALIDARG, iid, source, u"%s", sessionText);
  if (out == nullptr) return ReportW(E_INVALIDARG, iid, source, u"%s", outText);
  *out = Out{};
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKPatient* record = nullptr;
  HRESULT hr = GetPatientRecord(lock, &record);
  if (FAILED(hr)) return ReportW(hr, iid, source, failText, m_nPatientId);
  // A failure in read wins; otherwise the record call's own success code goes back, so a code such
  // as S_FALSE from the server is not flattened to S_OK.
  HRESULT read_hr = read(*record, out);
  return FAILED(read_hr) ? read_hr : hr;
}

// Getter for text fields: returns a fresh BSTR that the caller must free with SysFreeString. The
// output is set only once the copy exists, so after a failed copy it is still the null that Getter
// stored.
HRESULT CVyKSalPatient::Text(IVyKSalSession* ipSession, BSTR* out, const char16_t* source, const char16_t* sessionText,
                             const char16_t* outText, const char16_t* failText, const char16_t* allocText,
                             TextField field) {
  return Getter(ipSession, out, source, sessionText, outText, failText, [&](const tagVyKPatient& r, BSTR* o) {
    BSTR text = CopyText(field(r));
    if (text == nullptr) return ReportW(E_OUTOFMEMORY, __uuidof(IVyKSalPatient), source, u"%s", allocText);
    *o = text;
    return S_OK;
  });
}

// Defines a whole getter for one numeric field. The method name is also turned into the source
// text of its errors: GetPatientId reports as CVyKSalPatient::GetPatientId. The value is cast to
// the type of the out parameter, and a null session and a null output share one message.
#define PATIENT_NUMBER(Method, Type, field, text)                                                           \
  STDMETHODIMP CVyKSalPatient::Method(IVyKSalSession* s, Type* o) {                                          \
    return Getter(s, o, PATIENT_SOURCE(u## #Method), kNullPointers, kNullPointers, text,                    \
                  [](const tagVyKPatient& r, Type* out) { *out = static_cast<Type>(r.field); return S_OK; }); \
  }
PATIENT_NUMBER(GetPatientId, LONG, pkPatientId_, u" Failed to retrieve Patient Id.")
PATIENT_NUMBER(GetPatientBirthDate, DATE, dtBirthDate_, u" Failed to retrieve Patient Birthdate for Patient %d.")
PATIENT_NUMBER(GetPatientEthnicOriginId, ULONG, fkEthnicOriginId_,
               u" Failed to retrieve Patient Ethnic Origin Id for patient %d.")
PATIENT_NUMBER(GetPatientLocationId, ULONG, fkPatientLocationId_,
               u" Failed to retrieve Patient Location Id for patient %d.")
PATIENT_NUMBER(GetPatientClassId, ULONG, fkPatientClassId_, u" Failed to retrieve Patient Class Id for patient %d.")
PATIENT_NUMBER(GetPatientExAttributes, ULONG, nExtendedAttributes_,
               u" Failed to retrieve Patient Extended Attributes for patient %d.")
PATIENT_NUMBER(GetPatientPregnacyStatus, LONG, nPregnancyStatus_,
               u" Failed to retrieve Patient Pregnecy Status for patient %d.")
#undef PATIENT_NUMBER

#define PATIENT_TEXT_GETTER(Method, field, sessionText, outText, text, allocText)                               \
  STDMETHODIMP CVyKSalPatient::Method(IVyKSalSession* s, BSTR* o) {                                            \
    return Text(s, o, PATIENT_SOURCE(u## #Method), sessionText, outText, text, allocText, PATIENT_TEXT(field)); \
  }
PATIENT_TEXT_GETTER(GetPatientFirstName, wsFirstName_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient First Name for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientMiddleName, wsMiddleName_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient Middle Name for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientGender, wsGender_, kNullPointers, kNullPointers, u"Unable to retrieve Patient Gender for patient %d.",
                    kAlloc)
PATIENT_TEXT_GETTER(GetPatientOtherId, wsOtherId_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient Other Id for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientMedicalAlerts, wsMedicalAlerts_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient Medical Alerts for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientContrastAllergies, wsContrastAllergies_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient Contrast Allergies for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientPublicId, wsPatientPublicIdsList_, kNullPointers, kNullPointers,
                    u"Unable to retrieve Patient Public Id for patient %d.", kAlloc)
PATIENT_TEXT_GETTER(GetPatientLocationCode, wsPatientLocationCode_, kSessionNull, u"Invalid argument opbstrCode. Null pointer.",
                    u"Unable to retrieve patient location code for patient %d.",
                    u"Failed to allocate memory for bstrCode. Out of memory.")
PATIENT_TEXT_GETTER(GetPatientClassCode, wsPatientClassCode_, kSessionNull, u"Invalid argument opbstrCode. Null pointer.",
                    u"Unable to retrieve patient class code for patient %d.",
                    u"Failed to allocate memory for bstrCode. Out of memory.")
#undef PATIENT_TEXT_GETTER

// The one getter whose argument text names its out parameter alone.
STDMETHODIMP CVyKSalPatient::GetPatientLastName(IVyKSalSession* s, BSTR* o) {
  // Serves for a null session as well as for a null output.
  const char16_t* text = u"Invalid argument GopbstrLastName. Null pointer.";
  return Text(s, o, PATIENT_SOURCE(u"GetPatientLastName"), text, text,
              u"Unable to retrieve Patient Last Name for patient %d.", kAlloc, PATIENT_TEXT(wsLastName_));
}

STDMETHODIMP CVyKSalPatient::GetCustomField(IVyKSalSession* s, LONG inFieldNo, BSTR* o) {
  const IID& iid = __uuidof(IVyKSalPatient);
  const char16_t* source = PATIENT_SOURCE(u"GetCustomField");
  // Getter tests the session too, but testing it here first means that a call with both a null
  // session and a bad field number is reported for the session.
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, kSessionNull);
  // Fields count from 1, and the number indexes a ten-entry array below: field 1 reads entry 0 and
  // field 10 reads entry 9. Anything else, such as 0 or 11, must be stopped here, before the array
  // is reached.
  if (inFieldNo < 1 || inFieldNo > 10)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument inFieldNo. Should be between 1 and 10.");
  return Getter(s, o, source, kSessionNull, u"Invalid argument opbstrField. Null pointer.",
                u"Unable to retrieve patient custom field %d for patient %d.", [&](const tagVyKPatient& r, BSTR* out) {
                  // Only the pointers are gathered here. The texts stay with the record, so the
                  // chosen one is copied before the lock is released.
                  const BSTR fields[10] = {r.lpwsCustomField1_, r.lpwsCustomField2_, r.lpwsCustomField3_,
                                           r.lpwsCustomField4_, r.lpwsCustomField5_, r.lpwsCustomField6_,
                                           r.lpwsCustomField7_, r.lpwsCustomField8_, r.lpwsCustomField9_,
                                           r.lpwsCustomField10_};
                  BSTR copy = CopyText(fields[inFieldNo - 1]);
                  if (copy == nullptr)
                    return ReportW(E_OUTOFMEMORY, iid, source, u"Failed to allocate memory for bstrField. Out of memory.");
                  *out = copy;
                  return S_OK;
                });
}

// Reduces the stored number to 0 or 1: any value above zero gives 1, zero or a negative value
// gives 0.
STDMETHODIMP CVyKSalPatient::IsTeachingPatient(IVyKSalSession* s, UCHAR* o) {
  return Getter(s, o, PATIENT_SOURCE(u"IsTeachingPatient"), kSessionNull,
                u"Invalid argument opbIsTeaching. Null pointer.", u"Unable to check if patient %d is a fake teaching.",
                [](const tagVyKPatient& r, UCHAR* out) { *out = r.nIsTeachingPatient_ > 0 ? 1 : 0; return S_OK; });
}

// Returns the patient's public ids as one CoTaskMemAlloc block, which the caller frees with
// CoTaskMemFree. The texts lie inside the entries, so there is nothing else to free. A patient
// without ids gives S_FALSE with count 0 and a null list.
STDMETHODIMP CVyKSalPatient::GetPatientPublicIdList(IVyKSalSession* s, ULONG* opnCount, tagVyKPatientPublicId** oppList) {
  const IID& iid = __uuidof(IVyKSalPatient);
  const char16_t* source = PATIENT_SOURCE(u"GetPatientPublicIdLost");
  if (s == nullptr || opnCount == nullptr || oppList == nullptr) return ReportW(E_INVALIDARG, iid, source, kNullPointers);
  *opnCount = 0;
  *oppList = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  tagVyKPatient* r = nullptr;
  HRESULT hr = GetPatientRecord(lock, &r);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u"Unable to retrieve Patient Public Id List for the patient %d.", m_nPatientId);
  if (r->nNumPatientPublicIds_ == 0 || r->pPatientPublicIds_ == nullptr) return S_FALSE;
  auto* list = static_cast<tagVyKPatientPublicId*>(
      ::CoTaskMemAlloc(sizeof(tagVyKPatientPublicId) * r->nNumPatientPublicIds_));
  if (list == nullptr)
    return ReportW(E_OUTOFMEMORY, iid, source,
                   u"Unable to retrieve Patient Public Id List for the patient %d. Memory Allocation Error.",
                   m_nPatientId);
  for (ULONG i = 0; i < r->nNumPatientPublicIds_; ++i) {
    // The block comes uninitialized. Clearing the whole entry first also supplies the terminating
    // zero for the text copied below.
    list[i] = tagVyKPatientPublicId{};
    list[i].pkContextId_ = r->pPatientPublicIds_[i].pkContextId_;
    const OLECHAR* from = r->pPatientPublicIds_[i].wsPublicId_;
    size_t n = 0;
    // Stops one unit short of the array's end, so the last zero survives: an array of N units
    // takes at most N - 1 and a longer id is cut. The outputs are set after the loop, so the
    // caller never gets a half-filled list.
    for (; n + 1 < std::size(list[i].wsPublicId_) && from[n] != 0; ++n) list[i].wsPublicId_[n] = from[n];
  }
  *opnCount = r->nNumPatientPublicIds_;
  *oppList = list;
  return S_OK;
}

// Finds the public id that belongs to the given context. Steps that fail throw, and the handlers
// at the end turn that into a reported HRESULT, so no exception from the body crosses the COM
// boundary. No matching id is not an error: it gives S_FALSE and a null output.
STDMETHODIMP CVyKSalPatient::GetPatientPublicIdForContext(IVyKSalSession* s, IVyKSalContextInfo* ipContext,
                                                          BSTR* o) {
  const char* source = "CVyKSalPatient::GetPatientPublicIdForContext";
  try {
    if (s == nullptr || ipContext == nullptr || o == nullptr)
      throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    *o = nullptr;
    if (!IsValid()) return S_FALSE;
    LONG contextId = 0;
    // The context object is asked before the object lock is taken, so this call into another
    // object does not run under the patient's lock.
    util::ThrowIfFailed(ipContext->GetContextId(&contextId), "Failed to retrieve Context Id.");
    ObjectLock lock(this);
    tagVyKPatient* r = nullptr;
    util::ThrowIfFailed(GetPatientRecord(lock, &r), "Failed to retrieve Patient Public Id List.");
    if (r->pPatientPublicIds_ != nullptr)
      for (ULONG i = 0; i < r->nNumPatientPublicIds_; ++i)
        if (r->pPatientPublicIds_[i].pkContextId_ == static_cast<ULONG>(contextId)) {
          // The first entry with this context id decides; a later duplicate is not looked at.
          BSTR copy = CopyText(r->pPatientPublicIds_[i].wsPublicId_);
          if (copy == nullptr) throw util::runtime_errorh("Failed to allocate memory.", E_OUTOFMEMORY);
          *o = copy;
          return S_OK;
        }
    return S_FALSE;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), __uuidof(IVyKSalPatient), source, "Unable to retrieve Public Id for Patient %d.: %s",
                   m_nPatientId, e.what());
  } catch (...) {
    return ReportA(E_FAIL, __uuidof(IVyKSalPatient), source,
                   "Unable to retrieve Public Id for Patient %d.: Unknown Error.", m_nPatientId);
  }
}

// Like Text, but with narrow error texts and exceptions for a failed record call. The format must
// hold one "%s", which receives the exception's text; unknownText is used when the exception
// carries none. The caller owns the returned BSTR.
HRESULT CVyKSalPatient::TextX(IVyKSalSession* s, BSTR* o, const char* source, const char* outText, const char* format,
                              const char* unknownText, TextField field) {
  const IID& iid = __uuidof(IVyKSalPatient);
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (o == nullptr) return ReportA(E_INVALIDARG, iid, source, "%s", outText);
  *o = nullptr;
  if (!IsValid()) return S_FALSE;
  try {
    ObjectLock lock(this);
    tagVyKPatient* r = nullptr;
    HRESULT hr = GetPatientRecord(lock, &r);
    util::ThrowIfFailed(hr, "Invalid patient data object.");
    BSTR copy = CopyText(field(*r));
    if (copy == nullptr) return ReportA(E_OUTOFMEMORY, iid, source, "Failed to allocate memory for output parameter.");
    *o = copy;
    // Passes on the record call's success code, as Getter does.
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, format, e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source, "%s", unknownText);
  }
}

// This getter and the four after it differ just in their texts and in the record field that TextX
// copies.
STDMETHODIMP CVyKSalPatient::GetPatientPregnacyStatusDescription(IVyKSalSession* s, BSTR* o) {
  return TextX(s, o, "CVyKSalPatient::GetPatientPregnacyStatusDescription",
               "Invalid argument opbstrPregnacy. Null pointer.",
               "Failed to retrieve Patient Pregnacy Status Description. %s",
               "Failed to retrieve Patient Pregnacy Status Description. Unknown Error.",
               PATIENT_TEXT(wsPregnancyStatusDescription_));
}
STDMETHODIMP CVyKSalPatient::GetPatientEthnicOriginDescription(IVyKSalSession* s, BSTR* o) {
  return TextX(s, o, "CVyKSalPatient::GetPatientEthnicOriginDescription",
               "Invalid argument opbstrEthnicOrigin. Null pointer.",
               "Failed to retrieve Patient Ethnic Origin Description. %s",
               "Failed to retrieve Patient Ethnic Origin Description. Unknown Error.",
               PATIENT_TEXT(wsEtnhicOriginDescription_));
}
STDMETHODIMP CVyKSalPatient::GetPatientEthnicOriginCode(IVyKSalSession* s, BSTR* o) {
  return TextX(s, o, "CVyKSalPatient::GetPatientEthnicOriginCode",
               "Invalid argument opbstrEthnicOriginCode. Null pointer.", "Failed to retrieve Patient Ethnic Origin code. %s",
               "Failed to retrieve Patient Ethnic Origin Code. Unknown Error.", PATIENT_TEXT(wsEtnhicOriginCode_));
}
STDMETHODIMP CVyKSalPatient::GetPatientCurrentLocationDescription(IVyKSalSession* s, BSTR* o) {
  return TextX(s, o, "CVyKSalPatient::GetPatientCurrentLocationDescription",
               "Invalid argument opbstrLocation. Null pointer.",
               "Failed to retrieve Patient Current Location Description. %s",
               "Failed to retrieve Patient Current Location Description. Unknown Error.",
               PATIENT_TEXT(wsLocationDescription_));
}
STDMETHODIMP CVyKSalPatient::GetPatientCurrentClassDescription(IVyKSalSession* s, BSTR* o) {
  return TextX(s, o, "CVyKSalPatient::GetPatientCurrentClassDescription", "Invalid argument opbstrClass. Null pointer.",
               "Failed to retrieve Patient Class Description. %s",
               "Failed to retrieve Patient Class Description. Unknown Error.", PATIENT_TEXT(wsClassDescription_));
}

// Tests bit 0x20 of the extended attributes, the same field that GetPatientExAttributes returns
// whole. A value of 0x30 has the bit and gives 1; 0x1F lacks it and gives 0.
STDMETHODIMP CVyKSalPatient::HasAtLeastOneQAIssue(IVyKSalSession* s, LONG* o) {
  const IID& iid = __uuidof(IVyKSalPatient);
  const char* source = "CVyKSalPatient::HasAtLeastOneQAIssue";
  if (s == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument ipSession. Null pointer.");
  if (o == nullptr) return ReportA(E_INVALIDARG, iid, source, "Invalid argument opbHasQAIssue. Null pointer.");
  *o = 0;
  if (!IsValid()) return S_FALSE;
  try {
    ObjectLock lock(this);
    tagVyKPatient* r = nullptr;
    HRESULT hr = GetPatientRecord(lock, &r);
    util::ThrowIfFailed(hr, "Invalid patient data object.");
    *o = (r->nExtendedAttributes_ & 0x20) ? 1 : 0;
    return hr;
  } catch (const util::com_exception& e) {
    return ReportA(e.hresult(), iid, source, "Failed to retrieve if Patient has any QA issue. %s", e.what());
  } catch (...) {
    return ReportA(E_FAIL, iid, source, "Failed to retrieve if Patient has any QA issue. Unknown Error.");
  }
}

// Loads the study list on first use and returns an enumerator over it. The enumerator works on
// this object's own list, so a later Reinitialize that replaces the entries makes it answer
// "changed" until it is restarted.
STDMETHODIMP CVyKSalPatient::EnumStudies(IVyKSalSession* s, REFIID riid, void** o) {
  const IID& iid = __uuidof(IVyKSalPatient);
  const char16_t* source = PATIENT_SOURCE(u"EnumStudies");
  if (s == nullptr || o == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument.Null pointer(s).");
  *o = nullptr;
  if (!IsValid()) return S_FALSE;
  ObjectLock lock(this);
  // Needed only for the signature: an unforced load never adds to it.
  StudyList scratch;
  HRESULT hr = RetrieveSalStudiesVector(false, scratch);
  // S_FALSE here means that the list was already loaded, so only real failures stop the call.
  if (FAILED(hr)) return ReportW(hr, iid, source, u"Failed to retrieve Sal Studies for Patient %d.", m_nPatientId);
  return CEnumXFactory::CreateEnum<CVyKEnumSalStudies>(&m_studiesEnum, &m_studies, riid, o,
                                                       u"Sal Patient: Enumerating Sal Studies");
}

// ---------------------------------------------------------------------------
// Class object and creation

namespace {
// Filled by position, so the entries must keep the order of the fields in SalFactoryTexts. The
// last two formats take the patient id, and the final one also the HRESULT.
const SalFactoryTexts kPatientFactory{__uuidof(IVyKSalPatientFactory),
                                     u"CVyKSalPatientFactory:::CreateInstance",
                                     u"CVyKSalPatientFactory::CreateSalPatientHelper",
                                     u"Unable to create a SAL Patient Object for the Patient %d.",
                                     u"Unable to initialize SAL Patient Object for the Patient %d.",
                                     u"CreateSalPatient:  Invalid parameter(s).",
                                     u"CreateSalPatient: Error creating Sal Patient for patient %d hr = %x."};
}  // namespace

// The standard call has no parameter for a patient id, so it is refused: the output is cleared and
// E_FAIL returned, or E_POINTER reported when the output pointer is null. Patients are made
// through CreateSalPatient.
STDMETHODIMP CVyKSalPatientFactory::CreateInstance(LPUNKNOWN, REFIID, void** ppvObj) {
  return RefuseSalCreateInstance(ppvObj, kPatientFactory);
}

STDMETHODIMP CVyKSalPatientFactory::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKSalPatientFactory)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalPatientFactory::CreateSalPatient(LONG inPatientId, REFIID iRiid, void** oppPatient) {
  return CreateSalPatientHelper(inPatientId, iRiid, oppPatient);
}

HRESULT CVyKSalPatientFactory::CreateSalPatientHelper(LONG inPatientId, REFIID riid, void** ppv) {
  return CreateSalObjectHelper<CVyKSalPatientObject>(inPatientId, riid, ppv, kPatientFactory);
}

// Creation for callers inside the server code that have no class object. It uses the same object
// class and texts as the factory's method but goes through CreateSalObject instead of
// CreateSalObjectHelper.
HRESULT CreateSalPatient(LONG inPatientId, REFIID riid, void** ppv) {
  return CreateSalObject<CVyKSalPatientObject>(inPatientId, riid, ppv, kPatientFactory);
}

// Enters the class in ATL's object map, which the module uses to find class objects and to
// register them.
OBJECT_ENTRY_AUTO(CLSID_VyKSalPatient, CVyKSalPatient);
