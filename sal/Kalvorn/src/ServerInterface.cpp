// IVyKSalServer: studies and patients by id, refreshes, collections, polls,
// DICOM UIDs, the event log, open studies, id look-ups and persons; and the
// patient's studies for the patient object. Each method checks its arguments,
// takes the server lock where it must and hands the work to the record
// caches, the study and patient objects, the collections, the back ends or the
// database SAL. Cache handles are shared pointers: every path gives them back.
#include <Kalvorn/RefData.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Stopwatch.h>
#include <Kalvorn/StudiesSeam.h>
#include <Kalvorn/UserDirectory.h>

#include "ServerParts.h"

#include <framework/fenwith_module.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Answers a client's call in one of a few set ways, with failures ending as a COM error or, in the
// refreshes, sometimes as S_FALSE. Studies and patients go from an id to a cached record, then to
// a shared object made from it; a refresh reads the record again and then updates or invalidates
// the live object. Collections are either made on first request or already exist and are only
// handed out. The server lock guards the kept pointers, the snapshot of subscribed studies and
// some back-end calls, but not the slow reads or the making of objects. Helpers that throw, such
// as `SessionLogin`, rely on the calling method's handlers.
CFenwithModuleBase* Module() { return FenwithModule(); }

const IID& ServerIid() { return __uuidof(IVyKSalServer); }

}  // namespace

// ---------------------------------------------------------------------------
// Studies and patients

STDMETHODIMP CVyKSalServer::GetStudyWithId(IVyKSalSession* ipSession, LONG inStudyId, REFIID iRiid,
                                           void** oppSalStudy) {
  // The argument check sits inside the `try` on purpose: its exception passes through the same
  // handler as later failures, so the client gets one form of text with the study id in it.
  try {
    // An id of 0 or below is refused before any cache or store is asked. With a null output
    // pointer nothing is written.
    if (inStudyId <= 0 || ipSession == nullptr || oppSalStudy == nullptr)
      throw util::invalid_argumenth("Invalid Paramter(s).", E_INVALIDARG);
    *oppSalStudy = nullptr;
    Module()->TraceA(eCatService, "CVyKSalServer::GetStudyWithId:  Attempting to get study wtih Id %d.", inStudyId);
    CVyKSalStopwatch stopwatch;
    bool notFound = false;
    CVyKStudyAuto* study = nullptr;
    // `study` is a bare pointer into a shared record and the handle is what keeps that record
    // alive. The handle must stay in scope as long as `study` is used, and here it lasts until
    // after the study object is made.
    KalvornRecordHandle<CVyKStudyAuto> studyHandle;
    // The `false` accepts a record already in the cache; `RefreshStudy` passes `true` to have it
    // read again.
    util::ThrowIfFailed(GetStudyRecordWithId(inStudyId, false, &notFound, &study, &studyHandle),
                        "Failed to retrieve Study Record with given id.");
    // A call can succeed and still yield no record, so the pointer is tested as well. `notFound`
    // is not looked at: a missing study ends here as E_FAIL.
    if (study == nullptr) throw util::runtime_errorh("Failed to retrieve Study Record with given id.", E_FAIL);
    CVyKPatientAuto* patient = nullptr;
    KalvornRecordHandle<CVyKPatientAuto> patientHandle;
    // The patient's record is not used further in this method, but it must be readable: a study
    // whose patient cannot be found is refused before an object is made for it.
    util::ThrowIfFailed(
        GetPatientRecordWithId(static_cast<LONG>(study->fkPatientId_), false, &notFound, &patient, &patientHandle),
        "Failed to retrieve Patient record associated with study.");
    if (patient == nullptr) throw util::runtime_errorh("Failed to retrieve Patient record associated with study.", E_FAIL);
    // The records are read and the study object made without the server lock:
    // a slow read of the store holds back no other client's call, and the
    // object's own locks are never waited for under the server lock.
    HRESULT hr = CreateSalStudy(inStudyId, iRiid, oppSalStudy);
    // The code and the pointer are both tested, so a client that sees success can rely on having
    // an object.
    util::ThrowIfFailed(hr, "Failed to create SAL Study object.");
    if (*oppSalStudy == nullptr) throw util::runtime_errorh("Failed to create SAL Study object.", E_FAIL);
    Module()->TraceA(eCatService, "CVyKSalServer::GetStudyWithId: GetStudyWithId for study %d took %.4f seconds.",
                     inStudyId, stopwatch.GetElapsedSeconds(false));
    return hr;
  } catch (const util::com_exception& e) {
    // The exception's code goes back unchanged and its text ends the message. For id 42 without a
    // record the message begins "Failed to retrieve SAL Study with ID 42:".
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::GetStudyWithId",
                            "Failed to retrieve SAL Study with ID %d: %s.", inStudyId, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::GetStudyWithId",
                            "Failed to retrieve SAL Study with ID %d: Unknown Error.", inStudyId);
  }
}

