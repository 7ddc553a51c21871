/*
 * Answers study questions from COM clients out of the one repository, which reads study files when
 * a question first needs them. A method checks its arguments in a fixed order, ids and indexes
 * before or together with pointers, and reports the first bad one as E_INVALIDARG. GUARDED then
 * runs the repository call and maps an exception to E_FAIL with its text. Questions over all
 * studies walk the whole disc, while those naming a study load only that study, so their costs and
 * their failures differ. An S_OK does not promise a result: some look-ups report "not found" as
 * success with nothing written or a null pointer.
 */
#include <Brennick/StudyStorageRepository.h>

#include "VyKLoaders.h"

namespace {

// Used inside GUARDED only, as obtaining the instance may throw.
CStudyStorageRepository& Repository() { return CStudyStorageRepository::Instance(); }

// Sets the error object and returns the HRESULT in one step, so a check can be a single return
// statement. It serves argument errors only; failures of the repository go through Guarded.
HRESULT Invalid(const char16_t* source, const char16_t* text) {
  return _AtlModule.ErrorW(E_INVALIDARG, IID_IVyKStudyLoader, source, text);
}

// Ids start at 1 for these checks: 0 and negative values are refused before the disc is touched.
constexpr const char16_t* kStudyIdText = u"Invalid Parameter inStudyId. Must be greater than zero.";
constexpr const char16_t* kRecordText = u"Invalid Parameter opRecord cannot be NULL .";
constexpr const char16_t* kListText = u"Invalid Parameter(s). opCnt cannot be 0. oppRecords cannot be NULL.";
constexpr const char16_t* kStudyListText = u"Invalid Parameter(s). opCnt cannot be 0, oppRecords cannot be NULL .";
// Shared by the paged id lists, where one text covers both a negative start and a null count
// pointer.
constexpr const char16_t* kIndexText = u"Invalid argument index and/or count. inFrom should be >= 0.";

}  // namespace

#define SOURCE(method) u"CVyKStudyLoader::" #method
// The body is pasted into a lambda as statements, so it may be a call or a whole block. It must
// not return a value, and a comma outside parentheses would split it into extra macro arguments.
#define GUARDED(method, body) brennick::Guarded(IID_IVyKStudyLoader, SOURCE(method), [&] { body; })

