/*
 * Answers database calls by asking the study loader, by building fixed records or by setting empty
 * outputs. FinalConstruct obtains the loader before a client can call, and the forwarding methods
 * rely on it without a null test. A typical call checks its arguments in a fixed order, calls the
 * loader, and then either raises the failure, which traces it and sets the error object, or traces
 * a line with the time taken. The connection text is unused except in three lookups by public
 * identifier, which refuse a null one. Apart from the loader pointer the object keeps no state
 * between calls.
 */
#include "KalvornDatabase.h"

#include <framework/create_running.h>
#include <framework/util.h>

#include <Brennick/StudyStatus.h>

#include <win32/clock.h>

// Adjacent literals join at compile time, so method must be a string literal: u"GetAllSources"
// gives u"CKalvornDatabase::GetAllSources".
#define PELMARO_SOURCE(method) u"CKalvornDatabase::" method

namespace {

// Elapsed milliseconds of a timed call on the high-resolution counter; 0 where
// there is none.
class CCallTimer {
 public:
  // A failed query is turned into frequency 0, the mark that ElapsedMs tests before it divides.
  CCallTimer() {
    if (!::QueryPerformanceFrequency(&m_frequency)) m_frequency.QuadPart = 0;
    if (m_frequency.QuadPart != 0) ::QueryPerformanceCounter(&m_start);
  }
  double ElapsedMs() const {
    if (m_frequency.QuadPart == 0) return 0.0;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    // With a frequency of 10,000,000 a difference of 25,000 ticks gives 25,000 * 1000 / 10,000,000
    // = 2.5 ms; converting to double first keeps the fraction.
    return static_cast<double>(now.QuadPart - m_start.QuadPart) * 1000.0 / static_cast<double>(m_frequency.QuadPart);
  }

 private:
  LARGE_INTEGER m_frequency{};
  LARGE_INTEGER m_start{};
};

// A failure raised through the module: traced at the error category and set as
// the error object of IKalvornDatabase.
template <class... Args>
HRESULT Raise(HRESULT hr, const OLECHAR* source, const OLECHAR* format, Args... args) {
  // Callers return this result directly, so the HRESULT they pass in is also what the client gets.
  return _AtlModule.ErrorW(hr, IID_IKalvornDatabase, source, format, args...);
}

// A refused argument, with the check's text.
HRESULT Refuse(const OLECHAR* source, const OLECHAR* text) { return Raise(E_INVALIDARG, source, u"%s", text); }

// The two outputs of a list slot, checked in their order.
HRESULT CheckListOuts(const OLECHAR* source, const void* opCnt, const void* oppRecords) {
  // The count comes first, so when both are null the message names opCnt. Nothing is written here;
  // callers clear the outputs once both have passed.
  if (opCnt == nullptr) return Refuse(source, u"Invalid argument opCnt. Null pointer.");
  if (oppRecords == nullptr) return Refuse(source, u"Invalid argument oppRecords. Null pointer.");
  return S_OK;
}

constexpr const OLECHAR* kStudyIdText = u"Invalid argument inStudyId. Should be greater than zero.";
constexpr const OLECHAR* kPatientIdText = u"Invalid argument inPatientId. Should be greater than zero.";

// The id and the record of a lookup by id, checked in their order.
HRESULT CheckIdAndRecord(const OLECHAR* source, LONG id, const OLECHAR* idText, const void* opRecord) {
  // A bad id wins over a null record: id 0 with a null record is reported as the id.
  if (id <= 0) return Refuse(source, idText);
  if (opRecord == nullptr) return Refuse(source, u"Invalid argument opRecord. Null pointer.");
  return S_OK;
}

// Frees the ten texts and nulls their pointers, but leaves the record itself to the caller.
// SysFreeString accepts null, so a partly filled record may be passed as long as its other
// pointers were zeroed.
void FreePersonUser(tagVyKBSPersonUser& user) {
  for (BSTR* text : {&user.userLogin_, &user.personLastName_, &user.personMiddleName_, &user.personFirstName_,
                     &user.personPrefix_, &user.personSuffix_, &user.contactInfo_.personAddress_,
                     &user.contactInfo_.personEmail_, &user.contactInfo_.personFax_, &user.contactInfo_.personPhone_}) {
    ::SysFreeString(*text);
    *text = nullptr;
  }
}

// The disc's one person-user, every text allocated (empty ones too); false when
// an allocation failed, with nothing left allocated.
bool FillPersonUser(tagVyKBSPersonUser& user) {
  // The memory comes raw from CoTaskMemAlloc. Clearing it first makes the failure path below work,
  // since FreePersonUser also walks the pointers not reached yet.
  user = tagVyKBSPersonUser{};
  user.pkPersonId_ = 1;
  user.userPriority_ = 1;
  user.activeUser_ = 1;
  user.fkDomainId_ = 1;
  user.nOtherId_ = 1;
  // A text added to the record has to be entered here and in FreePersonUser, or it stays null or
  // leaks.
  const struct {
    BSTR* field;
    const OLECHAR* text;
  } texts[] = {
      {&user.userLogin_, u"User"},
      {&user.personLastName_, u"User"},
      {&user.personMiddleName_, u""},
      {&user.personFirstName_, u"User"},
      {&user.personPrefix_, u""},
      {&user.personSuffix_, u""},
      {&user.contactInfo_.personAddress_, u""},
      {&user.contactInfo_.personEmail_, u""},
      {&user.contactInfo_.personFax_, u""},
      {&user.contactInfo_.personPhone_, u""},
  };
  for (const auto& t : texts) {
    *t.field = ::SysAllocString(t.text);
    // If the third text fails, the first two are freed, and the other eight pointers are null, so
    // freeing them does nothing.
    if (*t.field == nullptr) {
      FreePersonUser(user);
      return false;
    }
  }
  return true;
}

}  // namespace