STDMETHODIMP CVyKSalServer::GetPatientWithId(IVyKSalSession* ipSession, LONG inPatientId, REFIID iRiid,
                                             void** oppSalPatient) {
  try {
    // The same limits as for a study: ids start at 1, and session and output must be given.
    if (inPatientId <= 0 || oppSalPatient == nullptr || ipSession == nullptr)
      throw util::invalid_argumenth("Invalid Paramter(s).", E_INVALIDARG);
    *oppSalPatient = nullptr;
    bool notFound = false;
    CVyKPatientAuto* patient = nullptr;
    KalvornRecordHandle<CVyKPatientAuto> handle;
    // Only reads the record if the cache lacks it. A missing patient that is reported as success
    // with no record is not caught here, but by the tests after `CreateSalPatient`.
    util::ThrowIfFailed(GetPatientRecordWithId(inPatientId, false, &notFound, &patient, &handle),
                        "Failed to retrieve Patient Record with given id.");
    // Not under the server lock: a live patient's Initialize waits for its
    // state, which a refresh of it holds while it reads the patient's studies.
    HRESULT hr = CreateSalPatient(inPatientId, iRiid, oppSalPatient);
    util::ThrowIfFailed(hr, "Failed to create SAL Patient Object.");
    if (*oppSalPatient == nullptr) throw util::runtime_errorh("Failed to create SAL Patient Object.", E_FAIL);
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::GetPatientWithId",
                            "Failed to retrieve SAL Patient with ID %d: %s.", inPatientId, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::GetPatientWithId",
                            "Failed to retrieve SAL Patient with ID %d: Unknown Error.", inPatientId);
  }
}

STDMETHODIMP CVyKSalServer::RefreshStudy(IVyKSalSession* ipSession, LONG* ipnStudyId) {
  // Copied before the `try` so that the handlers can name the study without following the pointer.
  // A null pointer gives 0 here and is refused just below, with "Study 0" in the text.
  LONG id = ipnStudyId ? *ipnStudyId : 0;
  try {
    if (ipSession == nullptr || ipnStudyId == nullptr)
      throw util::invalid_argumenth("Invalid Paramter(s).", E_INVALIDARG);
    Module()->TraceA(eCatService, "CVyKSalServer::RefreshStudy:  Refresh Study %d.", id);
    bool gone = false;
    // The inner block ends the life of the record handles and of the object reference before the
    // live object is updated further down.
    HRESULT hr = S_OK;
    {
      // The records are read again and the study object made without the
      // server lock.
      CVyKStudyAuto* study = nullptr;
      KalvornRecordHandle<CVyKStudyAuto> studyHandle;
      // `true` asks for a fresh read. `gone` reports that the store no longer has the study, yet
      // `study` can still be set from a record known earlier; the two are told apart below.
      util::ThrowIfFailed(GetStudyRecordWithId(id, true, &gone, &study, &studyHandle),
                          "Failed to retrieve Study Record with given id.");
      // Gone and with no record left: there is nothing to update, and the client gets S_FALSE
      // instead of an error.
      if (gone && study == nullptr) return S_FALSE;
      KalvornRecordHandle<CVyKPatientAuto> patientHandle;
      // The patient is fetched only for a study that still exists. For one that is gone the
      // look-up could fail and would stop the object from being invalidated.
      if (!gone && study != nullptr) {
        CVyKPatientAuto* patient = nullptr;
        bool patientGone = false;
        util::ThrowIfFailed(GetPatientRecordWithId(static_cast<LONG>(study->fkPatientId_), false, &patientGone,
                                                   &patient, &patientHandle),
                            "Failed to retrieve Patient record associated with study.");
        if (patient == nullptr)
          throw util::runtime_errorh("Failed to retrieve Patient record associated with study.", E_FAIL);
      }
      // Holds the object while its creation is checked, and releases it at the end of the block.
      // The client gets no object from a refresh.
      ATL::CComPtr<IUnknown> object;
      hr = CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&object));
      // A failed creation is traced and answered with S_FALSE, where `GetStudyWithId` reports an
      // error. Clients that test with FAILED do not notice it.
      if (FAILED(hr) || !object) {
        Module()->TraceA(eCatError, "%s", "CVyKSalServer::RefreshStudy: Failed to Create SAL Study.");
        return S_FALSE;
      }
    }
    // The choice rests on the fresh read: a study that is gone has its live object invalidated,
    // one that is still there has it initialised again. Take study 42, deleted from the store but
    // with a record still held: `gone` is true and `study` is set, so the early return is passed,
    // the patient is skipped and the object is invalidated here.
    if (gone)
      InvalidateSalStudy(id, true);
    else
      ReinitializeSalStudy(id, true);
    Module()->TraceA(eCatService, "CVyKSalServer::RefreshStudy:  Refresh Study %d done.", id);
    // The code comes from `CreateSalStudy`; the outcome of the update itself is not part of the
    // answer.
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::RefreshStudy", "Failed to Refresh Study %d: %s.",
                            id, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::RefreshStudy",
                            "Failed to Refresh Study %d: Unknown Error.", id);
  }
}

STDMETHODIMP CVyKSalServer::RefreshPatient(IVyKSalSession* ipSession, LONG* ipnPatientId) {
  // Taken out early for the same reason as in `RefreshStudy`: the handlers print it.
  LONG id = ipnPatientId ? *ipnPatientId : 0;
  try {
    if (ipSession == nullptr || ipnPatientId == nullptr)
      throw util::invalid_argumenth("Invalid Parameter(s).", E_INVALIDARG);
    Module()->TraceA(eCatService, "CVyKSalServer::RefreshPatient:  Refresh Patient %d.", id);
    bool gone = false;
    HRESULT hr = S_OK;
    {
      CVyKPatientAuto* patient = nullptr;
      KalvornRecordHandle<CVyKPatientAuto> handle;
      // Reads the patient again. The course is that of a study's refresh without the second
      // record: the patient needs no other record to be checked.
      util::ThrowIfFailed(GetPatientRecordWithId(id, true, &gone, &patient, &handle),
                          "Failed to retrieve Patient Record with given id.");
      // A patient that is gone and has no record ends here; one that is gone but still has a
      // record goes on, so that its object can be invalidated.
      if (gone && patient == nullptr) return S_FALSE;
      ATL::CComPtr<IUnknown> object;
      hr = CreateSalPatient(id, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&object));
      // As for studies, an object that cannot be made gives S_FALSE and a trace line, and the live
      // object is not touched.
      if (FAILED(hr) || !object) {
        Module()->TraceA(eCatError, "%s", "CVyKSalServer::RefreshPatient: Unable to create SAL Patient.");
        return S_FALSE;
      }
    }
    // Done after the block has released the handle and the object reference.
    if (gone)
      InvalidateSalPatient(id, true);
    else
      ReinitializeSalPatient(id, true);
    Module()->TraceA(eCatService, "CVyKSalServer::RefreshPatient:  Refresh Patient %d done.", id);
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::RefreshPatient",
                            "Failed to Refresh Patient %d: %s.", id, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::RefreshPatient",
                            "Failed to Refresh Patient %d: Unknown Error.", id);
  }
}