STDMETHODIMP CVyKStudyLoader::InterfaceSupportsErrorInfo(REFIID riid) {
  // Must name the interface whose id Invalid and GUARDED report, or clients would ignore the error
  // object.
  return IsEqualGUID(riid, IID_IVyKStudyLoader) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKStudyLoader::Log(BSTR* ostrStream) {
  if (!ostrStream) return Invalid(SOURCE(Log), u"Invalid Parameter. ostrStream cannot be NULL.");
  *ostrStream = SysAllocString(u"");
  // This is a failure without an error object: the plain code is returned, past Invalid and
  // Guarded.
  return *ostrStream ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CVyKStudyLoader::GetStudyIds(LONG* opCnt, LONG** oppStudyIds) {
  if (!opCnt) return Invalid(SOURCE(GetStudyIds), u"Invalid Parameter. opnCount cannot be NULL.");
  if (!oppStudyIds) return Invalid(SOURCE(GetStudyIds), u"Invalid Parameter. oppStudyIds cannot be NULL.");
  // Nothing is written until the list is known to be whole, so a failed walk leaves the outputs as
  // the caller had them. A disc with no readable study gives S_OK, count 0 and null.
  return GUARDED(GetStudyIds, Repository().GetStudyIds(opCnt, oppStudyIds));
}

STDMETHODIMP CVyKStudyLoader::GetAllProcedureTypes(LONG* opCnt, tagVyKProcedureType** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllProcedureTypes), kListText);
  // The repository keeps one record for each id over all studies, so a type used by ten studies is
  // listed once. The records come in ascending id order.
  return GUARDED(GetAllProcedureTypes, Repository().GetAllProcedureTypes(opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetAllBodyParts(LONG* opCnt, tagVyKBodyPart** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllBodyParts), kListText);
  return GUARDED(GetAllBodyParts, Repository().GetAllBodyParts(opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetAllContexts(LONG* opCnt, tagVyKContext** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllContexts), kListText);
  // Answers two fixed records, with ids 0 and 1, without looking at any study, so it works even
  // when the disc cannot be read.
  return GUARDED(GetAllContexts, Repository().GetAllContexts(opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetAllDiagnosisWithStatus(tagEVyKBSDiagnosisStatus ieStatus, LONG* opCnt,
                                                        tagVyKDiagnosis** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllDiagnosisWithStatus), kListText);
  // The status is compared for equality as a number; a value no diagnosis has gives S_OK with
  // count 0 and null.
  return GUARDED(GetAllDiagnosisWithStatus,
                 Repository().GetAllDiagnosisWithStatus(int32_t(ieStatus), opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetDiagnosisWithId(LONG inDiagnosisId, tagVyKDiagnosis* opRecord) {
  if (inDiagnosisId < 1)
    return Invalid(SOURCE(GetDiagnosisWithId), u"Invalid Parameter inDiagnosisId. Must be greater than zero.");
  if (!opRecord) return Invalid(SOURCE(GetDiagnosisWithId), kRecordText);
  // A diagnosis already read is answered at once; otherwise the studies not read yet are walked
  // first, which can take long on a slow disc.
  return GUARDED(GetDiagnosisWithId, Repository().GetDiagnosisWithId(inDiagnosisId, opRecord));
}

STDMETHODIMP CVyKStudyLoader::GetPatientWithId(LONG inPatientId, tagVyKPatient* opRecord) {
  if (inPatientId < 1)
    return Invalid(SOURCE(GetPatientWithId), u"Invalid Parameter inPatientId. Must be greater than zero.");
  if (!opRecord) return Invalid(SOURCE(GetPatientWithId), kRecordText);
  // Looks among the patients already read before walking the disc, as GetDiagnosisWithId does.
  return GUARDED(GetPatientWithId, Repository().GetPatientWithId(inPatientId, opRecord));
}

STDMETHODIMP CVyKStudyLoader::GetPatientForStudyId(LONG inStudyId, tagVyKPatient* opRecord) {
  if (inStudyId < 1) return Invalid(SOURCE(GetPatientForStudyId), kStudyIdText);
  if (!opRecord) return Invalid(SOURCE(GetPatientForStudyId), kRecordText);
  // Loads just this study's file, so a damaged study elsewhere on the disc does not affect the
  // answer.
  return GUARDED(GetPatientForStudyId, Repository().GetPatientForStudyId(inStudyId, opRecord));
}

STDMETHODIMP CVyKStudyLoader::GetStudyWithId(LONG inStudyId, tagVyKStudy* opRecord) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyWithId), kStudyIdText);
  if (!opRecord) return Invalid(SOURCE(GetStudyWithId), kRecordText);
  return GUARDED(GetStudyWithId, Repository().GetStudyWithId(inStudyId, opRecord));
}

STDMETHODIMP CVyKStudyLoader::GetStudiesForPatientId(LONG inPatientId, LONG* opCnt, tagVyKStudy** oppRecords) {
  if (inPatientId < 1)
    return Invalid(SOURCE(GetStudiesForPatientId), u"Invalid Parameter inPatientId. Must be greater than zero.");
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetStudiesForPatientId), kStudyListText);
  // Needs every study, since any may belong to the patient. A patient without studies gives S_OK,
  // count 0 and null; if copying one record fails, those already copied are freed and the call
  // fails.
  return GUARDED(GetStudiesForPatientId, Repository().GetStudiesForPatientId(inPatientId, opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetStudyStatus(LONG inStudyId, StudyStateEnum* opStatus) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyStatus), kStudyIdText);
  if (!opStatus) return Invalid(SOURCE(GetStudyStatus), u"Invalid Parameter opStatus cannot be NULL .");
  // The status goes through a local, as the repository writes an int32_t and not the enum. If the
  // study cannot be loaded the exception skips the assignment, and *opStatus keeps its old value.
  return GUARDED(GetStudyStatus, {
    int32_t status = 0;
    Repository().GetStudyStatus(inStudyId, &status);
    *opStatus = static_cast<StudyStateEnum>(status);
  });
}

STDMETHODIMP CVyKStudyLoader::GetAllFacilities(LONG* opCnt, tagVyKFacility** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllFacilities), kListText);
  return GUARDED(GetAllFacilities, Repository().GetAllFacilities(opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetAllSources(LONG* opCnt, tagVyKSource** oppRecords) {
  if (!opCnt || !oppRecords) return Invalid(SOURCE(GetAllSources), kListText);
  return GUARDED(GetAllSources, Repository().GetAllSources(opCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetSourceContexts(BSTR ibstrSourceCode, LONG* opnQueryContextId,
                                                LONG* opnAccessorContextId) {
  if (!ibstrSourceCode)
    return Invalid(SOURCE(GetSourceContexts), u"Invalid Parameter ibstrSourceCode. Must not be NULL.");
  if (!opnQueryContextId || !opnAccessorContextId)
    return Invalid(SOURCE(GetSourceContexts),
                   u"Invalid Parameter(s). opnQueryContextId cannot be NULL, opnAccessorContextId cannot be NULL .");
  // The string is built from the BSTR's stored length, so a NUL inside the code does not cut it.
  // It is built within the guarded body, so running out of memory there becomes E_FAIL too.
  return GUARDED(GetSourceContexts,
                 Repository().GetSourceContexts(std::u16string(ibstrSourceCode, SysStringLen(ibstrSourceCode)),
                                                opnQueryContextId, opnAccessorContextId));
}

STDMETHODIMP CVyKStudyLoader::GetStudyProcedureTypes(LONG inStudyId, LONG* opnCnt, tagVyKProcedureType** oppRecords) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyProcedureTypes), kStudyIdText);
  if (!opnCnt || !oppRecords) return Invalid(SOURCE(GetStudyProcedureTypes), kStudyListText);
  // Only this study's types, copied from its own file's list; GetAllProcedureTypes gives those of
  // the whole disc.
  return GUARDED(GetStudyProcedureTypes, Repository().GetStudyProcedureTypes(inStudyId, opnCnt, oppRecords));
}

STDMETHODIMP CVyKStudyLoader::GetStudyPresentationIds(LONG inStudyId, LONG inFrom, LONG* iopnCount,
                                                      GUID** oppStudyPresentationIds) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyPresentationIds), kStudyIdText);
  if (inFrom < 0 || !iopnCount) return Invalid(SOURCE(GetStudyPresentationIds), kIndexText);
  if (!oppStudyPresentationIds)
    return Invalid(SOURCE(GetStudyPresentationIds), u"Invalid Parameter. oppStudyPresentationIds cannot be NULL.");
  // With 5 presentations, inFrom 2 gives the last 3 ids and inFrom 5 gives count 0. An inFrom past
  // the end, such as 6, is no error either: count 0 and a null array.
  return GUARDED(GetStudyPresentationIds,
                 Repository().GetStudyPresentationIds(inStudyId, inFrom, iopnCount, oppStudyPresentationIds));
}