// Runs before the object is handed out, and a failure makes the creation fail. The loader's own
// error code is not passed on: the client gets E_FAIL whatever the cause was.
HRESULT CKalvornDatabase::FinalConstruct() {
  if (FAILED(framework::CreateRunningInstance(CLSID_VyKStudyLoader, &m_pLoader))) {
    _AtlModule.TraceW(eCatError, u"%s", u"CKalvornDatabase::FinalConstruct:  Failed to create StudyLoader.");
    return E_FAIL;
  }
  return S_OK;
}

void CKalvornDatabase::FinalRelease() {
  // The pointer is null when FinalConstruct could not get the loader; otherwise this gives back
  // the reference taken there.
  if (m_pLoader) m_pLoader->Release();
  m_pLoader = nullptr;
}

STDMETHODIMP CKalvornDatabase::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, IID_IKalvornDatabase) ? S_OK : S_FALSE;
}

// The callable runs the loader method with the client's own output pointers, so the records go
// straight to the client. Those pointers are not checked here: the loader refuses a null one, and
// its code is raised like any other failure.
template <class Call>
HRESULT CKalvornDatabase::ForwardList(const OLECHAR* source, const OLECHAR* successFormat, LONG* opCnt, Call&& call) {
  CCallTimer timer;
  HRESULT hr = call();
  // The result goes in twice, as the error code and as the argument for %x, so E_INVALIDARG reads
  // 80070057 in the text.
  if (FAILED(hr)) return Raise(hr, source, u"Call to GetAllRecords failed with error %x.", hr);
  // The count is read only after a success, when the loader has filled it. The format must take it
  // with %d first and the milliseconds with %.2lf second.
  _AtlModule.TraceW(eCatEvent, successFormat, *opCnt, timer.ElapsedMs());
  return hr;
}