// ---------------------------------------------------------------------------
// Collections

// A collection made on its first request. Its read of the database (the
// store's walk of the disc) runs outside the server lock, so other clients'
// calls go on meanwhile; callers of the same kind wait for that read and take
// what it kept. A read that failed keeps nothing: the next caller reads again.
template <class Kept, class Make>
HRESULT CVyKSalServer::GetCollection(const char* source, const char* badArgument, IVyKSalSession* session, void** out,
                                     REFIID iid, const char* retrieveFailed, std::mutex& making, Kept kept, Make make) {
  // `kept` returns the stored pointer or null, and `make` builds, reads and stores the collection
  // or throws. Because of that promise `collection` cannot be null once the `if` below is passed.
  try {
    if (session == nullptr || out == nullptr) throw util::invalid_argumenth(badArgument, E_INVALIDARG);
    *out = nullptr;
    // Takes the server lock for reading the pointer alone and gives it back at once. It must not
    // be held when `make` is called, or the slow read would hold back other clients.
    auto keptNow = [&] {
      ObjectLock lock(this);
      return kept();
    };
    // Stays S_OK when the collection already exists. The caller that triggers the read gets the
    // success code of that read instead.
    HRESULT result = S_OK;
    IUnknown* collection = keptNow();
    if (collection == nullptr) {
      // One mutex for each kind of collection, so a long read of body parts does not delay a
      // client asking for diagnoses. The order is this mutex first and the server lock inside it;
      // taking them the other way round elsewhere could deadlock.
      std::lock_guard<std::mutex> once(making);
      // The second look is what prevents a double read. If two clients both find nothing, the
      // first gets the mutex and makes the collection; the second gets the mutex later, finds the
      // pointer here and skips `make`. Without this look it would read again and replace the kept
      // object.
      collection = keptNow();
      if (collection == nullptr) collection = make(&result);
    }
    // The client gets its own reference through QueryInterface, while the server keeps the
    // collection.
    util::ThrowIfFailed(collection->QueryInterface(iid, out), retrieveFailed);
    return result;
  } catch (const util::com_exception& e) {
    // The code is the one thrown, and the text has no prefix, unlike in the study and patient
    // methods.
    return Module()->ErrorA(e.hresult(), ServerIid(), source, "%s", e.what());
  } catch (...) {
    return Module()->ErrorA(DISP_E_EXCEPTION, ServerIid(), source, "%s", "Function failed");
  }
}

STDMETHODIMP CVyKSalServer::GetProcedureTypeCollection(IVyKSalSession* ipSession,
                                                       IVyKSalProcedureTypeCollection** oppCollection) {
  // The two lambdas are the only parts that know the collection's type. The first casts a pointer
  // that may still be null, which the cast keeps null, so "not made yet" is recognised by the
  // template.
  return GetCollection(
      "CVyKSalServer::GetProcedureTypeCollection", "Invalid Parameter(s).", ipSession,
      reinterpret_cast<void**>(oppCollection), __uuidof(IVyKSalProcedureTypeCollection),
      "Error occurred in retrieving the Procedure Type Collection Object.", m_pParts->makingProcedureTypes,
      [&]() -> IUnknown* { return static_cast<IVyKSalProcedureTypeCollection*>(m_pParts->refData.procedureTypes); },
      [&](HRESULT* result) -> IUnknown* {
        // The no-throw form of `new` gives null when memory runs out, which the next line turns
        // into its own text. The smart pointer deletes the object if `Initialize` fails, so a
        // half-read collection is never kept.
        std::unique_ptr<CComObjectNoDelete<CVyKSalProcedureTypeCollection>> made(new (std::nothrow) CComObjectNoDelete<CVyKSalProcedureTypeCollection>());
        if (made == nullptr) throw util::runtime_errorh("Failed to create Procedure Type Collection.", E_FAIL);
        *result = made->Initialize(m_bstrConnectionParameters, m_pDatabaseSal);
        util::ThrowIfFailed(*result, "Failed to initialize Procedure Type Collection.");
        // Taken only after the read has finished, for storing the pointer. `release` then hands
        // ownership to the reference data, whose destructor deletes the collection.
        ObjectLock lock(this);
        m_pParts->refData.procedureTypes = made.release();
        return static_cast<IVyKSalProcedureTypeCollection*>(m_pParts->refData.procedureTypes);
      });
}