STDMETHODIMP CVyKStudyLoader::GetStudyPresentationCount(LONG inStudyId, LONG* opnCount) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyPresentationCount), kStudyIdText);
  if (!opnCount) return Invalid(SOURCE(GetStudyPresentationCount), u"Invalid Parameter. opnCount cannot be NULL.");
  // The repository sets the count to 0 before loading the study, so a failed call leaves 0 there,
  // not an old value.
  return GUARDED(GetStudyPresentationCount, Repository().GetStudyPresentationCount(inStudyId, opnCount));
}

STDMETHODIMP CVyKStudyLoader::GetStudyPresentation(LONG inStudyId, GUID iStudyPresentationId,
                                                   tagStudyPresentationInfo** oppStudyPresentationInfo) {
  if (inStudyId < 1) return Invalid(SOURCE(GetStudyPresentation), kStudyIdText);
  if (!oppStudyPresentationInfo)
    return Invalid(SOURCE(GetStudyPresentation), u"Invalid Parameter. oppStudyPresentationInfo cannot be NULL.");
  // The ids are compared byte for byte and the first match is copied into a new record.
  return GUARDED(GetStudyPresentation,
                 Repository().GetStudyPresentation(inStudyId, iStudyPresentationId, oppStudyPresentationInfo));
}

STDMETHODIMP CVyKStudyLoader::GetImageInfoForStudy(LONG inStudyId, ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo) {
  if (inStudyId < 1) return Invalid(SOURCE(GetImageInfoForStudy), kStudyIdText);
  if (!opnSize || !oppImageInfo)
    return Invalid(SOURCE(GetImageInfoForStudy),
                   u"Invalid Parameter(s). opnSize cannot be 0, oppImageInfo cannot be NULL");
  // The image paths are already absolute. One that would leave the study's folder, or not fit its
  // field, is an empty text, so a caller must test for that before opening it.
  return GUARDED(GetImageInfoForStudy, Repository().GetImageInfoForStudy(inStudyId, opnSize, oppImageInfo));
}