// Answers a list call without the loader. Unlike ForwardList it checks both pointers itself,
// because nothing behind it would, and then traces the same kind of timing line with count 0.
template <class Record>
HRESULT CKalvornDatabase::NoRecords(const OLECHAR* source, const OLECHAR* successFormat, LONG* opCnt,
                                    Record** oppRecords) {
  CCallTimer timer;
  if (HRESULT hr = CheckListOuts(source, opCnt, oppRecords); FAILED(hr)) return hr;
  *opCnt = 0;
  *oppRecords = nullptr;
  _AtlModule.TraceW(eCatEvent, successFormat, *opCnt, timer.ElapsedMs());
  return S_OK;
}

// The lambda refers to this call's parameters, so ForwardList has to run it before returning and
// must not keep it.
STDMETHODIMP CKalvornDatabase::GetAllProcedureTypes(BSTR, LONG* opCnt, tagVyKProcedureType** oppRecords) {
  return ForwardList(PELMARO_SOURCE(u"GetAllProcedureTypes"),
                     u"Retrieving all %d proc types completed succesfully. Took %.2lf ms.", opCnt,
                     [&] { return m_pLoader->GetAllProcedureTypes(opCnt, oppRecords); });
}

STDMETHODIMP CKalvornDatabase::GetAllBodyParts(BSTR, LONG* opCnt, tagVyKBodyPart** oppRecords) {
  return ForwardList(PELMARO_SOURCE(u"GetAllBodyParts"),
                     u"Retrieving all %d body parts completed succesfully. Took %.2lf ms.", opCnt,
                     [&] { return m_pLoader->GetAllBodyParts(opCnt, oppRecords); });
}

STDMETHODIMP CKalvornDatabase::GetAllContexts(BSTR, LONG* opCnt, tagVyKContext** oppRecords) {
  return ForwardList(PELMARO_SOURCE(u"GetAllContexts"),
                     u"Retrieving all %d contexts from database completed succesfully. Took %.2lf ms.", opCnt,
                     [&] { return m_pLoader->GetAllContexts(opCnt, oppRecords); });
}

STDMETHODIMP CKalvornDatabase::GetAllDiagnosisWithStatus(BSTR, tagEVyKBSDiagnosisStatus ieStatus, LONG* opCnt,
                                                         tagVyKDiagnosis** oppRecords) {
  return ForwardList(PELMARO_SOURCE(u"GetAllDiagnosisWithStatus"),
                     u"Retrieving %d diagnosis from database completed succesfully. Took %.2lf ms.", opCnt,
                     [&] { return m_pLoader->GetAllDiagnosisWithStatus(ieStatus, opCnt, oppRecords); });
}