STDMETHODIMP CVyKSalServer::GetBodyPartCollection(IVyKSalSession* ipSession, IVyKSalBodyPartCollection** oppCollection) {
  // Same course as the procedure types, with its own mutex and its own place in the reference
  // data.
  return GetCollection(
      "CVyKSalServer::GetBodyPartCollection", "Invalid Parameter(s).", ipSession,
      reinterpret_cast<void**>(oppCollection), __uuidof(IVyKSalBodyPartCollection),
      "Error occurred in retrieving the Body Part Collection Object.", m_pParts->makingBodyParts,
      [&]() -> IUnknown* { return static_cast<IVyKSalBodyPartCollection*>(m_pParts->refData.bodyParts); },
      [&](HRESULT* result) -> IUnknown* {
        std::unique_ptr<CComObjectNoDelete<CVyKSalBodyPartCollection>> made(new (std::nothrow) CComObjectNoDelete<CVyKSalBodyPartCollection>());
        if (made == nullptr) throw util::runtime_errorh("Failed to create Body Part Collection.", E_FAIL);
        *result = made->Initialize(m_bstrConnectionParameters, m_pDatabaseSal);
        // Throwing here is what leaves the kept pointer null, so the next client tries the read
        // again.
        util::ThrowIfFailed(*result, "Failed to initialize Body Part Collection.");
        // The pointer is published under the same lock that `keptNow` reads it under.
        ObjectLock lock(this);
        m_pParts->refData.bodyParts = made.release();
        return static_cast<IVyKSalBodyPartCollection*>(m_pParts->refData.bodyParts);
      });
}

STDMETHODIMP CVyKSalServer::GetDiagnosisCollection(IVyKSalSession* ipSession, IVyKSalDiagnosisCollection** oppCollection) {
  // The making is left to `MakeDiagnosisCollection`, which needs the session to ask for the
  // diagnosis setting. `GetCollection` has already refused a null session by then. The setting is
  // read once, when the collection is made; a later change does not reload it.
  return GetCollection("CVyKSalServer::GetDiagnosisCollection", "Invalid Paramter(s).", ipSession,
                       reinterpret_cast<void**>(oppCollection), __uuidof(IVyKSalDiagnosisCollection),
                       "Error occurred in retrieving the Diagnosis Collection Object.", m_pParts->makingDiagnoses,
                       [&]() -> IUnknown* {
                         return static_cast<IVyKSalDiagnosisCollection*>(m_pParts->refData.diagnoses);
                       },
                       [&](HRESULT* result) { return MakeDiagnosisCollection(ipSession, result); });
}

HRESULT CVyKSalServer::GetExistingCollection(const char16_t* checkSource, const char* source, IVyKSalSession* session,
                                             IUnknown* collection, REFIID iid, void** out, const char* retrieveFailed) {
  // Two source names are passed because this check reports in wide text and the failure below in
  // narrow text.
  if (session == nullptr || out == nullptr)
    return Module()->ErrorW(E_INVALIDARG, ServerIid(), checkSource, u"%s", u"Invalid argument(s).");
  *out = nullptr;
  ObjectLock lock(this);
  // A collection that was not made counts as E_FAIL, so a client gets a described error and not a
  // null pointer with a success code.
  HRESULT hr = collection ? collection->QueryInterface(iid, out) : E_FAIL;
  // `retrieveFailed` is the format itself and must hold exactly one "%x" for the code. For a
  // missing collection the message ends in "80004005.", the value of E_FAIL.
  if (FAILED(hr)) return Module()->ErrorA(hr, ServerIid(), source, retrieveFailed, hr);
  return hr;
}

STDMETHODIMP CVyKSalServer::GetContextCollection(IVyKSalSession* ipSession, IVyKSalContextCollection** oppCollection) {
  // Nothing is made here: the contexts come from `CreateDbCollections`, and if that step did not
  // provide them the client gets E_FAIL on each call. The same holds for sources and facilities.
  return GetExistingCollection(u"CVyKSalServer::GetContextCollection ", "CVyKSalServer::GetContextCollection",
                               ipSession, m_pParts ? m_pParts->Contexts() : nullptr,
                               __uuidof(IVyKSalContextCollection), reinterpret_cast<void**>(oppCollection),
                               "Error occurred in retrieving the Context Collection Object %x.");
}

STDMETHODIMP CVyKSalServer::GetSourceCollection(IVyKSalSession* ipSession, IVyKSalSourceCollection** oppCollection) {
  // Hands out the source collection through the shared check and query.
  return GetExistingCollection(u"CVyKSalServer::GetSourceCollection ", "CVyKSalServer::GetSourceCollection", ipSession,
                               m_pParts ? m_pParts->Sources() : nullptr, __uuidof(IVyKSalSourceCollection),
                               reinterpret_cast<void**>(oppCollection),
                               "Error occurred in retrieving the Source Collection Object %x.");
}

STDMETHODIMP CVyKSalServer::GetFacilityCollection(IVyKSalSession* ipSession, IVyKSalFacilityCollection** oppCollection) {
  // Hands out the facility collection in the same way.
  return GetExistingCollection(u"CVyKSalServer::GetFacilityCollection ", "CVyKSalServer::GetFacilityCollection",
                               ipSession, m_pParts ? m_pParts->Facilities() : nullptr,
                               __uuidof(IVyKSalFacilityCollection), reinterpret_cast<void**>(oppCollection),
                               "Error occurred in retrieving the Facility Collection Object %x.");
}

