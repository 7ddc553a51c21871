#pragma once
// The SAL study object: one per study id in the process, found or made by
// CreateSalStudy. It answers its study's attributes from the server's study
// record cache and forwards data requests to the back end, with the study id in
// front of the caller's arguments.
//
//   CComPtr<IVyKSalStudy> study;
//   HRESULT hr = CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study));
//
// Lock order: the registry lock, then the object lock, then the state lock.
#include <Kalvorn/SalEvents.h>
#include <Kalvorn/SalServerServices.h>

#include <atlbase.h>
#include <atlcom.h>
#include <framework/lifetime.h>
#include <framework/util.h>

#include <Brennick/StudyStatus.h>
#include <Kalvorn/DataCache.h>

#include <mutex>
#include <set>
#include <vector>

inline constexpr CLSID CLSID_VyKSalStudy = MakeGuid("{B14C34C6-B46F-47AB-9F51-3D7E2379FA27}");
inline constexpr CLSID CLSID_VyKSalStudyFactory = MakeGuid("{AF1E6C9E-C6F6-4F73-B56A-B52B3C51286A}");

class CVyKSalStudyFactory;

namespace kalvorn {
// The open statuses of a study that the back end holds open: for reporting,
// already open for reporting, for reading.
inline bool IsOpenAtBackend(StudyOpenStatusEnum s) {
  return s == eForReporting || s == eAlreadyOpenForReporting || s == eForReading;
}
}  // namespace kalvorn

