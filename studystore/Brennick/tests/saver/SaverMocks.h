/*
 * Lets the saver tests script the server's answers call by call. A method without an expectation
 * or default action returns gmock's zero value, which for HRESULT is S_OK, and writes no
 * out-parameter, so a test has to supply the out-values as well as the result. Argument 0 is the
 * session except in ReservedInfoMethod and GetLastError, so SetArgPointee indices for the other
 * methods start at 1. Because each method is marked override, a signature that drifts from its
 * interface stops the build instead of leaving a call unmocked.
 */
#pragma once
// GoogleMock forms of the study, its second info and teaching-album interfaces
// and the patient, in slot order (written from the interface declarations).
// The session and user are <Kalvorn/testing/SessionMocks.h>'s.
#include <Kalvorn/testing/ComMock.h>
#include <Kalvorn/testing/SessionMocks.h>
#include <VyKSalUsers.h>

// The vtable layout comes from IVyKSalStudy, not from the order of these lines; keeping them in
// slot order only makes comparing the two easy. No Calltype is given, so the mock fits targets
// where STDMETHODCALLTYPE does not change a function's type; 32-bit Windows would need it on each
// line.
class MockSalStudy : public CComMock<IVyKSalStudy> {
 public:
  MOCK_METHOD(HRESULT, GetStudyId, (IVyKSalSession*, LONG*), (override));
  // Delivers the enum itself, not a stored number, so an action sets for example eReported and
  // never the 7 or 3 that a disc or an archive stores for it.
  MOCK_METHOD(HRESULT, GetStatus, (IVyKSalSession*, StudyStateEnum*), (override));
  MOCK_METHOD(HRESULT, GetOpenStatus, (IVyKSalSession*, StudyOpenStatusEnum*), (override));
  // A DATE is a double that counts days from 30 December 1899, with the time of day as the
  // fraction: 2.5 is noon on 1 January 1900.
  MOCK_METHOD(HRESULT, GetExamDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetPriority, (IVyKSalSession*, StudyPriorityEnum*), (override));
  MOCK_METHOD(HRESULT, GetStudyClassId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetExAttributes, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetStudyContextId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetScheduleDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetRisStatus, (IVyKSalSession*, LONG*), (override));
  // By COM's rule the caller frees a BSTR it receives. An action that may run more than once must
  // therefore allocate a new string on each call; SetArgPointee with one stored BSTR would hand
  // out the same, already freed string the second time. This holds for the other BSTR* results
  // too.
  MOCK_METHOD(HRESULT, GetAccessionNumber, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetNumberOfImages, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetSeriesCount, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPublicId, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetWorkGroup, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetModality, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetSource, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPerformerFullName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetReferringFullName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetRadiologistFullName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetReportedByFullName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetStudyLocation, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetStudyIndications, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetStudyDiagnosis, (IVyKSalSession*, BSTR*), (override));
  // Has no session and no out-parameter; it has to be mocked all the same, since the class would
  // stay abstract with a pure method left over.
  MOCK_METHOD(HRESULT, ReservedInfoMethod, (LONG, LONG), (override));
  // The interface pointer goes out through argument 2 and must carry a reference for the caller,
  // so an action calls AddRef before it returns; otherwise the caller's Release takes away a
  // reference it was never given.
  MOCK_METHOD(HRESULT, GetPatient, (IVyKSalSession*, REFIID, void**), (override));
  MOCK_METHOD(HRESULT, GetOriginalStudyId, (IVyKSalSession*, LONG*), (override));
  // The answer is a single char here, while MockSalPatient's method of the same name writes a
  // LONG. A hand-written action must store through the right width, so the two cannot share one.
  MOCK_METHOD(HRESULT, HasAtLeastOneQAIssue, (IVyKSalSession*, char*), (override));
  // Count in argument 1, array in argument 2. The callee allocates the array and the caller frees
  // it, so an action gives out task memory and not the address of a local or static array.
  MOCK_METHOD(HRESULT, GetFlagInfo, (IVyKSalSession*, ULONG*, tagBSImgId**), (override));
  MOCK_METHOD(HRESULT, SetFlagStatus, (IVyKSalSession*, tagBSImgId, char), (override));
  // Arguments 2 and 3 have the same types as arguments 4 and 5. Swapping the two pairs still
  // compiles, so only matchers on the positions can show that a caller mixed them up.
  MOCK_METHOD(HRESULT, ChangeStudyStatus, (IVyKSalSession*, StudyStateEnum, ULONG, IVyKSalDiagnosisInfo**, ULONG, IVyKSalDiagnosisInfo**, char, IVyKSalUser*, char), (override));
  MOCK_METHOD(HRESULT, GetNumberOfProcedureTypes, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetProcedureTypesIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  // The result is an array of interface pointers, so two things pass to the caller: the array's
  // memory and one reference on each element. The requested interface is argument 2, the array
  // argument 3.
  MOCK_METHOD(HRESULT, GetProcedureTypesInfo, (IVyKSalSession*, ULONG*, REFIID, IUnknown***), (override));
  MOCK_METHOD(HRESULT, GetNumberOfBodyParts, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetBodyPartsIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  MOCK_METHOD(HRESULT, GetBodyPartsInfo, (IVyKSalSession*, ULONG*, REFIID, IUnknown***), (override));
  MOCK_METHOD(HRESULT, GetAdmissionId, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPlaceOrderNum, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetFillerOrderNum, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetRequestedProcId, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetCreationDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetReportedDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetReviewedDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetTranscribedDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetDictatedDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetPatientLocationCode, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientClassCode, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetRadilogistAssignedId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetReferringPhysId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetRequestingPhysId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetReadingPhysId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPerformerPhysId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPerformerId, (IVyKSalSession*, LONG*), (override));
  // One action without a matcher on argument 1 gives the same text for every field number; match
  // the number where a test must tell the fields apart.
  MOCK_METHOD(HRESULT, GetCustomField, (IVyKSalSession*, LONG, BSTR*), (override));
  MOCK_METHOD(HRESULT, OpenStudy, (IVyKSalSession*, char, char, StudyOpenStatusEnum*, LONG*), (override));
  MOCK_METHOD(HRESULT, CloseStudy, (IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, GetImageInfoForStudy, (IVyKSalSession*, ULONG*, tagVyKBSImageInfo**), (override));
  // Fills a struct that the caller owns, unlike GetImageInfoForStudy above, which gives out an
  // allocated array. Nothing is to be allocated for the struct itself.
  MOCK_METHOD(HRESULT, GetSequencerFileInfoForStudy, (IVyKSalSession*, tagVyKBSSequencerFileInfo*), (override));
  MOCK_METHOD(HRESULT, LockStudy, (IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, GetStudyPresentationIds, (IVyKSalSession*, LONG, LONG*, GUID**), (override));
  MOCK_METHOD(HRESULT, GetStudyPresentationCount, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetStudyPresentation, (IVyKSalSession*, GUID, tagStudyPresentationInfo**), (override));
  // The struct arrives by value. Matching it against a whole value needs an operator== for the
  // type; Field or Truly matchers can check single members without one.
  MOCK_METHOD(HRESULT, AddStudyPresentation, (IVyKSalSession*, tagStudyPresentationInfo), (override));
  MOCK_METHOD(HRESULT, GetBookmarkIds, (IVyKSalSession*, LONG, LONG*, GUID**), (override));
  MOCK_METHOD(HRESULT, GetBookmarkCount, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetBookmark, (IVyKSalSession*, GUID, tagBookmarkAttributes**), (override));
  MOCK_METHOD(HRESULT, AddBookmark, (IVyKSalSession*, tagBookmarkAttributes), (override));
  MOCK_METHOD(HRESULT, GetFileName, (IVyKSalSession*, tagEKalvornFileType, tagBSFileExInfo*), (override));
  MOCK_METHOD(HRESULT, GetSeqOrderFileLocation, (IVyKSalSession*, char, tagBSFileExInfo*, char*), (override));
  MOCK_METHOD(HRESULT, SetRefreshReason, (IVyKSalSession*, ULONG), (override));
  MOCK_METHOD(HRESULT, GetRefreshReason, (IVyKSalSession*, ULONG*), (override));
  MOCK_METHOD(HRESULT, Refresh, (IVyKSalSession*, ULONG), (override));
  MOCK_METHOD(HRESULT, AddImage, (IVyKSalSession*, BSTR, BSTR, BSTR, int, int), (override));
  MOCK_METHOD(HRESULT, GetMiscFileName, (IVyKSalSession*, BSTR, BSTR, tagBSFileExInfo*), (override));
  MOCK_METHOD(HRESULT, GetMiscEntriesCount, (IVyKSalSession*, BSTR, BSTR, LONG*), (override));
  MOCK_METHOD(HRESULT, AddMiscEntry, (IVyKSalSession*, BSTR, LONG, tagVyKPacsDictionaryEntry*), (override));
  MOCK_METHOD(HRESULT, DeleteMiscFile, (IVyKSalSession*, BSTR), (override));
  // Nine arguments, of which the results are the count at index 7 and the entry array at index 8;
  // the strings and dictionary entries before them are passed by the caller.
  MOCK_METHOD(HRESULT, GetMiscEntries, (IVyKSalSession*, BSTR, BSTR, LONG, tagVyKPacsDictionaryEntry*, LONG, BSTR*, LONG*, tagVyKMiscEntry**), (override));
  MOCK_METHOD(HRESULT, DeleteImage, (IVyKSalSession*, BSTR, char), (override));
  // Not interchangeable with OpenStudy although both take five arguments: the open status is at
  // index 2 here and at index 3 there, where this method has a ULONG*.
  MOCK_METHOD(HRESULT, OpenStudy2, (IVyKSalSession*, ULONG, StudyOpenStatusEnum*, ULONG*, LONG*), (override));
  // The extra char moves the count to index 2 and the array to index 3, one further than in
  // GetImageInfoForStudy.
  MOCK_METHOD(HRESULT, GetImageInfoForStudy2, (IVyKSalSession*, char, ULONG*, tagVyKBSImageInfo**), (override));
  // Takes the arguments of GetMiscEntries and one more, a DATE** at index 9. An action that sets
  // entries should set this array too, or the caller's pointer keeps whatever it held.
  MOCK_METHOD(HRESULT, GetMiscEntries2, (IVyKSalSession*, BSTR, BSTR, LONG, tagVyKPacsDictionaryEntry*, LONG, BSTR*, LONG*, tagVyKMiscEntry**, DATE**), (override));
  // Without a session the indices start with the LONGLONG* at 0. Within the class this name hides
  // the Win32 function, which then needs the :: prefix.
  MOCK_METHOD(HRESULT, GetLastError, (LONGLONG*, BSTR*, BSTR*), (override));
  // Same indices as GetImageInfoForStudy but another element type, so an array built as
  // tagVyKBSImageInfo cannot be given out here.
  MOCK_METHOD(HRESULT, GetImageInfoForStudy3, (IVyKSalSession*, ULONG*, tagVyKBSImageInfo3**), (override));
  MOCK_METHOD(HRESULT, SetDiagnosis, (IVyKSalSession*, ULONG, IVyKSalDiagnosisInfo**), (override));
  MOCK_METHOD(HRESULT, LockReporting, (IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, UnlockReporting, (IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, AddBookmarkWithData, (IVyKSalSession*, tagBookmarkAttributes, BYTE*, ULONG), (override));
  // Eleven arguments: three pairs of buffer and length at indices 2 to 7, then three BSTR* results
  // at 8, 9 and 10. The pairs share their types, so a mix-up shows only through matchers on each
  // position.
  MOCK_METHOD(HRESULT, AddStudyPresentationWithData, (IVyKSalSession*, tagStudyPresentationInfo, BYTE*, LONG, BYTE*, LONG, BYTE*, LONG, BSTR*, BSTR*, BSTR*), (override));
  MOCK_METHOD(HRESULT, DeleteImageByInfo, (IVyKSalSession*, tagVyKBSImageInfo, char), (override));
  // The buffer comes before its size here, the reverse of the count-then-array order of methods
  // such as GetFlagInfo.
  MOCK_METHOD(HRESULT, GetBookmarkData, (IVyKSalSession*, tagBookmarkAttributes, BYTE**, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetCADSRFileLocation, (IVyKSalSession*, char, ULONG*, tagVyKBSCadSRInfo**, char*), (override));
  MOCK_METHOD(HRESULT, SaveSeqOrderWithData, (IVyKSalSession*, tagSeqOrderDescriptor, BYTE*, ULONG), (override));
};

// A separate mock from MockSalStudy, so expectations set on one say nothing about calls that
// arrive at the other.
class MockSalStudyInfo2 : public CComMock<IVyKSalStudyInfo2> {
 public:
  MOCK_METHOD(HRESULT, HasNonImageInformation, (IVyKSalSession*, LONG, char*), (override));
  MOCK_METHOD(HRESULT, GetStudyDate, (IVyKSalSession*, LONG, DATE*), (override));
  MOCK_METHOD(HRESULT, GetReadingPhysicianIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  MOCK_METHOD(HRESULT, GetPerformingPhysicianIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  MOCK_METHOD(HRESULT, GetPerformerIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  MOCK_METHOD(HRESULT, GetContextInfo, (IVyKSalSession*, REFIID, void**), (override));
  MOCK_METHOD(HRESULT, GetSourceInfo, (IVyKSalSession*, REFIID, void**), (override));
  MOCK_METHOD(HRESULT, GetFacilityInfo, (IVyKSalSession*, REFIID, void**), (override));
  MOCK_METHOD(HRESULT, HasWriteLock, (IVyKSalSession*, char*), (override));
  MOCK_METHOD(HRESULT, GetStudyUid, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetLoadingState, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, SetLoadingState, (IVyKSalSession*, ULONG), (override));
  // Adds a LONG* at index 2 to what MockSalStudy's GetOpenStatus delivers; the status stays at
  // index 1.
  MOCK_METHOD(HRESULT, GetOpenStatus2, (IVyKSalSession*, StudyOpenStatusEnum*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetStudyPGPInfo, (IVyKSalSession*, LONG*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetLocationDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetClassDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetDiagnosisIds, (IVyKSalSession*, ULONG*, LONG**), (override));
  MOCK_METHOD(HRESULT, GetStoredOnLocation, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetAllScanDocuments, (IVyKSalSession*, ULONG*, tagVyKSalScanDocument**), (override));
  // Has the signature of GetAllScanDocuments, so the compiler cannot notice when a caller takes
  // the wrong one. Setting Times(0) on the other method pins the choice.
  MOCK_METHOD(HRESULT, GetAllScanDocumentsNoImages, (IVyKSalSession*, ULONG*, tagVyKSalScanDocument**), (override));
  // Takes the document by ULONG at index 1 and fills the caller's own struct at index 2, where the
  // two methods above give out an allocated array.
  MOCK_METHOD(HRESULT, GetScanDocumentWithImage, (IVyKSalSession*, ULONG, tagVyKSalScanDocument*), (override));
};

class MockSalAlbum : public CComMock<IVyKSalStudyTeachingAlbumInfo> {
 public:
  MOCK_METHOD(HRESULT, GetAlbumName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetAlbumNotes, (IVyKSalSession*, BSTR*), (override));
};

// Several names, such as GetPatientId, GetCustomField and GetPatientLocationCode, also exist on
// MockSalStudy with the same parameters. An expectation placed on the wrong object compiles and
// then simply never matches.
class MockSalPatient : public CComMock<IVyKSalPatient> {
 public:
  MOCK_METHOD(HRESULT, GetPatientId, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientBirthDate, (IVyKSalSession*, DATE*), (override));
  MOCK_METHOD(HRESULT, GetPatientFirstName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientMiddleName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientLastName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientGender, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientOtherId, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientMedicalAlerts, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientContrastAllergies, (IVyKSalSession*, BSTR*), (override));
  // This and the next three results are ULONG, while GetPatientId delivers a LONG; an action that
  // writes through the pointer itself has to use the matching type.
  MOCK_METHOD(HRESULT, GetPatientEthnicOriginId, (IVyKSalSession*, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientLocationId, (IVyKSalSession*, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientClassId, (IVyKSalSession*, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientExAttributes, (IVyKSalSession*, ULONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientPregnacyStatus, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetPatientPublicId, (IVyKSalSession*, BSTR*), (override));
  // Count at index 1 and array at index 2; the array passes to the caller, so it has to come from
  // the task allocator for the caller to free it.
  MOCK_METHOD(HRESULT, GetPatientPublicIdList, (IVyKSalSession*, ULONG*, tagVyKPatientPublicId**), (override));
  MOCK_METHOD(HRESULT, GetPatientLocationCode, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientClassCode, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetCustomField, (IVyKSalSession*, LONG, BSTR*), (override));
  MOCK_METHOD(HRESULT, IsTeachingPatient, (IVyKSalSession*, UCHAR*), (override));
  MOCK_METHOD(HRESULT, EnumStudies, (IVyKSalSession*, REFIID, void**), (override));
  // The context at index 1 is an input that the mock only borrows; the text goes out at index 2.
  MOCK_METHOD(HRESULT, GetPatientPublicIdForContext, (IVyKSalSession*, IVyKSalContextInfo*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientPregnacyStatusDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientEthnicOriginDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientEthnicOriginCode, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientCurrentLocationDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPatientCurrentClassDescription, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, HasAtLeastOneQAIssue, (IVyKSalSession*, LONG*), (override));
};

// Six of these methods deliver one BSTR through the same signature. Giving each its own text in a
// test makes it visible when the caller reads one path or file name in place of another.
class MockSequencerConfiguration : public CComMock<IVyKSalSequencerConfiguration> {
 public:
  MOCK_METHOD(HRESULT, GetScriptDictionaryFileName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetScriptsPath, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetPrivateScriptFileName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetScriptsIndexFileName, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetScriptsInfo, (IVyKSalSession*, ULONG*, tagSZekDSScriptCollectionAddParam**), (override));
  // Both the array and each string in it pass to the caller, so the array needs task memory and
  // every element its own SysAllocString.
  MOCK_METHOD(HRESULT, GetScriptsModalities, (IVyKSalSession*, ULONG*, BSTR**), (override));
  MOCK_METHOD(HRESULT, GetScriptsSysPath, (IVyKSalSession*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetScriptsSitePath, (IVyKSalSession*, BSTR*), (override));
  // Two independent lists, each as count and array: indices 1 and 2, then 3 and 4. Both pairs have
  // the same types, so give them different lengths to expose a swap.
  MOCK_METHOD(HRESULT, GetMetadataTags, (IVyKSalSession*, ULONG*, ULONG**, ULONG*, ULONG**), (override));
  MOCK_METHOD(HRESULT, GetMetadataCompatibilityMode, (IVyKSalSession*, CHAR*), (override));
};