STDMETHODIMP CVyKSalServer::GetUserCollection(IVyKSalSession* ipSession, IVyKSalUserCollection** oppCollection) {
  ATL::CComPtr<IUnknown> users;
  // The result of the directory call is dropped. Without a directory, or after a failure, `users`
  // stays null and the method below answers with E_FAIL, so both cases give the client one error.
  // The smart pointer holds the collection until the query is done.
  if (ISalUserDirectory* directory = SalUserDirectory())
    directory->GetUserCollection(IID_IUnknown, reinterpret_cast<void**>(&users));
  return GetExistingCollection(u"CVyKSalServer::GetUserCollection ", "CVyKSalServer::GetUserCollection", ipSession,
                               users, kIID_IVyKSalUserCollection, reinterpret_cast<void**>(oppCollection),
                               "Error occurred in retrieving the User Collection Object %x.");
}

// ---------------------------------------------------------------------------
// Polls

namespace {

// The three poll methods differ only in the check and the source name they pass in; mode and
// interval go on to each study unchanged.
HRESULT Poll(CVyKSalServer* server, const char16_t* source, IVyKSalSession* session, KalvornStudyCheck check,
             ULONG mode, ULONG interval) {
  if (session == nullptr)
    return Module()->ErrorW(E_INVALIDARG, ServerIid(), source, u"%s", u"Invalid pointer ipSession. Null pointer.");
  std::vector<ATL::CComPtr<IUnknown>> studies;
  HRESULT hr;
  // The snapshot holds a reference to each study, so one that is unsubscribed meanwhile stays
  // alive until the loop is over. The checks run without the lock, since one check for each study
  // could take long.
  server->Lock();  // only for the snapshot
  hr = GetSubscribedStudies(studies);
  server->Unlock();
  // Answered as E_INVALIDARG whatever code the snapshot gave, so the original code is lost to the
  // client.
  if (FAILED(hr))
    return Module()->ErrorW(E_INVALIDARG, ServerIid(), source, u"%s",
                            u"GetAllRegistered failed. Unable to obtain the list with registered studies.");
  for (ATL::CComPtr<IUnknown>& study : studies) {
    // Filled by the check and not passed on: the client learns that the checks ran, not whether
    // something changed.
    bool changed = false;
    hr = CheckSubscribedStudy(study, check, mode, interval, &changed);
    // The first failure ends the poll. With five studies and a failure on the second, the last
    // three are not checked in this call.
    if (FAILED(hr))
      return Module()->ErrorW(hr, ServerIid(), source, u"%s",
                              u"CheckForStatusChange failed. Unable to check if study status has changed.");
  }
  // The code of the last study checked, or that of the snapshot when no study is subscribed.
  return hr;
}

}  // namespace

STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForStatusChange(IVyKSalSession* ipSession, ULONG inMode,
                                                                 ULONG inIntervalMs) {
  // Mode and interval are not range-checked here or in `Poll`.
  return Poll(this, u"CVyKSalServer::PollSubscribedStudiesForStatusChange", ipSession, KalvornStudyCheck::StatusChange,
              inMode, inIntervalMs);
}

STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForNewImages(IVyKSalSession* ipSession, ULONG inMode,
                                                              ULONG inIntervalMs) {
  return Poll(this, u"CVyKSalServer::PollSubscribedStudiesForNewImages", ipSession, KalvornStudyCheck::NewImages,
              inMode, inIntervalMs);
}

STDMETHODIMP CVyKSalServer::PollSubscribedStudiesForCadSR(IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs) {
  return Poll(this, u"CVyKSalServer::PollSubscribedStudiesForCadSR", ipSession, KalvornStudyCheck::NewCadSR, inMode,
              inIntervalMs);
}

// ---------------------------------------------------------------------------
// Back-end answers

STDMETHODIMP CVyKSalServer::CreateDICOMUid(IVyKSalSession* ipSession, tagVyKSalDICOMObjectType ieObjectType,
                                           BSTR* opbstrUID) {
  constexpr const char16_t* source = u"CVyKSalServer::CreateDICOMUid";
  // Checked before the lock, so a bad call does not wait for other clients.
  if (ipSession == nullptr || opbstrUID == nullptr)
    return Module()->ErrorW(E_INVALIDARG, ServerIid(), source, u"%s", u"Invalid argument(s).");
  *opbstrUID = nullptr;
  // Held during the back-end call, so requests for UIDs through this server follow one another.
  ObjectLock lock(this);
  if (!m_pBackendPacs)
    return Module()->ErrorW(E_FAIL, ServerIid(), source, u"%s", u" Backend PACS was not initialized.");
  HRESULT hr = m_pBackendPacs->CreateDICOMUid(ieObjectType, opbstrUID);
  // The enumeration is cast to `int` to match the "%d" in the text. The back end's code is kept.
  if (FAILED(hr))
    return Module()->ErrorA(hr, ServerIid(), "CVyKSalServer::CreateDICOMUid",
                            "Call to SAL Backend Pacs Method CreateDICOMUid failed. Unable to create new DICOM UID for "
                            "DICOM Object of type %d.",
                            static_cast<int>(ieObjectType));
  return hr;
}

// This overload with three LONGs fails with E_NOTIMPL, whereas the one with two answers S_FALSE. A
// client testing with FAILED sees a difference between them.
STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG, LONG) { return E_NOTIMPL; }

namespace {

// The session user's login name for the event log: the server's own session
// only, taken from the directory (the session object is never called).
ATL::CComBSTR SessionLogin(IVyKSalSession* session) {
  // Failures are thrown, not returned, so this may be called only inside a `try`, as both log
  // methods do.
  ISalUserDirectory* directory = SalUserDirectory();
  ATL::CComPtr<IUnknown> user;
  // A missing directory becomes E_FAIL and is thrown on the next line. That is why `directory` can
  // be used further down without another test.
  HRESULT hr = directory ? directory->GetSessionUser(session, &user) : E_FAIL;
  util::ThrowIfFailed(hr, "Failed to retrieve SAL User from Session.");
  // Success without a user is treated as a failure, so no event is logged with an unknown person.
  if (!user) throw util::runtime_errorh("Failed to retrieve SAL User from Session.", E_FAIL);
  ATL::CComBSTR login;
  util::ThrowIfFailed(directory->GetUserLoginName(user, &login), "Failed to retrieve User Login Name.");
  return login;
}

}  // namespace

