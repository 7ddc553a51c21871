// The database, diagram database and event log: the disc keeps none of what they
// stand for, so they check their arguments and answer that nothing is known.
#include <Tosharn/BackendClasses.h>
#include <Tosharn/LocalizationHelper.h>

#include <cstring>

#include <Tosharn/Report.h>

namespace {

// Answers database, diagram and event log calls without any store behind them: arguments are
// checked, outputs are set to zero or null, and S_FALSE usually reports that there is nothing to
// return. DbInvalid and DiagramInvalid turn a bad argument into a COM error carrying the IID of
// the interface that was called. Repeated answers go through two shared helpers, NoText for
// descriptions and NoDocuments for document lists. The preferred language is the exception, since
// it is read through LocalizationHelper. The classes keep no state between calls here, so the
// order of calls does not matter.
HRESULT DbInvalid(const char16_t* source, const char16_t* text, HRESULT hr = E_INVALIDARG) {
  return tosharn::ReportError(hr, __uuidof(IVyKSalBackendDb), source, text);
}

HRESULT DiagramInvalid(const char16_t* source, const char16_t* format, ULONG value) {
  // The text is formatted here because ReportError passes messages as data, so a %d left in it
  // would be shown literally. The value is cast to int to match that %d. The callers below pass an
  // id only when it is 0, which gives, for example, "Invalid argument: inStudyId = 0."
  char16_t text[128];
  zek::FormatVarargs(text, 128, format, static_cast<int>(value));
  return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendDiagramDb), source, text);
}

}  // namespace

// ---- database ----

STDMETHODIMP CVyKSalBackendDb::InterfaceSupportsErrorInfo(REFIID riid) {
  // This has to name the same IID that DbInvalid reports under, or clients would ignore the error
  // text.
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendDb)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalBackendDb::CreateNewDiagnosis(tagEVyKBSDiagnosisStatus, LONG, BSTR, tagVyKDiagnosis* opDiagnosis) {
  // S_OK here says only that the pointer was not null. A caller must set up the record itself
  // before reading it.
  if (opDiagnosis == nullptr)
    return DbInvalid(u"CVyKSalBackendDb::CreateNewDiagnosis", u"Invalid argument opDiagnosis. Null pointer.");
  return S_OK;  // nothing is created; the record is left as it is
}

STDMETHODIMP CVyKSalBackendDb::ChangeStudyStatus(LONG inUserId, LONG inStudyId, StudyStateEnum, ULONG inNumNew,
                                                 LONG* ipNewDiagnosis, ULONG inNumRemove, LONG* ipnRemoveDiagnosis,
                                                 LONG inAssignUserId, char) {
  // The limits differ by argument: study and user ids may be 0, and the assigned user may also be
  // -1 but nothing lower. An array pointer matters only when its count is above 0, so a count of 0
  // with null is accepted, while a count of 2 with null is refused.
  if (inStudyId < 0 || inAssignUserId < -1 || inUserId < 0 || (inNumNew > 0 && ipNewDiagnosis == nullptr) ||
      (inNumRemove > 0 && ipnRemoveDiagnosis == nullptr))
    return DbInvalid(u"CVyKSalBackendDb::ChangeStudyStatus", u"Invalid argument(s).");
  // Valid arguments get S_OK although no status changes; the requested state is an unnamed
  // parameter and is not looked at.
  return S_OK;
}

STDMETHODIMP CVyKSalBackendDb::GetStudyPGPInfo(LONG inStudyId, LONG* opbIsPGB, LONG* opbIsMaster) {
  constexpr const char16_t* source = u"VyKSalBackendDb::GetStudyPGPInfo";
  // Here the study id must be above 0, while ChangeStudyStatus also accepts 0. The checks run in
  // order and stop at the first problem, so one call reports one fault, and neither output is
  // written until all three have passed.
  if (inStudyId <= 0) return DbInvalid(source, u"Invalid Parameter inStudyId. Must be greater than zero.");
  if (opbIsPGB == nullptr) return DbInvalid(source, u"Invalid Parameter. opbIsPGB cannot be NULL.");
  if (opbIsMaster == nullptr) return DbInvalid(source, u"Invalid Parameter. iopbIsMaster cannot be NULL.");
  *opbIsPGB = 0;
  *opbIsMaster = 0;
  return S_FALSE;
}

HRESULT CVyKSalBackendDb::NoText(const char16_t* source, const char16_t* message, BSTR* out) {
  // The caller supplies the source and message, so each public method keeps its own error text
  // while the behaviour stays in one place. On success the output is a null BSTR, which COM treats
  // as an empty string and which SysFreeString accepts.
  if (out == nullptr) return DbInvalid(source, message);
  *out = nullptr;
  return S_FALSE;
}