STDMETHODIMP CKalvornDatabase::GetDiagnosisWithId(BSTR, LONG inDiagnosisId, tagVyKDiagnosis* opRecord) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetDiagnosisWithId");
  if (inDiagnosisId <= 0) return Refuse(source, u"Invalid argument inDiagnoisId. Should be greater than zero.");
  // A null opRecord is left to the loader, which answers E_INVALIDARG; that is then raised like
  // its other failures.
  HRESULT hr = m_pLoader->GetDiagnosisWithId(inDiagnosisId, opRecord);
  if (FAILED(hr))
    return Raise(
        hr, source,
        u"Call to GetAllRecords failed with error %x. Unable to retrieve Diagnosis Record for Diagnosis with Id (%d).",
        hr, inDiagnosisId);
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetPatientWithId(BSTR, LONG inPatientId, tagVyKPatient* opRecord) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetPatientWithId");
  // The timer starts ahead of the checks, but a refused call traces no time, as the line comes
  // only after success.
  CCallTimer timer;
  if (HRESULT hr = CheckIdAndRecord(source, inPatientId, kPatientIdText, opRecord); FAILED(hr)) return hr;
  HRESULT hr = m_pLoader->GetPatientWithId(inPatientId, opRecord);
  if (FAILED(hr))
    return Raise(hr, source,
                 u"Call to GetAllRecordsWithId failed with error %x.Failed to retrieve record for patient id %d.", hr,
                 inPatientId);
  _AtlModule.TraceW(eCatEvent,
                    u"Retrieving information from database for patient %d completed succesfully. Took %.2lf ms.",
                    inPatientId, timer.ElapsedMs());
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetPatientForStudyId(BSTR, LONG inStudyId, tagVyKPatient* opRecord) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetPatientForStudyId");
  if (HRESULT hr = CheckIdAndRecord(source, inStudyId, kStudyIdText, opRecord); FAILED(hr)) return hr;
  HRESULT hr = m_pLoader->GetPatientForStudyId(inStudyId, opRecord);
  if (FAILED(hr))
    return Raise(hr, source,
                 u"Call to GetAllRecordsWithId failed with error %x.Failed to retrieve patient record for study id %d.",
                 hr, inStudyId);
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetStudyWithId(BSTR, LONG inStudyId, tagVyKStudy* opRecord, CHAR) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetStudyWithId");
  CCallTimer timer;
  // The check has to precede the clearing below, which writes through opRecord. What the record
  // held before is overwritten and not freed.
  if (HRESULT hr = CheckIdAndRecord(source, inStudyId, kStudyIdText, opRecord); FAILED(hr)) return hr;
  // Fields the loader does not fill read as zero.
  *opRecord = tagVyKStudy{};
  HRESULT hr = m_pLoader->GetStudyWithId(inStudyId, opRecord);
  if (FAILED(hr))
    return Raise(hr, source, u"GetAllRecordsWithId failed with error %x.Failed to retrieve study info for study id %d.",
                 hr, inStudyId);
  _AtlModule.TraceW(eCatEvent,
                    u"Retrieving information from database for study %d completed succesfully. Took %.2lf ms.",
                    inStudyId, timer.ElapsedMs());
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetStudiesForPatientId(BSTR, LONG inPatientId, LONG* opCnt, tagVyKStudy** oppRecords) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetStudiesForPatientId");
  CCallTimer timer;
  // The id is checked before the outputs, so id 0 with null pointers is reported as the id.
  if (inPatientId <= 0) return Refuse(source, kPatientIdText);
  if (HRESULT hr = CheckListOuts(source, opCnt, oppRecords); FAILED(hr)) return hr;
  *opCnt = 0;
  *oppRecords = nullptr;
  // Both outputs are already 0 and null, so a patient without studies, for whom the loader still
  // succeeds, reads as an empty list.
  HRESULT hr = m_pLoader->GetStudiesForPatientId(inPatientId, opCnt, oppRecords);
  if (FAILED(hr))
    return Raise(
        hr, source,
        u"Call to GetAllRecordsWithId failed with error %x.Failed to retrieve study records for patient id %d.", hr,
        inPatientId);
  _AtlModule.TraceW(
      eCatEvent, u"Retrieving studies information from database for patient %d completed succesfully. Took %.2lf ms.",
      inPatientId, timer.ElapsedMs());
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetStudyStatus(BSTR, LONG inStudyId, StudyStateEnum* opStatus) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetStudyStatus");
  // The disc has no database to connect to: the connection text is ignored here
  // as in every other method, so a server started without connection
  // parameters (the disc's case) can still refresh a study's status.
  if (inStudyId <= 0) return Refuse(source, kStudyIdText);
  // Once this has passed, the output is set to eStudyStateUnknown, so the client has a defined
  // state even if the loader fails.
  if (opStatus == nullptr) return Refuse(source, u"Invalid argument opStatus. Null pointer.");
  *opStatus = eStudyStateUnknown;
  // What a status refresh polls: untraced, the loader's result as it is.
  HRESULT hr = m_pLoader->GetStudyStatus(inStudyId, opStatus);
  // The loader has put its stored code into *opStatus, and it is converted in place. A stored 12,
  // which no state has, becomes eStudyStateUnknown while the call still returns S_OK.
  if (SUCCEEDED(hr)) *opStatus = StudyStateFromStoredStatus(*opStatus, StudyStatusUnit::Disc);
  return hr;
}