STDMETHODIMP CVyKSalServer::LogEvent(IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType,
                                     VARIANT ivContext) {
  try {
    if (ipSession == nullptr) throw util::invalid_argumenth("Invalid Paramter.", E_INVALIDARG);
    // Who is logged is settled before the server lock is taken.
    ATL::CComBSTR login = SessionLogin(ipSession);
    // Taken after the login name is known, so the directory is not called under the server lock.
    ObjectLock lock(this);
    if (!m_pBackendEv) throw util::runtime_errorh("Backend Event Logger has not been initialized.", E_FAIL);
    // Process name, event type and context go on as given; only the session has been checked.
    HRESULT hr = m_pBackendEv->LogEvent(ibstrProcessName, login, inEventType, ivContext);
    util::ThrowIfFailed(hr, "Call to Backend Logger LogEvent method failed.");
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::LogEvent", "Failed to Log Event: %s.", e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::LogEvent", "%s", "Failed to Log Event: Unknown Error.");
  }
}

STDMETHODIMP CVyKSalServer::LogEventEx(IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType, UINT inCount,
                                       VARIANT* iavContext) {
  try {
    if (ipSession == nullptr) throw util::invalid_argumenth("Invalid Paramter.", E_INVALIDARG);
    // The same order as in `LogEvent`: the name first, then the lock.
    ATL::CComBSTR login = SessionLogin(ipSession);
    ObjectLock lock(this);
    if (!m_pBackendEv) throw util::runtime_errorh("Backend Event Logger has not been initialized.", E_FAIL);
    // The array must hold at least `inCount` entries. Neither the pointer nor the count is tested
    // here, so this is the caller's duty.
    HRESULT hr = m_pBackendEv->LogEventEx(ibstrProcessName, login, inEventType, inCount, iavContext);
    util::ThrowIfFailed(hr, "Call to Backend Logger LogEvent method failed.");
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), "CVyKSalServer::LogEventEx", "Failed to Log Event: %s.",
                            e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), "CVyKSalServer::LogEventEx", "%s",
                            "Failed to Log Event: Unknown Error.");
  }
}

STDMETHODIMP CVyKSalServer::GetOpenStudyIds(IVyKSalSession* ipSession, ULONG* opnCount, LONG** oppnStudyIds) {
  constexpr const char16_t* source = u"CVyKSalServer::GetOpenStudyIds";
  // Both outputs are needed, and they are cleared together before the back end is tested, so a
  // failed call shows 0 open studies and a null array.
  if (ipSession == nullptr || opnCount == nullptr || oppnStudyIds == nullptr)
    return Module()->ErrorW(E_INVALIDARG, ServerIid(), source, u"%s", u"Invalid argument(s).");
  *opnCount = 0;
  *oppnStudyIds = nullptr;
  // The back end is tested and called under the same lock, so the pointer cannot be changed
  // between the two by code that holds the server lock.
  ObjectLock lock(this);
  if (!m_pBackendPacs)
    return Module()->ErrorW(E_FAIL, ServerIid(), source, u"%s", u" Backend PACS was not initialized.");
  HRESULT hr = m_pBackendPacs->GetOpenStudyIds(opnCount, oppnStudyIds);
  if (FAILED(hr))
    return Module()->ErrorW(hr, ServerIid(), source, u"%s", u"Call to SAL Backend Interface Method GetOpenStudyIds failed.");
  return hr;
}

// ---------------------------------------------------------------------------
// Id look-ups

namespace {

// `valid` must include the test of `out`, as it is written right after the check. `call` runs only
// for valid arguments, so the lambdas below need no null tests for them.
HRESULT LookUp(const char* source, const char* failure, bool valid, LONG* out, const std::function<HRESULT()>& call) {
  if (!valid) return Module()->ErrorA(E_INVALIDARG, ServerIid(), source, "%s", " Invalid argument(s).");
  *out = 0;
  HRESULT hr = call();
  // The client gets E_INVALIDARG for any failure, and the real code appears only in the text. A
  // missing database SAL, for instance, gives " ...GetStudyIdFromAccNo failed with hr = 80004005".
  if (FAILED(hr)) return Module()->ErrorA(E_INVALIDARG, ServerIid(), source, failure, hr);
  return hr;
}

}  // namespace

STDMETHODIMP CVyKSalServer::GetPatientIdFromPublicId(IVyKSalSession* ipSession, BSTR ibstrContextCode,
                                                     BSTR ibstrPublicId, LONG* opnPatientId) {
  // The context code is not in the check and goes to the database SAL as given, null included,
  // whereas `GetStudyIdFromAccNo` demands it.
  return LookUp("CVyKSalServer::GetPatientIdFromPublicId", " ...GetPatientIdFromPublicId failed with hr = %x",
                ipSession && opnPatientId && ibstrPublicId, opnPatientId, [&] {
                  // A missing database SAL is turned into E_FAIL inside the lambda, so that
                  // `LookUp` reports it like a failed query.
                  return m_pDatabaseSal ? m_pDatabaseSal->GetPatientIdFromPublicId(
                                              m_bstrConnectionParameters, ibstrContextCode, ibstrPublicId, opnPatientId)
                                        : E_FAIL;
                });
}

