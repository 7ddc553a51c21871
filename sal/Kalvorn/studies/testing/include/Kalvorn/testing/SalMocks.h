/*
 * Lets a test script the HRESULT and outputs of each backend, database, server, collection, info
 * and event call, and check the arguments that arrive. The classes hold no behaviour of their own:
 * a call runs the matching EXPECT_CALL or ON_CALL action, and with none set GoogleMock returns
 * zero, which is S_OK, and leaves the out-parameters unwritten. Expectations therefore have to be
 * in place before the code under test runs, with an action for each output that code reads.
 * FakeSalServer hands out mocks of the backend, database and server interfaces, so expectations
 * set on its members reach whoever asks it for those interfaces.
 */
#pragma once
// GoogleMock forms of the interfaces the study and patient objects call. Each
// counts its references and answers QueryInterface for its own interface.
#include <Kalvorn/testing/ComMock.h>

// FakeSalServer::GetBackendPacs hands out its pacs object under this interface while hasPacs is
// set, and null otherwise. Each method is marked override, so a changed interface signature stops
// the build here instead of leaving a mock that is never called.
class MockVyKSalBackendPacs : public CComMock<IVyKSalBackendPacs> {
 public:
  // The cookie is argument 3, counting from 0. With SetArgPointee<3>(7) the caller receives cookie
  // 7, and the test can then expect 7 in Unadvise and SetFilter. The mock takes no reference on
  // ipSink, so a test that saves the pointer to raise events later must AddRef it.
  MOCK_METHOD(HRESULT, Advise, (LONGLONG inFilter, GUID* iRiid, IUnknown* ipSink, ULONG* opnCookie), (override));
  // The interface id comes as a pointer, so a plain equality matcher compares addresses. Wrap the
  // expected GUID in Pointee to compare its value.
  MOCK_METHOD(HRESULT, Unadvise, (GUID* iRiid, ULONG inCookie), (override));
  MOCK_METHOD(HRESULT, SetFilter, (LONGLONG inFilter, GUID* iRiid, ULONG inCookie), (override));
  MOCK_METHOD(HRESULT, Hold, (), (override));
  MOCK_METHOD(HRESULT, Resume, (), (override));
  // The action has to set both the count (argument 2) and the array (argument 3). If only the
  // array is set, the caller still sees whatever count it started with.
  MOCK_METHOD(HRESULT, GetClients, (GUID* iSinkIID, GUID* iRiid, ULONG* opnCount, IUnknown*** opapClients, ULONG inMaxCount), (override));
  MOCK_METHOD(HRESULT, GetNumberOfClients, (GUID* iSinkIID, ULONG* opnClients), (override));
  // The open status (argument 5) and the HRESULT are separate answers, so a test can return S_OK
  // together with any status. The CHAR flags are matched as numbers: an expected '1' means 49 and
  // does not match a passed 1.
  MOCK_METHOD(HRESULT, OpenStudy, (INT inStudyId, INT inUserId, CHAR ibForReporting, CHAR ibOpenLocalCopy, CHAR ibContinueIfStale, StudyOpenStatusEnum* oeOpenStatus), (override));
  MOCK_METHOD(HRESULT, SetBackendTraceLevel, (), (override));
  MOCK_METHOD(HRESULT, CloseStudy, (INT inStudyId), (override));
  // Size and array are arguments 2 and 3 here because of the refresh flag. GetImageInfoForStudy3
  // has no such flag, so there they are 1 and 2.
  MOCK_METHOD(HRESULT, GetImageInfoForStudy, (INT inStudyId, CHAR bForceRefresh, ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo), (override));
  MOCK_METHOD(HRESULT, GetSequencerFileInfoForStudy, (INT inStudyId, tagVyKBSSequencerFileInfo* opSeqFileInfo), (override));
  MOCK_METHOD(HRESULT, LockStudy, (INT inStudyId, INT inUserId), (override));
  MOCK_METHOD(HRESULT, GetFlagInfoForStudy, (LONG inStudyId, ULONG* opnCount, tagBSImgId** oppImgs), (override));
  // The image id is a struct passed by value. Matching it against an expected value needs an
  // operator== for the type; without one, match its members with Field or Truly.
  MOCK_METHOD(HRESULT, SetFlagStatus, (LONG inStudyId, tagBSImgId iImgId, CHAR ibFlag), (override));
  // Matchers run before actions, so Pointee(10) on the count tests the value the caller passed in,
  // even when the action then overwrites it through SetArgPointee<2>.
  MOCK_METHOD(HRESULT, GetStudyPresentationIds, (LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppStudyPresentationIds), (override));
  MOCK_METHOD(HRESULT, GetStudyPresentationCount, (LONG inStudyId, LONG* opnCount), (override));
  MOCK_METHOD(HRESULT, GetStudyPresentation, (LONG inStudyId, GUID iStudyPresentationId, tagStudyPresentationInfo** oppStudyPresentationInfo), (override));
  MOCK_METHOD(HRESULT, AddStudyPresentation, (LONG inStudyId, tagStudyPresentationInfo iStudyPresentationInfo), (override));
  MOCK_METHOD(HRESULT, GetBookmarkIds, (LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppBookmarkIds), (override));
  MOCK_METHOD(HRESULT, GetBookmarkCount, (LONG inStudyId, LONG* opnCount), (override));
  MOCK_METHOD(HRESULT, GetBookmark, (LONG inStudyId, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark), (override));
  MOCK_METHOD(HRESULT, AddBookmark, (LONG inStudyId, tagBookmarkAttributes iBookmark), (override));
  MOCK_METHOD(HRESULT, GetFileName, (LONG inStudyId, tagEKalvornFileType ieSalFileType, tagBSFileExInfo* opFileInfo), (override));
  MOCK_METHOD(HRESULT, GetSeqOrderFileLocation, (LONG inStudyId, CHAR ibForSaving, tagBSFileExInfo* opFileInfo, CHAR* obFileExists), (override));
  // There are three outputs to script: size (2), array (3) and the exists flag (4). Leaving the
  // flag out keeps the caller's initial value, which can hide the case being tested.
  MOCK_METHOD(HRESULT, GetCADSRFileLocation, (LONG inStudyId, CHAR ibForSaving, ULONG* opnSize, tagVyKBSCadSRInfo** oppCadSRInfo, CHAR* obFileExists), (override));
  MOCK_METHOD(HRESULT, CheckStudyForNewImages, (LONG inStudyId, CHAR* opHasNewImages), (override));
  MOCK_METHOD(HRESULT, CheckStudyForNewCadSR, (LONG inStudyId, CHAR* opHasNewCadSR, ULONG* opnSize, tagVyKBSCadSRInfo** oppCadSRInfo), (override));
  MOCK_METHOD(HRESULT, GetNewImageInfoForStudy, (LONG inStudyId, ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo), (override));
  // By COM convention the caller frees a returned BSTR. An action that can run more than once must
  // allocate a new string on each call, since handing out the same one twice leads to a double
  // free.
  MOCK_METHOD(HRESULT, CreateDICOMUid, (tagVyKSalDICOMObjectType iDICOMObjectType, BSTR* opbstrUID), (override));
  // Equality on a BSTR argument compares pointers, not text. To check a path or UID, use a matcher
  // that reads the characters.
  MOCK_METHOD(HRESULT, AddImage, (LONG inStudyId, BSTR ibstrFilePath, BSTR ibstrSeriesUID, BSTR ibstrImageUID, INT inRows, INT inColumns), (override));
  MOCK_METHOD(HRESULT, GetMiscFileName, (LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, tagBSFileExInfo* opFileInfo), (override));
  MOCK_METHOD(HRESULT, GetMiscEntriesCount, (LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG* opCount), (override));
  MOCK_METHOD(HRESULT, AddMiscEntry, (LONG inStudyId, BSTR ibstrPathAndFileName, LONG inCount, tagVyKPacsDictionaryEntry* ipDictionaryEntries), (override));
  MOCK_METHOD(HRESULT, DeleteMiscFile, (LONG inStudyId, BSTR ibstrPathAndFileName), (override));
  // Arguments 0 to 6 are inputs, with the search entries and the read keys each preceded by their
  // length; the count and entries go out through 7 and 8. A matcher on an input array must stay
  // within its length, which may be zero.
  MOCK_METHOD(HRESULT, GetMiscEntries, (LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount, tagVyKMiscEntry** oppReturnedMiscEntries), (override));
  MOCK_METHOD(HRESULT, DeleteImage, (LONG inStudyId, BSTR ibstrFilePath, CHAR ibDeleteImage), (override));
  // MockVyKSalServer has a method of the same name with the session in front, so the count and ids
  // are arguments 0 and 1 here but 1 and 2 there.
  MOCK_METHOD(HRESULT, GetOpenStudyIds, (ULONG* opnCount, LONG** oppnStudyIds), (override));
  // This is a separate mock method from OpenStudy, and an expectation on one does not cover the
  // other. One attribute word takes the place of the three flags, which moves the status to
  // argument 3 and adds further information at 4.
  MOCK_METHOD(HRESULT, OpenStudy2, (INT inStudyId, INT inUserId, ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus, ULONG* opnAdditionalInfo), (override));
  MOCK_METHOD(HRESULT, HasStudyWriteLock, (LONG inStudyId, CHAR* opbHasWriteLock), (override));
  // Creation times are added as argument 9. The count at argument 7 is the only length returned,
  // so a scripted action should give the entries and the times the same number of elements.
  MOCK_METHOD(HRESULT, GetMiscEntries2, (LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount, tagVyKMiscEntry** oppReturnedMiscEntries, DATE** oppCreationTimes), (override));
  MOCK_METHOD(HRESULT, GetImageInfoForStudy3, (INT inStudyId, ULONG* opnSize, tagVyKBSImageInfo3** oppImageInfo), (override));
  MOCK_METHOD(HRESULT, HasLocalCopy, (LONG inStudyId, CHAR* opbHasLocalCopy), (override));
  MOCK_METHOD(HRESULT, GetVersionInfo, (BSTR* opVersionMajor, BSTR* opVersionMinor, BSTR* opBuild), (override));
  MOCK_METHOD(HRESULT, GetFullVersionInfo, (BSTR* opVersionMajorMinorBuild), (override));
  // There is no output besides the HRESULT, so a test can express a refused lock only through the
  // return value, as with LockStudy.
  MOCK_METHOD(HRESULT, LockReportingForUser, (LONG ilStudyId, LONG ilUserId), (override));
  MOCK_METHOD(HRESULT, UnlockReportingForUser, (LONG ilStudyId, LONG ilUserId), (override));
};