// The id is unnamed because it plays no part: any value, even a negative one, gets the same empty
// answer. The same goes for the other methods built on NoText.
STDMETHODIMP CVyKSalBackendDb::GetPatientPregnacyStatusDescription(LONG, BSTR* opbstrPregnacy) {
  return NoText(u"CVyKSalBackendDb::GetPatientPregnacyStatusDescription",
                u"Invalid argument opbstrPregnacy. Null pointer.", opbstrPregnacy);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientEthnicOriginDescription(LONG, BSTR* opbstrEthnicOrigin) {
  return NoText(u"CVyKSalBackendDb::GetPatientEthnicOriginDescription",
                u"Invalid argument opbstrEthnicOrigin. Null pointer.", opbstrEthnicOrigin);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientEthnicOriginCode(LONG, BSTR* opbstrEthnicOriginCode) {
  return NoText(u"CVyKSalBackendDb::GetPatientEthnicOriginCode",
                u"Invalid argument opbstrEthnicOriginCode. Null pointer.", opbstrEthnicOriginCode);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientCurrentLocationDescription(LONG, BSTR* opbstrLocation) {
  return NoText(u"CVyKSalBackendDb::GetPatientCurrentLocationDescription",
                u"Invalid argument opbstrLocation. Null pointer.", opbstrLocation);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientStudyLocationDescription(LONG, BSTR* opbstrLocation) {
  return NoText(u"CVyKSalBackendDb::GetPatientStudyLocationDescription",
                u"Invalid argument opbstrLocation. Null pointer.", opbstrLocation);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientCurrentClassDescription(LONG, BSTR* opbstrClass) {
  return NoText(u"CVyKSalBackendDb::GetPatientCurrentClassDescription", u"Invalid argument opbstrClass. Null pointer.",
                opbstrClass);
}
STDMETHODIMP CVyKSalBackendDb::GetPatientStudyClassDescription(LONG, BSTR* opbstrClass) {
  return NoText(u"CVyKSalBackendDb::GetPatientStudyClassDescription", u"Invalid argument opbstrClass. Null pointer.",
                opbstrClass);
}
STDMETHODIMP CVyKSalBackendDb::GetStudySlowestAccessVolumeName(LONG, BSTR* opbstrVolumeName) {
  return NoText(u"CVyKSalBackendDb::GetStudySlowestAccessVolumeName",
                u"Invalid argument opbstrVolumeName. Null pointer.", opbstrVolumeName);
}

STDMETHODIMP CVyKSalBackendDb::GetStudyDiagnosis(LONG, ULONG* opnCount, BSTR** oppbstrDiagnosis) {
  // Both pointers are checked before either is written, so a refused call changes neither.
  // Otherwise the count and the array are cleared as a pair, and the caller has nothing to free.
  if (opnCount == nullptr || oppbstrDiagnosis == nullptr)
    return DbInvalid(u"CVyKSalBackendDb::GetStudyDiagnosis",
                     u"Invalid argument(s): opnCount and oppbstrDiagnosis. Null pointer(s).");
  *opnCount = 0;
  *oppbstrDiagnosis = nullptr;
  return S_FALSE;
}

STDMETHODIMP CVyKSalBackendDb::GetStudyDiagnosisIds(LONG, ULONG* opnCount, LONG** opplDiagnosisIds) {
  if (opnCount == nullptr || opplDiagnosisIds == nullptr)
    return DbInvalid(u"CVyKSalBackendDb::GetStudyDiagnosisIds",
                     u"Invalid argument(s): opnCount and opplDiagnosisIds. Null pointer(s).");
  *opnCount = 0;
  *opplDiagnosisIds = nullptr;
  return S_FALSE;
}

// S_FALSE is a success code, so a caller that tests with SUCCEEDED goes on although nothing was
// stored. The arguments are not checked either.
STDMETHODIMP CVyKSalBackendDb::SetStudyDiagnosis(LONG, ULONG, LONG*) { return S_FALSE; }

STDMETHODIMP CVyKSalBackendDb::HasAtLeastOneQAIssue(LONG, LONG* opbHasQAIssue) {
  if (opbHasQAIssue == nullptr)
    return DbInvalid(u"CVyKSalBackendDb::HasAtLeastOneQAIssue", u"Invalid argument opbHasQAIssue. Null pointer.");
  *opbHasQAIssue = FALSE;
  return S_FALSE;
}

STDMETHODIMP CVyKSalBackendDb::GetUserPreferredLanguage(LONG nUserID, ULONG* opdwLcid) {
  constexpr const char16_t* source = u"JQSAL: CVyKSalBackendDb::GetUserPreferredLanguage";
  tosharn::TraceLine(eCatService, u"%s:Entering", source);
  if (opdwLcid == nullptr) return DbInvalid(source, u"Invalid Parameter.");
  HRESULT hr;
  // The output is set to 0 before the helper runs, so it holds a defined value even if the helper
  // fails or throws without writing. The catch keeps exceptions inside the COM method and reports
  // E_FAIL, and the Return line is traced on both paths.
  try {
    // Every user gets the language of the medium.
    *opdwLcid = 0;
    hr = LocalizationHelper().GetUserPreferredLanguage(nUserID, opdwLcid);
  } catch (...) {
    hr = DbInvalid(source, u"Unexpected exception.", E_FAIL);
  }
  tosharn::TraceLine(eCatService, u"%s:Return.", source);
  return hr;
}

// Unlike SetStudyDiagnosis, this returns a failure code, so callers must be ready for an error
// when they try to save a language.
STDMETHODIMP CVyKSalBackendDb::SetUserPreferredLanguage(LONG, ULONG) { return E_NOTIMPL; }

// ---- diagram database ----

STDMETHODIMP CVyKSalBackendDiagramDb::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendDiagramDb)) ? S_OK : S_FALSE;
}

HRESULT CVyKSalBackendDiagramDb::NoDocuments(const char16_t* source, ULONG inStudyId, ULONG* opnCount,
                                             tagVyKSalScanDocument** opp) {
  // The order matters: the pointers are checked first, then the outputs are cleared, and only then
  // is the study id tested. A call with study id 0 therefore fails but still leaves a count of 0
  // and a null array.
  if (opnCount == nullptr || opp == nullptr)
    return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendDiagramDb), source,
                                u"Invalid argument(s): opnCount and oppScanDocument. Null pointer(s).");
  *opnCount = 0;
  *opp = nullptr;
  if (inStudyId == 0) return DiagramInvalid(source, u"Invalid argument: inStudyId = %d.", inStudyId);
  return S_FALSE;
}