class ATL_NO_VTABLE CVyKSalStudy
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalStudy, &CLSID_VyKSalStudy>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalStudy>,
      public ATL::IConnectionPointImpl<CVyKSalStudy, &__uuidof(IVyKSalStudyEvents)>,
      public IVyKSalStudy,
      public IVyKSalStudyTeachingAlbumInfo,
      public IVyKSalStudyLossyCompressedInfo,
      public IVyKSalStudyInfo2 {
 public:
  using EventsPoint = ATL::IConnectionPointImpl<CVyKSalStudy, &__uuidof(IVyKSalStudyEvents)>;

  CVyKSalStudy();

  DECLARE_CLASSFACTORY_EX(CVyKSalStudyFactory)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalStudy)
  COM_INTERFACE_ENTRY(IVyKSalStudy)
  COM_INTERFACE_ENTRY2(IVyKSalStudyInfo, IVyKSalStudy)
  COM_INTERFACE_ENTRY(IVyKSalStudyTeachingAlbumInfo)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IVyKSalStudyLossyCompressedInfo)
  COM_INTERFACE_ENTRY(IVyKSalStudyInfo2)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CVyKSalStudy)
  CONNECTION_POINT_ENTRY(__uuidof(IVyKSalStudyEvents))
  END_CONNECTION_POINT_MAP()

  // Life cycle (the server and the patient object call these).
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT Initialize(LONG inStudyId);
  HRESULT Reinitialize(bool bNotify);
  HRESULT InvalidateStudy(bool bNotify);
  bool IsValid();
  // The cached record is a pointer into the server's cache that Reinitialize
  // lets go of: read it only while holding the object lock (the first
  // argument says so), and drop the pointer with the lock.
  HRESULT GetStudyRecord(const ObjectLock& held, tagVyKStudy** oppRecord);
  HRESULT GetPatientIdHelper(const ObjectLock& held, LONG* opnPatientId);
  // Queues OnStudyChanged(id, code) for the notification worker.
  HRESULT AsyncNotifyStudyEvent(LONG inCode);
  // Fires OnStudyChanged on every sink (on the notification worker).
  HRESULT Fire_OnStudyChanged(LONG inStudyId, LONG inCode);
  LONG StudyId() const { return m_nStudyId; }

  // Events fired synchronously on the caller's thread (refresh checks, the end
  // of a de-archive): each sink in turn, the result the last sink's.
  HRESULT Fire_OnStudyDeArchiveRequestDone(LONG inStudyId, char ibSucceeded);
  HRESULT Fire_OnStudyStatusChanged(LONG inOrigin, LONG inStudyId, StudyStateEnum ieOld, StudyStateEnum ieNew);
  HRESULT Fire_OnStudyNewImages(LONG inOrigin, LONG inStudyId, ULONG inCount, tagVyKBSImageInfo* ipImages);
  HRESULT Fire_OnStudyNewCadSR(LONG inOrigin, LONG inStudyId, ULONG inCount, tagVyKBSCadSRInfo* ipCadSR);

  // Open and close.
  HRESULT RetrieveUserIdentification(IVyKSalSession* ipSession, LONG* opnUserId);
  bool CanOpenStudyAsReporting(IVyKSalSession* ipSession);
  void SetLastError(LONGLONG inCode, const OLECHAR* ipDescription, const OLECHAR* ipReason);

  // The end of a wait for the archive: status 8 becomes 3 and the sinks hear it.
  HRESULT OpenStudyNotifyDeArchiveRequestDone(bool ibSucceeded, LONG inStudyId);
  // S_OK once the back end holds a local copy of a study opened from the archive.
  HRESULT CheckForLocalCopy();

  // The server's polling (origin 1: an explicit request, run whatever the flags).
  HRESULT CheckForStatusChange(LONG inOrigin, ULONG inPeriodMs, bool* obStatusChanged);
  HRESULT CheckForNewImages(LONG inOrigin, ULONG inPeriodMs, bool* obHasNew, bool* obStatusChanged);
  HRESULT CheckForNewCadSR(LONG inOrigin, ULONG inPeriodMs, bool* obHasNew, bool* obStatusChanged);
  HRESULT GetStatusFromCache(StudyStateEnum* opeStatus);
  HRESULT UpdateStatusInCache(StudyStateEnum ieStatus);
  HRESULT GetLatestStatusFromDatabase(StudyStateEnum* opeStatus);
  HRESULT UpdateDiagnosesInCache(ULONG inCount, LONG* iplDiagnosisIds);

  // The waiting room of studies the back end brings back from the archive: one
  // per process, with a thread that asks each waiting study every 60,000 ms
  // whether its local copy is there.
  class CVyKSalOpenStudyMonitor {
   public:
    ~CVyKSalOpenStudyMonitor();
    // The thread's start failure, else 1 when added and 0 when already there.
    LONG AddStudy(CVyKSalStudy* ipStudy);
    // S_OK when removed (or nothing waited), S_FALSE when not there.
    HRESULT RemoveStudy(CVyKSalStudy* ipStudy);
    // Stops the thread and waits for every thread of the monitor to end (but
    // the caller's own).
    HRESULT ForceShutdown();
    // Whether a thread of the monitor still runs: the current one, or one that
    // stopped itself and has not ended yet.
    bool IsRunning();
    size_t Waiting();

   private:
    HRESULT CreateMonitorThread();
    // Takes the thread out of the monitor and tells it to end (monitor lock
    // held); Join then waits for it with no lock held.
    struct Stopping {
      HANDLE thread = nullptr, stop = nullptr;
      DWORD threadId = 0;
    };
    Stopping StopMonitorThread();
    HRESULT Join(Stopping stopping);
    // The threads that stopped themselves, taken out for a wait (monitor lock
    // held): all but the caller's own, or only those that already ended.
    std::vector<Stopping> TakeSelfStopped(bool onlyEnded);
    static DWORD MonitorThreadProc(LPVOID ipContext);

    HANDLE m_hThread = nullptr;
    HANDLE m_hStop = nullptr;
    DWORD m_dwThreadId = 0;
    // A thread cannot wait for itself: one whose final release of a study
    // stopped it is kept here until someone else waits for it.
    std::vector<Stopping> m_selfStopped;
    std::set<CVyKSalStudy*> m_studies;
    util::CCritSection m_cs;
  };
  static CVyKSalOpenStudyMonitor& Monitor();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // IVyKSalStudyInfo
  STDMETHOD(GetStudyId)(IVyKSalSession* ipSession, LONG* opnStudyId) override;
  STDMETHOD(GetStatus)(IVyKSalSession* ipSession, StudyStateEnum* opeStatus) override;
  STDMETHOD(GetOpenStatus)(IVyKSalSession* ipSession, StudyOpenStatusEnum* opeOpenStatus) override;
  STDMETHOD(GetExamDate)(IVyKSalSession* ipSession, DATE* opExamDate) override;
  STDMETHOD(GetPriority)(IVyKSalSession* ipSession, StudyPriorityEnum* opePriority) override;
  STDMETHOD(GetStudyClassId)(IVyKSalSession* ipSession, LONG* opnClassId) override;
  STDMETHOD(GetExAttributes)(IVyKSalSession* ipSession, LONG* opnExAttributes) override;
  STDMETHOD(GetStudyContextId)(IVyKSalSession* ipSession, LONG* opnContextId) override;
  STDMETHOD(GetScheduleDate)(IVyKSalSession* ipSession, DATE* opScheduleDate) override;
  STDMETHOD(GetRisStatus)(IVyKSalSession* ipSession, LONG* opnRisStatus) override;
  STDMETHOD(GetAccessionNumber)(IVyKSalSession* ipSession, BSTR* opbstrAccessionNumber) override;
  STDMETHOD(GetNumberOfImages)(IVyKSalSession* ipSession, LONG* opnNumberOfImages) override;
  STDMETHOD(GetSeriesCount)(IVyKSalSession* ipSession, LONG* opnSeriesCount) override;
  STDMETHOD(GetPatientId)(IVyKSalSession* ipSession, LONG* opnPatientId) override;
  STDMETHOD(GetPublicId)(IVyKSalSession* ipSession, BSTR* opbstrPublicId) override;
  STDMETHOD(GetWorkGroup)(IVyKSalSession* ipSession, BSTR* opbstrWorkGroup) override;
  STDMETHOD(GetModality)(IVyKSalSession* ipSession, BSTR* opbstrModality) override;
  STDMETHOD(GetSource)(IVyKSalSession* ipSession, BSTR* opbstrSource) override;
  STDMETHOD(GetPerformerFullName)(IVyKSalSession* ipSession, BSTR* opbstrName) override;
  STDMETHOD(GetReferringFullName)(IVyKSalSession* ipSession, BSTR* opbstrName) override;
  STDMETHOD(GetRadiologistFullName)(IVyKSalSession* ipSession, BSTR* opbstrName) override;
  STDMETHOD(GetReportedByFullName)(IVyKSalSession* ipSession, BSTR* opbstrName) override;
  STDMETHOD(GetStudyLocation)(IVyKSalSession* ipSession, BSTR* opbstrLocation) override;
  STDMETHOD(GetStudyIndications)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetStudyDiagnosis)(IVyKSalSession* ipSession, BSTR* opbstrDiagnosis) override;
  STDMETHOD(ReservedInfoMethod)(LONG inValue1, LONG inValue2) override;
  STDMETHOD(GetPatient)(IVyKSalSession* ipSession, REFIID iRiid, void** oppPatient) override;
  STDMETHOD(GetOriginalStudyId)(IVyKSalSession* ipUserSession, LONG* opId) override;
  STDMETHOD(HasAtLeastOneQAIssue)(IVyKSalSession* ipSession, char* opbHasQAIssue) override;
  STDMETHOD(GetFlagInfo)(IVyKSalSession* ipSession, ULONG* opnCount, tagBSImgId** oppImgs) override;
  STDMETHOD(SetFlagStatus)(IVyKSalSession* ipSession, tagBSImgId iImgId, char ibFlag) override;
  STDMETHOD(ChangeStudyStatus)(IVyKSalSession* ipSession, StudyStateEnum inNewStatus, ULONG inNumNew,
                               IVyKSalDiagnosisInfo** ippNewDiagnoses, ULONG inNumRemove,
                               IVyKSalDiagnosisInfo** ippRemoveDiagnoses, char ibUnassign,
                               IVyKSalUser* ipAssignToUser, char ibSetReadingRadiologist) override;
  STDMETHOD(GetNumberOfProcedureTypes)(IVyKSalSession* ipSession, LONG* opnCount) override;
  STDMETHOD(GetProcedureTypesIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds) override;
  STDMETHOD(GetProcedureTypesInfo)(IVyKSalSession* ipSession, ULONG* opnCount, REFIID iRiid,
                                   IUnknown*** opppProcTypes) override;
  STDMETHOD(GetNumberOfBodyParts)(IVyKSalSession* ipSession, LONG* opnCount) override;
  STDMETHOD(GetBodyPartsIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds) override;
  STDMETHOD(GetBodyPartsInfo)(IVyKSalSession* ipSession, ULONG* opnCount, REFIID iRiid,
                              IUnknown*** opppBodyParts) override;
  STDMETHOD(GetAdmissionId)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetPlaceOrderNum)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetFillerOrderNum)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetRequestedProcId)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetCreationDate)(IVyKSalSession* ipSession, DATE* opDate) override;
  STDMETHOD(GetReportedDate)(IVyKSalSession* ipSession, DATE* opDate) override;
  STDMETHOD(GetReviewedDate)(IVyKSalSession* ipSession, DATE* opDate) override;
  STDMETHOD(GetTranscribedDate)(IVyKSalSession* ipSession, DATE* opDate) override;
  STDMETHOD(GetDictatedDate)(IVyKSalSession* ipSession, DATE* opDate) override;
  STDMETHOD(GetPatientLocationCode)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetPatientClassCode)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetRadilogistAssignedId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetReferringPhysId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetRequestingPhysId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetReadingPhysId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetPerformerPhysId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetPerformerId)(IVyKSalSession* ipSession, LONG* opId) override;
  STDMETHOD(GetCustomField)(IVyKSalSession* ipSession, LONG inFieldNo, BSTR* opbstrField) override;

  // IVyKSalStudy
  STDMETHOD(OpenStudy)(IVyKSalSession* ipUserSession, char ibOpenLocalCopy, char ibContinueIfStale,
                       StudyOpenStatusEnum* oeOpenStatus, LONG* opnUserId) override;
  STDMETHOD(CloseStudy)(IVyKSalSession* ipUserSession) override;
  STDMETHOD(GetImageInfoForStudy)(IVyKSalSession* ipUserSession, ULONG* opnSize,
                                  tagVyKBSImageInfo** oppImageInfo) override;
  STDMETHOD(GetSequencerFileInfoForStudy)(IVyKSalSession* ipUserSession,
                                          tagVyKBSSequencerFileInfo* opSeqFileInfo) override;
  STDMETHOD(LockStudy)(IVyKSalSession* ipUserSession) override;
  STDMETHOD(GetStudyPresentationIds)(IVyKSalSession* ipUserSession, LONG inFrom, LONG* iopnCount,
                                     GUID** oppStudyPresentationIds) override;
  STDMETHOD(GetStudyPresentationCount)(IVyKSalSession* ipUserSession, LONG* opnCount) override;
  STDMETHOD(GetStudyPresentation)(IVyKSalSession* ipUserSession, GUID iStudyPresentationId,
                                  tagStudyPresentationInfo** oppStudyPresentationInfo) override;
  STDMETHOD(AddStudyPresentation)(IVyKSalSession* ipUserSession,
                                  tagStudyPresentationInfo iStudyPresentationInfo) override;
  STDMETHOD(GetBookmarkIds)(IVyKSalSession* ipUserSession, LONG inFrom, LONG* iopnCount,
                            GUID** oppBookmarkIds) override;
  STDMETHOD(GetBookmarkCount)(IVyKSalSession* ipUserSession, LONG* opnCount) override;
  STDMETHOD(GetBookmark)(IVyKSalSession* ipUserSession, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark) override;
  STDMETHOD(AddBookmark)(IVyKSalSession* ipUserSession, tagBookmarkAttributes iBookmark) override;
  STDMETHOD(GetFileName)(IVyKSalSession* ipUserSession, tagEKalvornFileType ieSalFileType,
                         tagBSFileExInfo* opFileInfo) override;
  STDMETHOD(GetSeqOrderFileLocation)(IVyKSalSession* ipUserSession, char ibForSaving, tagBSFileExInfo* opFileInfo,
                                     char* obFileExists) override;
  STDMETHOD(SetRefreshReason)(IVyKSalSession* ipUserSession, ULONG inRefreshReason) override;
  STDMETHOD(GetRefreshReason)(IVyKSalSession* ipUserSession, ULONG* opnRefreshReason) override;
  STDMETHOD(Refresh)(IVyKSalSession* ipUserSession, ULONG inRefreshReason) override;
  STDMETHOD(AddImage)(IVyKSalSession* ipUserSession, BSTR ibstrFilePath, BSTR ibstrSeriesUID, BSTR ibstrImageUID,
                      int inRows, int inColumns) override;
  STDMETHOD(GetMiscFileName)(IVyKSalSession* ipUserSession, BSTR ibstrPrefix, BSTR ibstrExtension,
                             tagBSFileExInfo* opFileInfo) override;
  STDMETHOD(GetMiscEntriesCount)(IVyKSalSession* ipUserSession, BSTR ibstrPrefix, BSTR ibstrExtension,
                                 LONG* opCount) override;
  STDMETHOD(AddMiscEntry)(IVyKSalSession* ipUserSession, BSTR ibstrPathAndFileName, LONG inCount,
                          tagVyKPacsDictionaryEntry* ipDictionaryEntries) override;
  STDMETHOD(DeleteMiscFile)(IVyKSalSession* ipUserSession, BSTR ibstrPathAndFileName) override;
  STDMETHOD(GetMiscEntries)(IVyKSalSession* ipUserSession, BSTR ibstrPrefix, BSTR ibstrExtension,
                            LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries,
                            LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount,
                            tagVyKMiscEntry** oppReturnedMiscEntries) override;
  STDMETHOD(DeleteImage)(IVyKSalSession* ipUserSession, BSTR ibstrFilePath, char ibDeleteImage) override;
  STDMETHOD(OpenStudy2)(IVyKSalSession* ipUserSession, ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus,
                        ULONG* opnAdditionalInfo, LONG* opnUserId) override;
  STDMETHOD(GetImageInfoForStudy2)(IVyKSalSession* ipUserSession, char bForceRefresh, ULONG* opnSize,
                                   tagVyKBSImageInfo** oppImageInfo) override;
  STDMETHOD(GetMiscEntries2)(IVyKSalSession* ipUserSession, BSTR ibstrPrefix, BSTR ibstrExtension,
                             LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries,
                             LONG inReadCount, BSTR* ipReadKeys, LONG* opReturnedCount,
                             tagVyKMiscEntry** oppReturnedMiscEntries, DATE** oppCreationTimes) override;
  STDMETHOD(GetLastError)(LONGLONG* opnError, BSTR* opbstrDescription, BSTR* opbstrReason) override;
  STDMETHOD(GetImageInfoForStudy3)(IVyKSalSession* ipUserSession, ULONG* opnSize,
                                   tagVyKBSImageInfo3** oppImageInfo) override;
  STDMETHOD(SetDiagnosis)(IVyKSalSession* ipSession, ULONG inCount, IVyKSalDiagnosisInfo** ippDiagnoses) override;
  STDMETHOD(LockReporting)(IVyKSalSession* ipSession) override;
  STDMETHOD(UnlockReporting)(IVyKSalSession* ipSession) override;
  STDMETHOD(AddBookmarkWithData)(IVyKSalSession* ipUserSession, tagBookmarkAttributes iBookmark, BYTE* ipData,
                                 ULONG inSize) override;
  STDMETHOD(AddStudyPresentationWithData)(IVyKSalSession* ipUserSession,
                                          tagStudyPresentationInfo iStudyPresentationInfo, BYTE* ipAnnotationData,
                                          LONG inAnnotationSize, BYTE* ipStyleData, LONG inStyleSize,
                                          BYTE* ipPresentationData, LONG inPresentationSize,
                                          BSTR* opbstrAnnotationFile, BSTR* opbstrStyleFile,
                                          BSTR* opbstrPresentationFile) override;
  STDMETHOD(DeleteImageByInfo)(IVyKSalSession* ipUserSession, tagVyKBSImageInfo iImageInfo,
                               char ibDeleteImage) override;
  STDMETHOD(GetBookmarkData)(IVyKSalSession* ipUserSession, tagBookmarkAttributes iBookmark, BYTE** oppData,
                             ULONG* opnSize) override;
  STDMETHOD(GetCADSRFileLocation)(IVyKSalSession* ipUserSession, char ibForSaving, ULONG* opnSize,
                                  tagVyKBSCadSRInfo** oppCadSRInfo, char* obFileExists) override;
  STDMETHOD(SaveSeqOrderWithData)(IVyKSalSession* ipUserSession, tagSeqOrderDescriptor iDescriptor, BYTE* ipData,
                                  ULONG inSize) override;

  // IVyKSalStudyInfo2
  STDMETHOD(HasNonImageInformation)(IVyKSalSession* ipSession, LONG inSelector, char* opbHasInfo) override;
  STDMETHOD(GetStudyDate)(IVyKSalSession* ipSession, LONG inDateType, DATE* opDate) override;
  STDMETHOD(GetReadingPhysicianIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds) override;
  STDMETHOD(GetPerformingPhysicianIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds) override;
  STDMETHOD(GetPerformerIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds) override;
  STDMETHOD(GetContextInfo)(IVyKSalSession* ipSession, REFIID iRiid, void** oppContext) override;
  STDMETHOD(GetSourceInfo)(IVyKSalSession* ipSession, REFIID iRiid, void** oppSource) override;
  STDMETHOD(GetFacilityInfo)(IVyKSalSession* ipSession, REFIID iRiid, void** oppFacility) override;
  STDMETHOD(HasWriteLock)(IVyKSalSession* ipSession, char* opbHasWriteLock) override;
  STDMETHOD(GetStudyUid)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetLoadingState)(IVyKSalSession* ipUserSession, LONG* opnState) override;
  STDMETHOD(SetLoadingState)(IVyKSalSession* ipUserSession, ULONG inState) override;
  STDMETHOD(GetOpenStatus2)(IVyKSalSession* ipSession, StudyOpenStatusEnum* opOpenStatus, LONG* opnUserId) override;
  STDMETHOD(GetStudyPGPInfo)(IVyKSalSession* ipSession, LONG* opbIsPGB, LONG* opbIsMaster) override;
  STDMETHOD(GetLocationDescription)(IVyKSalSession* ipSession, BSTR* opbstrLocation) override;
  STDMETHOD(GetClassDescription)(IVyKSalSession* ipSession, BSTR* opbstrClass) override;
  STDMETHOD(GetDiagnosisIds)(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplDiagnosisIds) override;
  STDMETHOD(GetStoredOnLocation)(IVyKSalSession* ipSession, BSTR* opbstrVolumeName) override;
  STDMETHOD(GetAllScanDocuments)(IVyKSalSession* ipSession, ULONG* opnCount,
                                 tagVyKSalScanDocument** oppScanDocument) override;
  STDMETHOD(GetAllScanDocumentsNoImages)(IVyKSalSession* ipSession, ULONG* opnCount,
                                         tagVyKSalScanDocument** oppScanDocument) override;
  STDMETHOD(GetScanDocumentWithImage)(IVyKSalSession* ipSession, ULONG inDocId,
                                      tagVyKSalScanDocument* opScanDocument) override;

  // IVyKSalStudyTeachingAlbumInfo
  STDMETHOD(GetAlbumName)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetAlbumNotes)(IVyKSalSession* ipSession, BSTR* pbstrNotes) override;

  // IVyKSalStudyLossyCompressedInfo
  STDMETHOD(GetLossyCompressedInfo)(LONG inValue1, LONG inValue2) override;

  // The back end's events reach the study through this member: it lives as long
  // as the study and counts no references.
  class CSalBackendPacsEventsSink : public IVyKSalBackendPacsEvents {
   public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(OnNotify)(ULONG inCount, tagVyKSalBackendPacsEventInfo* ipNotification, IUnknown* ipTrigger) override;
    virtual ~CSalBackendPacsEventsSink() = default;

    ULONG m_dwCookie = 0;
    CVyKSalStudy* m_pOwner = nullptr;
    util::CCritSection m_csSink;
  };

  // An OnStudyChanged event waiting on the notification worker.
  class CSalStudyAsyncEvent : public IVyKSalAsyncEventImp {
   public:
    CSalStudyAsyncEvent(IVyKSalStudy* ipStudy, LONG inStudyId, LONG inCode);
    ~CSalStudyAsyncEvent() override;
    STDMETHOD(Fire)() override;

   private:
    IVyKSalStudy* m_pStudy;
    LONG m_nCode;
    LONG m_nStudyId;
  };

 private:
  // The pattern of the plain record getters: argument test, out cleared (or
  // not), validity, then `read` with the record under the object lock.
  template <class Out, class Read>
  HRESULT RecordGetter(IVyKSalSession* ipSession, Out* out, bool clear, const char16_t* source,
                       const char16_t* argText, const char16_t* failText, Read read);
  HRESULT RecordText(IVyKSalSession* ipSession, BSTR* out, bool clear, const char16_t* source,
                     const OLECHAR* (*field)(const tagVyKStudy&), const char16_t* failText);
  HRESULT TextS(IVyKSalSession* ipSession, BSTR* out, const char16_t* source,
                const OLECHAR* (*field)(const tagVyKStudy&), const IID& iid);
  template <class Out, class Field>
  HRESULT ValueS(IVyKSalSession* ipSession, Out* out, const char16_t* source, const char16_t* outText,
                 Field tagVyKStudy::*field);
  HRESULT IdListX(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds, const char* source,
                  const char* format, ULONG tagVyKStudy::*count, ULONG* tagVyKStudy::*ids);
  HRESULT IdListR(IVyKSalSession* ipSession, ULONG* opnCount, LONG** opplIds, const char16_t* source,
                  const char16_t* argText, const char16_t* failText, ULONG tagVyKStudy::*count,
                  ULONG* tagVyKStudy::*ids);
  template <class Collection, class Item>
  HRESULT ReferenceInfo(IVyKSalSession* ipSession, REFIID iRiid, void** out, const char* source,
                        const char* format, ULONG tagVyKStudy::*idField,
                        HRESULT (STDMETHODCALLTYPE IVyKSalServer::*getCollection)(IVyKSalSession*, Collection**),
                        HRESULT (STDMETHODCALLTYPE Collection::*getItem)(IVyKSalSession*, LONG, REFIID, void**),
                        const char* collectionText, const char* itemText);
  template <class Collection, class Item>
  HRESULT ReferenceList(IVyKSalSession* ipSession, ULONG* opnCount, REFIID iRiid, IUnknown*** out,
                        const char* source, const char* format, const char* argText, ULONG tagVyKStudy::*count,
                        ULONG* tagVyKStudy::*ids,
                        HRESULT (STDMETHODCALLTYPE IVyKSalServer::*getCollection)(IVyKSalSession*, Collection**),
                        HRESULT (STDMETHODCALLTYPE Collection::*getItem)(IVyKSalSession*, LONG, REFIID, void**),
                        const char* collectionText, const char* itemText, const char* queryText);
  template <class Info>
  HRESULT DescriptionOf(IVyKSalSession* ipSession, BSTR* out, const char* source, const char* format,
                        HRESULT (STDMETHODCALLTYPE CVyKSalStudy::*getInfo)(IVyKSalSession*, REFIID, void**),
                        const char* infoText, const char* descriptionText);
  HRESULT DescriptionX(IVyKSalSession* ipSession, BSTR* out, const char* source, const char* format,
                       const char* argText, const OLECHAR* (*field)(const tagVyKStudy&));
  HRESULT ImageList(IVyKSalSession* ipUserSession, ULONG* opnSize, void* oppImageInfo, int form, char bForceRefresh);
  enum { kScanAll, kScanAllNoImages, kScanOne };
  HRESULT ScanDocuments(IVyKSalSession* ipSession, const char* source, ULONG inDocId, int kind,
                        ULONG* opnCount, tagVyKSalScanDocument** oppList, tagVyKSalScanDocument* opOne);
  HRESULT SinkAdvise();
  void ImageDeleted();
  HRESULT OpenHelper(IVyKSalSession* ipSession, bool second, char ibOpenLocalCopy, char ibContinueIfStale,
                     ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus, ULONG* opnAdditionalInfo,
                     LONG* opnUserId);
  HRESULT ReportingLock(IVyKSalSession* ipSession, bool lock);
  bool IsRefreshRequiredForStudyStatus(ULONG inPeriodMs);
  bool IsRefreshRequiredForNewObjects(ULONG inPeriodMs);
  LONG SecondsSinceImagesAdded();
  HRESULT CheckBackendForNewImages(bool* obHasNew, ULONG* opnCount, tagVyKBSImageInfo** oppImages);
  HRESULT CheckBackendForNewCadSR(bool* obHasNew, ULONG* opnCount, tagVyKBSCadSRInfo** oppCadSR);
  // Keeps one body of the presentation `item` under its key, for `follow` (the
  // server's own session, or null); the name stored attributes get comes back.
  HRESULT SaveFile(IVyKSalSession* ipSession, IVyKSalSession* follow, const GUID& item, tagEKalvornFileType ieType,
                   BSTR* opbstrFileName, const BYTE* ipData, LONG inSize);
  // The unit of the cached record's status code in this session.
  static StudyStatusUnit StatusUnit();
  // Takes a reference unless the object is already on its way out.
  bool TryReference();

  SalRecordHandle m_hStudyRecord = nullptr;
  SalRecordHandle m_hPatientRecord = nullptr;
  LONG m_nStudyId = 0;
  bool m_bInitialized = false;
  bool m_bInvalidated = false;
  util::CCritSection m_csState;
  ISalServerServices* m_pServer = nullptr;
  ATL::CComPtr<IVyKSalBackendDb> m_spBackendDb;
  ATL::CComPtr<IVyKSalBackendDiagramDb> m_spBackendDiagramDb;
  ATL::CComPtr<IVyKSalBackendPacs> m_spBackendPacs;
  CSalBackendPacsEventsSink m_sink;
  ATL::CComPtr<IKalvornDatabase> pDatabaseSal_;
  BSTR m_bstrConnection = nullptr;
  StudyOpenStatusEnum m_eOpenStatus = eNotOpened;
  LONG m_nOpenCount = 0;
  ULONG m_nRefreshReason = 0;
  bool m_bStatusRefresh = false, m_bNewImagesRefresh = false, m_bNewCadSRRefresh = false;
  // When images were last added, on the monotonic clock (GetTickCount64): the
  // polling's period is real time, which no summer-time change or wall clock
  // set back may stretch.
  ULONGLONG m_imagesAddedMs = 0;
  LONG m_nNumberOfImages = 0;
  LONG m_nNumberOfCadSR = 0;
  LONG m_nPatientId = 0;
  LONG m_nLoadingState = 0;
  LONG m_nReportingUserId = 0;
  LONG m_bIsPGB = 0, m_bIsMaster = 0;
  bool m_bPGPCached = false;
  LONGLONG m_nLastError = 0;
  BSTR m_bstrLastErrorDescription = nullptr, m_bstrLastErrorReason = nullptr;
  CVyKDataCache m_dataCache;
  // Orders the stores of bookmark bodies: the transfer component and the data
  // cache each keep the body, and two stores of one id must leave both places
  // with the same one. Taken before any other lock of the study.
  std::mutex m_bookmarkStores;
};

using CVyKSalStudyObject = CComObjectSalRegById<CVyKSalStudy, IVyKSalStudy>;

// The study's class object: never makes a study through IClassFactory; studies
// come from CreateSalStudy.
class ATL_NO_VTABLE CVyKSalStudyFactory : public ATL::CComClassFactory,
                                          public ISupportErrorInfo,
                                          public IVyKSalStudyFactory {
 public:
  BEGIN_COM_MAP(CVyKSalStudyFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalStudyFactory)
  END_COM_MAP()

  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override;
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(CreateSalStudy)(LONG inStudyId, REFIID iRiid, void** oppStudy) override;
  static HRESULT CreateSalStudyHelper(LONG inStudyId, REFIID riid, void** ppv);
};

// The server's entry point: the one study object of the id, initialised from
// the record caches and queried for riid.
HRESULT CreateSalStudy(LONG inStudyId, REFIID riid, void** ppv);