// FakeSalServer::GetBackendDb hands out its db object while hasDb is set, and null otherwise.
class MockVyKSalBackendDb : public CComMock<IVyKSalBackendDb> {
 public:
  MOCK_METHOD(HRESULT, CreateNewDiagnosis, (tagEVyKBSDiagnosisStatus ieStatus, LONG inPriority, BSTR ibstrDescription, tagVyKDiagnosis* opDiagnosis), (override));
  // Two lists are passed, each after its own length: new ids at 4 with length 3, removed ids at 6
  // with length 5. With(Args<4, 3>(ElementsAre(5, 9))) checks that exactly 5 and 9 were added,
  // where a matcher on the bare pointer sees only an address.
  MOCK_METHOD(HRESULT, ChangeStudyStatus, (LONG inUserId, LONG inStudyId, StudyStateEnum newStudyStatus, ULONG inNumNew, LONG* ipNewDiagnosis, ULONG inNumRemove, LONG* ipnRemoveDiagnosis, LONG inAssignUserId, CHAR setReadingRadiologist), (override));
  MOCK_METHOD(HRESULT, GetStudyPGPInfo, (LONG inStudyId, LONG* opbIsPGB, LONG* opbIsMaster), (override));
  MOCK_METHOD(HRESULT, GetPatientPregnacyStatusDescription, (LONG ilPatientId, BSTR* opbstrPregnacy), (override));
  MOCK_METHOD(HRESULT, GetPatientEthnicOriginDescription, (LONG ilPatientId, BSTR* opbstrEthnicOrigin), (override));
  MOCK_METHOD(HRESULT, GetPatientEthnicOriginCode, (LONG ilPatientId, BSTR* opbstrEthnicOriginCode), (override));
  MOCK_METHOD(HRESULT, GetPatientCurrentLocationDescription, (LONG ilPatientId, BSTR* opbstrLocation), (override));
  // Keyed by study id, while the current-location method above takes a patient id. Both are LONG,
  // so the compiler accepts a swap; giving the patient and the study different ids in a test, such
  // as 7 and 70, makes a swap show.
  MOCK_METHOD(HRESULT, GetPatientStudyLocationDescription, (LONG ilStudyId, BSTR* opbstrLocation), (override));
  MOCK_METHOD(HRESULT, GetPatientCurrentClassDescription, (LONG ilPatientId, BSTR* opbstrClass), (override));
  MOCK_METHOD(HRESULT, GetPatientStudyClassDescription, (LONG ilStudyId, BSTR* opbstrClass), (override));
  // Texts come from this method and ids from GetStudyDiagnosisIds, each with its own count. A test
  // that needs them to correspond must script both with the same number and order.
  MOCK_METHOD(HRESULT, GetStudyDiagnosis, (LONG ilStudyId, ULONG* opnCount, BSTR** oppbstrDiagnosis), (override));
  MOCK_METHOD(HRESULT, GetStudyDiagnosisIds, (LONG ilStudyId, ULONG* opnCount, LONG** opplDiagnosisIds), (override));
  MOCK_METHOD(HRESULT, SetStudyDiagnosis, (LONG ilStudyId, ULONG ilSize, LONG* iplDiagnosisId), (override));
  MOCK_METHOD(HRESULT, HasAtLeastOneQAIssue, (LONG ilPatientId, LONG* opbHasQAIssue), (override));
  MOCK_METHOD(HRESULT, GetStudySlowestAccessVolumeName, (LONG ilStudyId, BSTR* opbstrVolumeName), (override));
  // The mock does not remember what SetUserPreferredLanguage was given. A round trip needs the
  // test to save argument 1 there and return it through argument 1 here.
  MOCK_METHOD(HRESULT, GetUserPreferredLanguage, (LONG nUserID, ULONG* opdwLcid), (override));
  MOCK_METHOD(HRESULT, SetUserPreferredLanguage, (LONG nUserID, ULONG dwLcid), (override));
};