// Both list methods give the same answer and differ only in the source name they report.
STDMETHODIMP CVyKSalBackendDiagramDb::GetScanDocumentsForStudy(ULONG inStudyId, ULONG* opnCount,
                                                               tagVyKSalScanDocument** oppScanDocumnt) {
  return NoDocuments(u"CVyKSalBackendDiagramDb::GetScanDocumentsForStudy", inStudyId, opnCount, oppScanDocumnt);
}

STDMETHODIMP CVyKSalBackendDiagramDb::GetScanDocumentsForStudyNoImages(ULONG inStudyId, ULONG* opnCount,
                                                                       tagVyKSalScanDocument** oppScanDocumnt) {
  return NoDocuments(u"CVyKSalBackendDiagramDb::GetScanDocumentsForStudyNoImages", inStudyId, opnCount,
                     oppScanDocumnt);
}

STDMETHODIMP CVyKSalBackendDiagramDb::GetScanDocumentForStudyWithImage(ULONG inStudyId, ULONG inDocId,
                                                                       tagVyKSalScanDocument* opScanDocument) {
  constexpr const char16_t* source = u"CVyKSalBackendDiagramDb::GetScanDocumentForStudyWithImage";
  if (opScanDocument == nullptr)
    return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendDiagramDb), source,
                                u"Invalid argument(s): opnCount and opScanDocument. Null pointer(s).");
  // The whole record is zeroed before the ids are checked, so it is blank on errors too. Pointers
  // the caller left in it are overwritten, not freed.
  std::memset(opScanDocument, 0, sizeof *opScanDocument);
  // The ids are tested one after the other, so when both are 0 only inStudyId is reported.
  if (inStudyId == 0) return DiagramInvalid(source, u"Invalid argument: inStudyId = %d.", inStudyId);
  if (inDocId == 0) return DiagramInvalid(source, u"Invalid argument: inDocId = %d.", inDocId);
  return S_FALSE;
}

// ---- event log ----

STDMETHODIMP CVyKSalBackendEv::InterfaceSupportsErrorInfo(REFIID riid) {
  // The event log class claims error information for its own interface only, following the same
  // pattern as the two classes above.
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendEv)) ? S_OK : S_FALSE;
}