STDMETHODIMP CVyKSalServer::GetStudyIdFromAccNo(IVyKSalSession* ipSession, BSTR ibstrContextCode,
                                                BSTR ibstrAccessionNumber, LONG* opnStudyId) {
  // The context code is required here along with the accession number. The id is 0 if the look-up
  // fails without writing it.
  return LookUp("CVyKSalServer::GetStudyIdFromAccNo", " ...GetStudyIdFromAccNo failed with hr = %x",
                ipSession && opnStudyId && ibstrContextCode && ibstrAccessionNumber, opnStudyId, [&] {
                  return m_pDatabaseSal ? m_pDatabaseSal->GetStudyIdFromAccNo(m_bstrConnectionParameters,
                                                                              ibstrContextCode, ibstrAccessionNumber,
                                                                              opnStudyId)
                                        : E_FAIL;
                });
}

STDMETHODIMP CVyKSalServer::GetStudyIDFromUid(IVyKSalSession* ipSession, BSTR ibstrStudyUid, LONG* opnStudyId) {
  // The study UID is enough by itself; no context code is asked for or passed.
  return LookUp("CVyKSalServer::GetStudyIDFromUid", " ...GetStudyIDFromUid failed with hr = %x",
                ipSession && opnStudyId && ibstrStudyUid, opnStudyId, [&] {
                  return m_pDatabaseSal
                             ? m_pDatabaseSal->GetStudyIDFromUid(m_bstrConnectionParameters, ibstrStudyUid, opnStudyId)
                             : E_FAIL;
                });
}

STDMETHODIMP CVyKSalServer::GetStudyIDFromAccessionAndPatientMRN(IVyKSalSession* ipSession, BSTR ibstrContextCode,
                                                                 BSTR ibstrAccessionNumber, BSTR ibstrPatientMRN,
                                                                 BSTR ibstrFacility, LONG inUseFacility,
                                                                 LONG* opnStudyId) {
  constexpr const char* source = "CVyKSalServer::GetStudyIDFromAccessionAndPatientMRN";
  // Taken before the arguments are looked at and held during the query, unlike in the look-ups
  // above, which take no server lock.
  ObjectLock lock(this);
  // The facility string is left out of the check and is passed on together with `inUseFacility`.
  if (!ipSession || !ibstrContextCode || !ibstrAccessionNumber || !ibstrPatientMRN || !opnStudyId)
    return Module()->ErrorA(E_INVALIDARG, ServerIid(), source, "%s", " Invalid argument(s).");
  *opnStudyId = 0;
  try {
    if (!m_pDatabaseSal) throw util::runtime_errorh("Database SAL failed.", E_FAIL);
    HRESULT hr = m_pDatabaseSal->GetStudyIDFromAccessionAndPatientMRN(m_bstrConnectionParameters, ibstrContextCode,
                                                                      ibstrAccessionNumber, ibstrPatientMRN,
                                                                      ibstrFacility, inUseFacility, opnStudyId);
    util::ThrowIfFailed(hr, "Database SAL failed.");
    return hr;
  } catch (const util::com_exception& e) {
    // Here the client gets the real failure code, while the look-ups through `LookUp` turn it into
    // E_INVALIDARG.
    return Module()->ErrorA(e.hresult(), ServerIid(), source, "Failed to get study Id: %s.", e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), source, "%s", "Failed to get study Id: Unknown Error.");
  }
}

// ---------------------------------------------------------------------------
// Persons

STDMETHODIMP CVyKSalServer::GetPersonWithId(IVyKSalSession* ipSession, LONG inPersonId, REFIID iRiid,
                                            void** oppSalPerson) {
  constexpr const char* source = "CVyKSalServer::GetPersonWithId";
  // Null pointers give E_POINTER in this method, while the study and patient methods give
  // E_INVALIDARG. Clients may tell them apart, so keep the codes.
  if (ipSession == nullptr)
    return Module()->ErrorA(E_POINTER, ServerIid(), source, "%s", "Invalid argument ipSession. Null pointer.");
  if (oppSalPerson == nullptr)
    return Module()->ErrorA(E_POINTER, ServerIid(), source, "%s", "Invalid argument oppSalPerson. Null pointer.");
  *oppSalPerson = nullptr;
  try {
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> person;
    // As in `SessionLogin`, a missing directory becomes a failure that is thrown next, which makes
    // the later use of `directory` valid.
    HRESULT hr = directory ? directory->CreatePerson(&person) : E_FAIL;
    util::ThrowIfFailed(hr, "Unable to create a Person Object.");
    if (!person) throw util::runtime_errorh("Unable to create a Person Object.", E_FAIL);
    // The new person must be initialised before it is handed out; until then it stands for no id.
    // The id has no lower limit here, so 0 or a negative number reaches the directory.
    util::ThrowIfFailed(directory->InitializePerson(person, inPersonId, m_bstrConnectionParameters, m_pDatabaseSal),
                        "Unable to properly initialize the newly created SAL Persion object.");
    // Adds the client's own reference. The local pointer gives up its reference at the end, so the
    // person then lives as long as the client holds it.
    hr = person->QueryInterface(iRiid, oppSalPerson);
    util::ThrowIfFailed(hr, "Interface not supported");
    return hr;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), ServerIid(), source,
                            "Failed to retrieve  SalPerson for id %d. Returned error: %s.", inPersonId, e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, ServerIid(), source, "Failed to retrieve  SalPerson for id %d. Unknown Error.",
                            inPersonId);
  }
}