// FakeSalServer::GetBackendDiagramDb hands out its diagramDb object while hasDiagramDb is set.
// Study ids are ULONG in this interface, so a caller's LONG of -1 arrives as 4294967295.
class MockVyKSalBackendDiagramDb : public CComMock<IVyKSalBackendDiagramDb> {
 public:
  MOCK_METHOD(HRESULT, GetScanDocumentsForStudy, (ULONG inStudyId, ULONG* opnCount, tagVyKSalScanDocument** oppScanDocumnt), (override));
  // Takes the same arguments as GetScanDocumentsForStudy but is mocked separately, so a test can
  // tell which of the two the code chose.
  MOCK_METHOD(HRESULT, GetScanDocumentsForStudyNoImages, (ULONG inStudyId, ULONG* opnCount, tagVyKSalScanDocument** oppScanDocumnt), (override));
  // Fills one struct supplied by the caller at argument 2, so the action assigns a value and
  // allocates no array.
  MOCK_METHOD(HRESULT, GetScanDocumentForStudyWithImage, (ULONG inStudyId, ULONG inDocId, tagVyKSalScanDocument* opScanDocument), (override));
};

// FakeSalServer::GetDatabaseSal hands out its database object with a reference added, unless
// failDatabaseSal holds a failure. The connection string is argument 0 throughout, so other
// arguments count from 1. FakeSalServer::GetConnectionString allocates a new string on each call,
// so the argument has to be matched by text or with a wildcard, not by pointer.
class MockKalvornDatabase : public CComMock<IKalvornDatabase> {
 public:
  MOCK_METHOD(HRESULT, GetAllProcedureTypes, (BSTR ibstrConnection, LONG* opCnt, tagVyKProcedureType** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetAllBodyParts, (BSTR ibstrConnection, LONG* opCnt, tagVyKBodyPart** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetAllContexts, (BSTR ibstrConnection, LONG* opCnt, tagVyKContext** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetAllDiagnosisWithStatus, (BSTR ibstrConnection, tagEVyKBSDiagnosisStatus ieStatus, LONG* opCnt, tagVyKDiagnosis** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetDiagnosisWithId, (BSTR ibstrConnection, LONG inDiagnosisId, tagVyKDiagnosis* opRecord), (override));
  MOCK_METHOD(HRESULT, GetPatientWithId, (BSTR ibstrConnection, LONG inPatientId, tagVyKPatient* opRecord), (override));
  MOCK_METHOD(HRESULT, GetPatientForStudyId, (BSTR ibstrConnection, LONG inStudyId, tagVyKPatient* opRecord), (override));
  // The record is argument 2, with an input flag after it. FakeSalServer::LookupStudyRecord
  // answers from its own map and does not call this method, so expectations here do not change
  // what that lookup finds.
  MOCK_METHOD(HRESULT, GetStudyWithId, (BSTR ibstrConnection, LONG inStudyId, tagVyKStudy* opRecord, CHAR bGetStudyDiagnosisRecord), (override));
  // FakeSalServer::GetStudiesForPatient takes its ids from SetStudiesOfPatient, not from this
  // method.
  MOCK_METHOD(HRESULT, GetStudiesForPatientId, (BSTR ibstrConnection, LONG inPatientId, LONG* opCnt, tagVyKStudy** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetStudyStatus, (BSTR ibstrConnection, LONG inStudyId, StudyStateEnum* opStatus), (override));
  // Domains use arguments 2 and 3, users 4 and 5. Each count belongs to the array right after it,
  // and scripting one pair leaves the other unwritten.
  MOCK_METHOD(HRESULT, GetAllPersonUserAndDomain, (BSTR ibstrConnection, CHAR ibActiveUsersOnly, LONG* opnDomainCount, tagVyKBSDomain** oppDomains, LONG* opnPersonUsersCount, tagVyKBSPersonUser** oppPersonUsers), (override));
  MOCK_METHOD(HRESULT, GetUserStudyLocked, (BSTR ibstrConnection, LONG inStudyId, LONG* opnUserId), (override));
  MOCK_METHOD(HRESULT, GetAllFacilities, (BSTR ibstrConnection, LONG* opCnt, tagVyKFacility** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetAllSources, (BSTR ibstrConnection, LONG* opCnt, tagVyKSource** oppRecords), (override));
  // Both outputs are LONG, query context at 2 and accessor context at 3. Use two different values
  // in a test so that a mix-up is noticed.
  MOCK_METHOD(HRESULT, GetSourceContexts, (BSTR ibstrConnection, BSTR ibstrSourceCode, LONG* opnQueryContextId, LONG* opnAccessorContextId), (override));
  MOCK_METHOD(HRESULT, GetStudyProcedureTypes, (BSTR ibstrConnection, LONG inStudyId, LONG* opnCnt, tagVyKProcedureType** oppRecords), (override));
  MOCK_METHOD(HRESULT, GetAlbumTeachingNotes, (BSTR ibstrConnection, LONG inStudyId, BSTR* pBstrNotes), (override));
  MOCK_METHOD(HRESULT, GetPatientIdFromPublicId, (BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrPublicId, LONG* olPatientId), (override));
  MOCK_METHOD(HRESULT, GetStudyIdFromAccNo, (BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrAccNo, LONG* olStudyId), (override));
  MOCK_METHOD(HRESULT, GetStudyIDFromUid, (BSTR ibstrConnection, BSTR ibstrStudyUid, LONG* olStudyId), (override));
  // Arguments 0 to 4 are all BSTR, so the compiler cannot catch two in the wrong order; distinct
  // texts in the expectation can. The study id goes out through argument 6.
  MOCK_METHOD(HRESULT, GetStudyIDFromAccessionAndPatientMRN, (BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrAccessionNo, BSTR ibstrPatientMRN, BSTR ibstrFacility, LONG ibUseFacility, LONG* olStudyId), (override));
  MOCK_METHOD(HRESULT, GetPersonWithId, (BSTR ibstrConnection, LONG inPersionId, tagVyKPerson* opRecord), (override));
};

// FakeSalServer::GetSalServer hands out its server object with a reference added. Apart from
// Reserved1, each method takes the session as argument 0, so the remaining arguments count from 1.
class MockVyKSalServer : public CComMock<IVyKSalServer> {
 public:
  // The interface id comes by reference, so a matcher compares GUID values. The action writes
  // argument 3 and must add a reference to the object it hands out, because by COM convention the
  // caller releases it.
  MOCK_METHOD(HRESULT, GetStudyWithId, (IVyKSalSession* ipSession, LONG inStudyId, REFIID iRiid, void** oppSalStudy), (override));
  MOCK_METHOD(HRESULT, GetPatientWithId, (IVyKSalSession* ipSession, LONG inPatientId, REFIID iRiid, void** oppSalPatient), (override));
  // The id is passed through a pointer: Pointee(17) matches study 17, while matching a null
  // pointer needs IsNull.
  MOCK_METHOD(HRESULT, RefreshStudy, (IVyKSalSession* ipSession, LONG* ipnStudyId), (override));
  MOCK_METHOD(HRESULT, RefreshPatient, (IVyKSalSession* ipSession, LONG* ipnPatientId), (override));
  MOCK_METHOD(HRESULT, GetProcedureTypeCollection, (IVyKSalSession* ipSession, IVyKSalProcedureTypeCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetBodyPartCollection, (IVyKSalSession* ipSession, IVyKSalBodyPartCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetContextCollection, (IVyKSalSession* ipSession, IVyKSalContextCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetDiagnosisCollection, (IVyKSalSession* ipSession, IVyKSalDiagnosisCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetUserCollection, (IVyKSalSession* ipSession, IVyKSalUserCollection** oppCollection), (override));
  // The mock starts no timer. Mode and interval are only recorded as arguments, and a test that
  // needs a poll to happen must raise the event itself.
  MOCK_METHOD(HRESULT, PollSubscribedStudiesForStatusChange, (IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs), (override));
  MOCK_METHOD(HRESULT, PollSubscribedStudiesForNewImages, (IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs), (override));
  MOCK_METHOD(HRESULT, CreateDICOMUid, (IVyKSalSession* ipSession, tagVyKSalDICOMObjectType ieObjectType, BSTR* opbstrUID), (override));
  MOCK_METHOD(HRESULT, Reserved1, (LONG inValue1, LONG inValue2, LONG inValue3), (override));
  // The VARIANT is copied bit by bit as an argument, so a string or interface inside it still
  // belongs to the caller. An action that keeps it past the call needs VariantCopy.
  MOCK_METHOD(HRESULT, LogEvent, (IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType, VARIANT ivContext), (override));
  MOCK_METHOD(HRESULT, GetOpenStudyIds, (IVyKSalSession* ipSession, ULONG* opnCount, LONG** oppnStudyIds), (override));
  MOCK_METHOD(HRESULT, GetSourceCollection, (IVyKSalSession* ipSession, IVyKSalSourceCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetFacilityCollection, (IVyKSalSession* ipSession, IVyKSalFacilityCollection** oppCollection), (override));
  MOCK_METHOD(HRESULT, GetPatientIdFromPublicId, (IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrPublicId, LONG* opnPatientId), (override));
  MOCK_METHOD(HRESULT, GetStudyIdFromAccNo, (IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrAccessionNumber, LONG* opnStudyId), (override));
  MOCK_METHOD(HRESULT, GetStudyIDFromUid, (IVyKSalSession* ipSession, BSTR ibstrStudyUid, LONG* opnStudyId), (override));
  // The number of VARIANTs is argument 3 and the array argument 4; a matcher should check the
  // count before it reads an element.
  MOCK_METHOD(HRESULT, LogEventEx, (IVyKSalSession* ipSession, BSTR ibstrProcessName, INT inEventType, UINT inCount, VARIANT* iavContext), (override));
  MOCK_METHOD(HRESULT, GetStudyIDFromAccessionAndPatientMRN, (IVyKSalSession* ipSession, BSTR ibstrContextCode, BSTR ibstrAccessionNumber, BSTR ibstrPatientMRN, BSTR ibstrFacility, LONG inUseFacility, LONG* opnStudyId), (override));
  MOCK_METHOD(HRESULT, GetPersonWithId, (IVyKSalSession* ipSession, LONG inPersonId, REFIID iRiid, void** oppSalPerson), (override));
  MOCK_METHOD(HRESULT, PollSubscribedStudiesForCadSR, (IVyKSalSession* ipSession, ULONG inMode, ULONG inIntervalMs), (override));
};

// The FakeSalServer constructor attaches its configuration object to the server mock through Also,
// under this interface.
class MockVyKSalInterfaceConfiguration : public CComMock<IVyKSalInterfaceConfiguration> {
 public:
  MOCK_METHOD(HRESULT, GetActiveModalitiesList, (IVyKSalSession* ipSession, ULONG* opnCount, BSTR** oppbstrModalities), (override));
  // The flag and the separator are separate outputs, arguments 1 and 2. The separator is a BSTR
  // and needs a new allocation for each call.
  MOCK_METHOD(HRESULT, GetUseExamDate, (IVyKSalSession* ipSession, LONG* opnUseExamDate, BSTR* opbstrSeparator), (override));
  MOCK_METHOD(HRESULT, GetUseExamTime, (IVyKSalSession* ipSession, LONG* opnUseExamTime), (override));
  MOCK_METHOD(HRESULT, GetSecurityLevel, (IVyKSalSession* ipSession, LONG* opnLevel), (override));
  // Nothing here checks that the minimum is below the maximum. Setting argument 1 to 18 and
  // argument 2 to 65 gives an ordinary range, and a reversed pair is passed on just the same.
  MOCK_METHOD(HRESULT, GetNormalAgeRange, (IVyKSalSession* ipSession, ULONG* opnMinAge, ULONG* opnMaxAge), (override));
  MOCK_METHOD(HRESULT, GetDiagnosisEntry, (IVyKSalSession* ipSession, LONG* opnDiagnosisEntry), (override));
  MOCK_METHOD(HRESULT, GetAllFacilitiesForCSS, (IVyKSalSession* ipSession, BSTR ibstrCSS, ULONG* opnCount, BSTR** oppbstrFacilities), (override));
  // The reverse lookup of GetAllFacilitiesForCSS. The two are scripted independently, so a test
  // has to keep their answers consistent.
  MOCK_METHOD(HRESULT, GetAllCSSForFacility, (IVyKSalSession* ipSession, BSTR ibstrFacility, ULONG* opnCount, BSTR** oppbstrCSS), (override));
  MOCK_METHOD(HRESULT, GetMarkedReportedDialogDuration, (IVyKSalSession* ipSession, DOUBLE* opdDuration), (override));
  MOCK_METHOD(HRESULT, GetAllMappedFacilities, (IVyKSalSession* ipSession, ULONG* opnCount, BSTR** oppbstrFacilities), (override));
  MOCK_METHOD(HRESULT, GetInstitutionName, (IVyKSalSession* ipSession, BSTR* opbstrName), (override));
  MOCK_METHOD(HRESULT, GetStudyPriorityDescription, (IVyKSalSession* ipSession, StudyPriorityEnum iePriority, BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, IsEnabledPGPFeature, (IVyKSalSession* ipSession, LONG* opbIsPGPEnabled), (override));
  // To answer differently for each field, match argument 1. GoogleMock tries the newest matching
  // rule first, so set the general answer before the one for a particular field.
  MOCK_METHOD(HRESULT, GetPatientCustomFieldAttributes, (IVyKSalSession* ipSession, INT inField, LONG* opbEnabled, LONG* opbHidden, BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, GetStudyCustomFieldAttributes, (IVyKSalSession* ipSession, INT inField, LONG* opbEnabled, LONG* opbHidden, BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, GetWebServerAttributes, (IVyKSalSession* ipSession, BSTR* opbstrWebAddress, BSTR* opbstrUrlProtocol), (override));
};

// Info methods take no session, so the single output of each is argument 0.
class MockVyKSalFacilityInfo : public CComMock<IVyKSalFacilityInfo> {
 public:
  MOCK_METHOD(HRESULT, GetFacilityId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetCode, (BSTR* opbstrCode), (override));
  MOCK_METHOD(HRESULT, GetDescription, (BSTR* opbstrDescription), (override));
};

// Repeats some method names of the facility mock, such as GetFacilityId and GetCode. Expectations
// belong to the object they are set on, so a source and its facility must be given matching ids
// separately.
class MockVyKSalSourceInfo : public CComMock<IVyKSalSourceInfo> {
 public:
  MOCK_METHOD(HRESULT, GetSourceId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetCode, (BSTR* opbstrCode), (override));
  MOCK_METHOD(HRESULT, GetDescription, (BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, GetFacilityId, (LONG* opnFacilityId), (override));
  MOCK_METHOD(HRESULT, GetAETitle, (BSTR* opbstrAETitle), (override));
  MOCK_METHOD(HRESULT, GetQueryContextId, (LONG* opnContextId), (override));
  MOCK_METHOD(HRESULT, GetAccessorContextId, (LONG* opnContextId), (override));
  MOCK_METHOD(HRESULT, GetPatientLocationId, (LONG* opnLocationId), (override));
};

class MockVyKSalContextInfo : public CComMock<IVyKSalContextInfo> {
 public:
  MOCK_METHOD(HRESULT, GetContextId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetCode, (BSTR* opbstrCode), (override));
  MOCK_METHOD(HRESULT, GetName, (BSTR* opbstrName), (override));
  MOCK_METHOD(HRESULT, GetVisible, (LONG* opnVisible), (override));
};

class MockVyKSalProcedureTypeInfo : public CComMock<IVyKSalProcedureTypeInfo> {
 public:
  MOCK_METHOD(HRESULT, GetProcedureTypeId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetCode, (BSTR* opbstrCode), (override));
  MOCK_METHOD(HRESULT, GetDescription, (BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, GetStatus, (LONG* opnStatus), (override));
  MOCK_METHOD(HRESULT, GetPriorityOrder, (LONG* opnPriorityOrder), (override));
};

class MockVyKSalBodyPartInfo : public CComMock<IVyKSalBodyPartInfo> {
 public:
  MOCK_METHOD(HRESULT, GetBodyPartId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetCode, (BSTR* opbstrCode), (override));
  MOCK_METHOD(HRESULT, GetDescription, (BSTR* opbstrDescription), (override));
};

// Results leave through a void pointer, which the compiler cannot check. The action must store a
// pointer of exactly the interface named by iRiid, with a reference added for the caller.
class MockVyKSalFacilityCollection : public CComMock<IVyKSalFacilityCollection> {
 public:
  MOCK_METHOD(HRESULT, GetFacilityWithId, (IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppFacility), (override));
  MOCK_METHOD(HRESULT, EnumFacilities, (IVyKSalSession* ipSession, REFIID iRiid, void** oppFacilityEnum), (override));
  MOCK_METHOD(HRESULT, GetFacilityWithFacilityCode, (IVyKSalSession* ipSession, BSTR ibstrCode, REFIID iRiid, void** oppFacility), (override));
};

class MockVyKSalSourceCollection : public CComMock<IVyKSalSourceCollection> {
 public:
  MOCK_METHOD(HRESULT, GetSourceWithId, (IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppSource), (override));
  // MockVyKSalContextCollection has a method with the same name and parameter types, so take care
  // to set the expectation on the intended collection.
  MOCK_METHOD(HRESULT, EnumContexts, (IVyKSalSession* ipSession, REFIID iRiid, void** oppSourceEnum), (override));
  MOCK_METHOD(HRESULT, GetSourceWithSourceCode, (IVyKSalSession* ipSession, BSTR ibstrCode, REFIID iRiid, void** oppSource), (override));
};

class MockVyKSalContextCollection : public CComMock<IVyKSalContextCollection> {
 public:
  MOCK_METHOD(HRESULT, GetContextWithId, (IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppContext), (override));
  MOCK_METHOD(HRESULT, EnumContexts, (IVyKSalSession* ipSession, REFIID iRiid, void** oppContextEnum), (override));
  // The source is matched by interface pointer, so the test must pass the very object it expects.
  // The context goes out through argument 4.
  MOCK_METHOD(HRESULT, GetContextWithSource, (IVyKSalSession* ipSession, IVyKSalSourceInfo* ipSourceInfo, LONG inContextKind, REFIID iRiid, void** oppContext), (override));
};

class MockVyKSalProcedureTypeCollection : public CComMock<IVyKSalProcedureTypeCollection> {
 public:
  MOCK_METHOD(HRESULT, GetProcedureTypeWithId, (IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppProcType), (override));
  // The sort order is only an argument: the mock sorts nothing, and the scripted enumerator
  // decides the order. It also moves the output to argument 3, against 2 in EnumBodyParts.
  MOCK_METHOD(HRESULT, EnumProcedureTypes, (IVyKSalSession* ipSession, LONG inSortOrder, REFIID iRiid, void** oppProcTypeEnum), (override));
};

class MockVyKSalBodyPartCollection : public CComMock<IVyKSalBodyPartCollection> {
 public:
  MOCK_METHOD(HRESULT, GetBodyPartWithId, (IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppBodyPart), (override));
  MOCK_METHOD(HRESULT, EnumBodyParts, (IVyKSalSession* ipSession, REFIID iRiid, void** oppBodyPartEnum), (override));
};

// A sink for checking which study events are raised. When they travel through CQueuedNotification
// they arrive only inside RunQueued, so a test must call that before it verifies the expectations.
class MockVyKSalStudyEvents : public CComMock<IVyKSalStudyEvents> {
 public:
  MOCK_METHOD(HRESULT, OnStudyDeArchiveRequestDone, (LONG inStudyId, CHAR ibSucceeded), (override));
  // Old and new status have the same type, arguments 2 and 3, so expect two different values to
  // catch a swap.
  MOCK_METHOD(HRESULT, OnStudyStatusChanged, (LONG inOrigin, LONG inStudyId, StudyStateEnum ieOldStatus, StudyStateEnum ieNewStatus), (override));
  // The array is lent for the duration of the call, with its length in argument 2. An action that
  // needs the images later must copy them.
  MOCK_METHOD(HRESULT, OnStudyNewImages, (LONG inOrigin, LONG inStudyId, ULONG inCount, tagVyKBSImageInfo* ipNewImages), (override));
  MOCK_METHOD(HRESULT, OnStudyChanged, (LONG inStudyId, LONG inEventCode), (override));
  MOCK_METHOD(HRESULT, OnStudyNewCadSR, (LONG inOrigin, LONG inStudyId, ULONG inCount, tagVyKBSCadSRInfo* ipNewCadSR), (override));
};

class MockVyKSalPatientEvents : public CComMock<IVyKSalPatientEvents> {
 public:
  MOCK_METHOD(HRESULT, OnPatientChanged, (LONG inPatientId, LONG inEventCode), (override));
};

class MockVyKSalDiagnosisInfo : public CComMock<IVyKSalDiagnosisInfo> {
 public:
  MOCK_METHOD(HRESULT, GetDiagnosisId, (LONG* opnId), (override));
  MOCK_METHOD(HRESULT, GetDescription, (BSTR* opbstrDescription), (override));
  MOCK_METHOD(HRESULT, GetStatus, (tagEVyKBSDiagnosisStatus* opeStatus), (override));
  MOCK_METHOD(HRESULT, GetPriorityOrder, (LONG* opnPriorityOrder), (override));
  MOCK_METHOD(HRESULT, GetParentId, (LONG* opnParentId), (override));
  MOCK_METHOD(HRESULT, GetProcedureTypeId, (LONG* opnProcedureTypeId), (override));
};