STDMETHODIMP CVyKStudyLoader::GetSequencerFileInfoForStudy(LONG inStudyId, tagVyKBSSequencerFileInfo* opSeqFileInfo) {
  if (inStudyId < 1) return Invalid(SOURCE(GetSequencerFileInfoForStudy), kStudyIdText);
  if (!opSeqFileInfo)
    return Invalid(SOURCE(GetSequencerFileInfoForStudy), u"Invalid Parameter opSeqFileInfo cannot be NULL");
  // The paths in this record were made absolute and checked when the study was loaded, as the
  // image paths were.
  return GUARDED(GetSequencerFileInfoForStudy, Repository().GetSequencerFileInfoForStudy(inStudyId, opSeqFileInfo));
}

STDMETHODIMP CVyKStudyLoader::GetFlagInfoForStudy(LONG inStudyId, ULONG* opnCount, tagBSImgId** oppImgs) {
  if (inStudyId < 1) return Invalid(SOURCE(GetFlagInfoForStudy), kStudyIdText);
  if (!opnCount || !oppImgs)
    return Invalid(SOURCE(GetFlagInfoForStudy), u"Invalid Parameter(s). opnCount cannot be 0, oppImgs cannot be NULL");
  return GUARDED(GetFlagInfoForStudy, Repository().GetFlagInfoForStudy(inStudyId, opnCount, oppImgs));
}

STDMETHODIMP CVyKStudyLoader::GetBookmarkIds(LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppBookmarkIds) {
  if (inStudyId < 1) return Invalid(SOURCE(GetBookmarkIds), kStudyIdText);
  if (inFrom < 0 || !iopnCount) return Invalid(SOURCE(GetBookmarkIds), kIndexText);
  if (!oppBookmarkIds) return Invalid(SOURCE(GetBookmarkIds), u"Invalid Parameter. oppBookmarkIds cannot be NULL.");
  // Pages like GetStudyPresentationIds: the answer is the tail of the list from inFrom on.
  return GUARDED(GetBookmarkIds, Repository().GetBookmarkIds(inStudyId, inFrom, iopnCount, oppBookmarkIds));
}

STDMETHODIMP CVyKStudyLoader::GetBookmarkCount(LONG inStudyId, LONG* opnCount) {
  if (inStudyId < 1) return Invalid(SOURCE(GetBookmarkCount), kStudyIdText);
  if (!opnCount) return Invalid(SOURCE(GetBookmarkCount), u"Invalid Parameter. opnCount cannot be NULL.");
  return GUARDED(GetBookmarkCount, Repository().GetBookmarkCount(inStudyId, opnCount));
}

STDMETHODIMP CVyKStudyLoader::GetBookmark(LONG inStudyId, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark) {
  if (inStudyId < 1) return Invalid(SOURCE(GetBookmark), kStudyIdText);
  if (!oppBookmark) return Invalid(SOURCE(GetBookmark), u"Invalid Parameter. oppBookmark cannot be NULL.");
  // The stored list is walked to its end, and a later match replaces the copy made for an earlier
  // one.
  return GUARDED(GetBookmark, Repository().GetBookmark(inStudyId, iBookmarkId, oppBookmark));
}

STDMETHODIMP CVyKStudyLoader::GetSeqOrderFileLocation(LONG inStudyId, tagBSFileExInfo* opFileInfo,
                                                      char* obFileExists) {
  if (inStudyId < 1) return Invalid(SOURCE(GetSeqOrderFileLocation), kStudyIdText);
  if (!opFileInfo || !obFileExists)
    return Invalid(SOURCE(GetSeqOrderFileLocation),
                   u"Invalid Parameter(s). opFileInfo cannot be NULL. obFileExists cannot be NULL.");
  // The flag gets 1 or 0 by looking at the disc during this call. When a folder on the way cannot
  // be read the call fails instead of saying 0, as the file may be there; the record has already
  // been filled by then.
  return GUARDED(GetSeqOrderFileLocation, Repository().GetSeqOrderFileLocation(inStudyId, opFileInfo, obFileExists));
}