// ---------------------------------------------------------------------------
// The patient's studies

HRESULT CVyKSalServer::GetStudiesForPatient(LONG patientId, ULONG* count, IVyKSalStudy*** studies) {
  // The database's rows, freed on every way out.
  struct Rows {
    // Declared outside the `try` so that the destructor also runs after the handlers. Each record
    // is cleared before the array is freed, because the records own memory of their own.
    LONG n = 0;
    tagVyKStudy* records = nullptr;
    ~Rows() {
      for (LONG i = 0; records && i < n; ++i) CVyKStudyAuto::Clear(records[i]);
      ::CoTaskMemFree(records);
    }
  } rows;
  // The study objects made so far, released unless handed out.
  struct Made {
    // Works as the owner until the array is handed out. `n` counts the slots that may hold a
    // study; empty slots among them are skipped.
    IVyKSalStudy** array = nullptr;
    ULONG n = 0;
    ~Made() {
      for (ULONG i = 0; array && i < n; ++i)
        if (array[i]) array[i]->Release();
      ::CoTaskMemFree(array);
    }
  } made;
  try {
    if (patientId <= 0 || count == nullptr || studies == nullptr)
      throw util::invalid_argumenth("Invalid Paramter(s).", E_INVALIDARG);
    *count = 0;
    *studies = nullptr;
    // The outputs are already cleared, so a caller that ignores the failure still sees no studies.
    if (!m_pDatabaseSal) throw util::runtime_errorh("Database SAL has not been initalized.", E_FAIL);
    util::ThrowIfFailed(m_pDatabaseSal->GetStudiesForPatientId(m_bstrConnectionParameters, patientId, &rows.n,
                                                               &rows.records),
                        "Call to DatabaseSAL GetStudiesForPatientId failed.");
    // A patient without studies is no error: S_FALSE with a count of 0 and a null array. The
    // patient's record is not read in this case.
    if (rows.n <= 0 || rows.records == nullptr) return S_FALSE;
    // Allocated with the COM task allocator because the caller takes the array over and frees it
    // the same way. Three rows on a 64-bit build need 3 x 8 = 24 bytes.
    made.array = static_cast<IVyKSalStudy**>(::CoTaskMemAlloc(sizeof(IVyKSalStudy*) * static_cast<size_t>(rows.n)));
    if (made.array == nullptr) throw util::runtime_errorh("Memory Allocation Error.", E_OUTOFMEMORY);
    // The allocator does not clear memory. Without the nulls the destructor could release a stray
    // pointer in a slot that creation left unfilled.
    std::fill(made.array, made.array + rows.n, nullptr);
    bool notFound = false;
    CVyKPatientAuto* patient = nullptr;
    KalvornRecordHandle<CVyKPatientAuto> patientHandle;
    util::ThrowIfFailed(GetPatientRecordWithId(patientId, false, &notFound, &patient, &patientHandle),
                        "Failed to retrieve Patient Record.");
    // The patient object calls this holding its own locks, so the server lock
    // is never taken here. Each row goes into the cache in turn with the other
    // reads of its id, one id at a time.
    std::vector<KalvornRecordHandle<CVyKStudyAuto>> handles(static_cast<size_t>(rows.n));
    for (LONG i = 0; i < rows.n; ++i) {
      LONG id = static_cast<LONG>(rows.records[i].pkStudyId_);
      KalvornRecordHandle<CVyKStudyAuto>& handle = handles[static_cast<size_t>(i)];
      // Ends with each pass of the loop, so the turn for one id is given back before the next is
      // asked for. Holding several at once could deadlock with another call that takes them in a
      // different order.
      IdReads::Turn reading(m_studyReads, id);
      // A record already cached wins and the row just read is left aside, so this method does not
      // refresh a study. Looking inside the turn keeps two readers from adding the same id.
      if (!m_studyCache.Find(id, handle)) {
        util::ThrowIfFailed(AddStudyToCache(id, &rows.records[i], &handle, nullptr),
                            "Unable to add study record to cache.");
        if (!handle) throw util::runtime_errorh("Unable to add study record to cache.", E_FAIL);
      }
    }
    HRESULT hr = S_OK;
    // A second loop, so that each study's record is at hand before the first object is made, and
    // no turn is held during the making.
    for (LONG i = 0; i < rows.n; ++i) {
      LONG id = static_cast<LONG>(rows.records[i].pkStudyId_);
      hr = CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&made.array[i]));
      // Raised before the result is tested, so a slot filled by a failing call is released too.
      // With three rows and a failure at i = 1, `n` is 2: the first study is released and the
      // second slot is skipped if null.
      made.n = static_cast<ULONG>(i + 1);
      util::ThrowIfFailed(hr, "Failed create SAL Study.");
    }
    *count = made.n;
    *studies = made.array;
    // Ownership passes to the caller here. Without these two lines the destructor would release
    // the studies and free the array just handed out.
    made.array = nullptr;
    made.n = 0;
    return hr;
  } catch (const util::com_exception& e) {
    Module()->TraceA(eCatError, "%s: Failed to retrieve Studies for Patient %d: %s.",
                     "CVyKSalServer::GetStudiesForPatient", patientId, e.what());
    // Traced and returned as a bare code: the caller is the patient object, not a client, so no
    // COM error is reported here.
    return e.hresult();
  } catch (...) {
    Module()->TraceA(eCatError, "%s: Failed to retrieve Studies for Patient %d: Unknown Error.",
                     "CVyKSalServer::GetStudiesForPatient", patientId);
    return E_FAIL;
  }
}