STDMETHODIMP CKalvornDatabase::GetAllPersonUserAndDomain(BSTR, CHAR, LONG* opnDomainCount, tagVyKBSDomain** oppDomains,
                                                         LONG* opnPersonUsersCount,
                                                         tagVyKBSPersonUser** oppPersonUsers) {
  // One test covers all four pointers, so the message does not say which was null.
  if (opnDomainCount == nullptr || oppDomains == nullptr || opnPersonUsersCount == nullptr || oppPersonUsers == nullptr)
    return Refuse(PELMARO_SOURCE(u"GetAllPersonUserAndDomain"), u"Invalid Parameter(s). NULL");
  // The client frees both one-element arrays with CoTaskMemFree, so they must come from the
  // matching allocator.
  auto* domain = static_cast<tagVyKBSDomain*>(::CoTaskMemAlloc(sizeof(tagVyKBSDomain)));
  auto* user = static_cast<tagVyKBSPersonUser*>(::CoTaskMemAlloc(sizeof(tagVyKBSPersonUser)));
  // The order matters: FillPersonUser may run only when both blocks exist. If it fails it has
  // already freed its texts, so only the two blocks remain, and CoTaskMemFree accepts null for a
  // missing one.
  if (domain == nullptr || user == nullptr || !FillPersonUser(*user)) {
    ::CoTaskMemFree(domain);
    ::CoTaskMemFree(user);
    *opnDomainCount = 0;
    *oppDomains = nullptr;
    *opnPersonUsersCount = 0;
    *oppPersonUsers = nullptr;
    // Returned without Raise, so this method sets no error object and traces no line for it.
    return E_OUTOFMEMORY;
  }
  *domain = tagVyKBSDomain{};
  // Must equal the fkDomainId_ that FillPersonUser sets, or the user would belong to no returned
  // domain.
  domain->pkDomainId_ = 1;
  // The array includes the terminating zero, so the copy is 7 units for 6 letters and the name
  // ends properly in the record.
  const char16_t name[] = u"Varnor";
  std::copy(std::begin(name), std::end(name), domain->wsDomainName_);
  *opnDomainCount = 1;
  *oppDomains = domain;
  *opnPersonUsersCount = 1;
  *oppPersonUsers = user;
  return S_OK;
}

STDMETHODIMP CKalvornDatabase::GetUserStudyLocked(BSTR, LONG inStudyId, LONG* opnUserId) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetUserStudyLocked");
  if (inStudyId <= 0) return Refuse(source, kStudyIdText);
  if (opnUserId == nullptr) return Refuse(source, u"Invalid argument opStatus. Null pointer.");
  // Nobody locks a study on a disc.
  *opnUserId = 0;
  // The code is returned without Raise, so asking for the lock holder leaves no error object and
  // no error line.
  return E_FAIL;
}

STDMETHODIMP CKalvornDatabase::GetAllFacilities(BSTR, LONG* opCnt, tagVyKFacility** oppRecords) {
  return NoRecords(PELMARO_SOURCE(u"GetAllFacilities"),
                   u"Retrieving all %d facilities from database completed succesfully. Took %.2lf ms.", opCnt,
                   oppRecords);
}

STDMETHODIMP CKalvornDatabase::GetAllSources(BSTR, LONG* opCnt, tagVyKSource** oppRecords) {
  return NoRecords(PELMARO_SOURCE(u"GetAllSources"),
                   u"Retrieving all %d sources from database completed succesfully. Took %.2lf ms.", opCnt, oppRecords);
}

STDMETHODIMP CKalvornDatabase::GetSourceContexts(BSTR, BSTR ibstrSourceCode, LONG* opnQueryContextId,
                                                 LONG* opnAccessorContextId) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetSourceContexts");
  if (util::IsEmptyBstr(ibstrSourceCode))
    return Refuse(source, u"Invalid argument ibstrSourceCode. Null pointer or empty string.");
  // Both pointers are checked before either is written, so a null second output leaves the first
  // as it was.
  if (opnQueryContextId == nullptr) return Refuse(source, u"Invalid argument opnQueryContextId. Null pointer.");
  if (opnAccessorContextId == nullptr) return Refuse(source, u"Invalid argument opnAccessorContextId. Null pointer.");
  *opnQueryContextId = 0;
  *opnAccessorContextId = 0;
  return S_OK;
}

STDMETHODIMP CKalvornDatabase::GetStudyProcedureTypes(BSTR, LONG inStudyId, LONG* opnCnt,
                                                      tagVyKProcedureType** oppRecords) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetStudyProcedureTypes");
  if (inStudyId <= 0) return Refuse(source, kStudyIdText);
  if (HRESULT hr = CheckListOuts(source, opnCnt, oppRecords); FAILED(hr)) return hr;
  *opnCnt = 0;
  *oppRecords = nullptr;
  // Unlike the facility and source lists, this empty answer writes no timing line.
  return S_OK;
}

STDMETHODIMP CKalvornDatabase::GetAlbumTeachingNotes(BSTR, LONG inStudyId, BSTR* pBstrNotes) {
  const OLECHAR* source = PELMARO_SOURCE(u"GetAlbumTeachingNotes");
  if (inStudyId <= 0) return Refuse(source, kStudyIdText);
  if (pBstrNotes == nullptr) return Refuse(source, u"Invalid argument pBstrNotes. Null pointer.");
  *pBstrNotes = nullptr;
  // The output is already null, so a client that frees the text without looking at the result does
  // no harm.
  return E_NOTIMPL;
}

// The lookups by public identifier have nothing to look in on a disc.
STDMETHODIMP CKalvornDatabase::GetPatientIdFromPublicId(BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrPublicId,
                                                        LONG* olPatientId) {
  // Only null is refused: an empty BSTR passes and the call goes on to E_NOTIMPL with the id set
  // to 0.
  if (!ibstrConnection || !ibstrContextCode || !ibstrPublicId || !olPatientId)
    return Refuse(PELMARO_SOURCE(u"GetPatientIdFromPublicId"), u"Invalid argument(s).");
  *olPatientId = 0;
  return E_NOTIMPL;
}

STDMETHODIMP CKalvornDatabase::GetStudyIdFromAccNo(BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrAccNo,
                                                   LONG* olStudyId) {
  if (!ibstrConnection || !ibstrContextCode || !ibstrAccNo || !olStudyId)
    return Refuse(PELMARO_SOURCE(u"GetStudyIdFromAccNo"), u"Invalid argument(s).");
  *olStudyId = 0;
  return E_NOTIMPL;
}

STDMETHODIMP CKalvornDatabase::GetStudyIDFromUid(BSTR ibstrConnection, BSTR ibstrStudyUid, LONG* olStudyId) {
  if (!ibstrConnection || !ibstrStudyUid || !olStudyId)
    return Refuse(PELMARO_SOURCE(u"GetStudyIDFromUid"), u"Invalid argument(s).");
  *olStudyId = 0;
  return E_NOTIMPL;
}

STDMETHODIMP CKalvornDatabase::GetStudyIDFromAccessionAndPatientMRN(BSTR, BSTR, BSTR, BSTR, BSTR, LONG, LONG*) {
  // S_FALSE is a success code that FAILED does not catch, and olStudyId stays unwritten, so a
  // client has to compare with S_OK before reading it.
  return S_FALSE;
}

// Answers in the same way: a success code, no argument checked and the record untouched.
STDMETHODIMP CKalvornDatabase::GetPersonWithId(BSTR, LONG, tagVyKPerson*) { return S_FALSE; }
