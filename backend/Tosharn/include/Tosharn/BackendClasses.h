/*
 * Declares COM classes that a client activates by CLSID and then calls through one back-end
 * interface each, with ISupportErrorInfo beside it. ATL runs FinalConstruct before the client gets
 * its pointer, so what a class sets up there is ready for the first call. Methods return an
 * HRESULT and hand results back through out pointers, and private helpers gather the steps that
 * methods of like shape share. Three of the classes hold a loader in a smart pointer for as long
 * as they live; the others have no data members, so no call can leave state in them for the next.
 */
#pragma once
// The seven classes of the disc back end. The PACS, interface and scripts
// configuration classes forward to the loaders of the disc study store, which
// they create; the others give the disc's fixed answers. All but the diagram
// database are one object per process.
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <Brennick.h>
#include <Tosharn.h>
#include <Tosharn/Publisher.h>
#include <Tosharn/SingletonHolder.h>
#include <framework/lifetime.h>

// ---------------------------------------------------------------------------
// PACS: reads forwarded to the study loader, everything else a fixed answer.
// Built as CComSingletonEOHOLDER<CComSingletonEOHOLDER<CPublisherImpl<...>>>.

class CVyKSalBackendPacs;
using CVyKSalBackendPacsEventSource =
    CEventSourceT<CVyKBackendPacsEventInfo, IVyKSalBackendPacsEvents, CVyKSalBackendPacs, EventSourceRefCounter,
                  ExceptionHandlingOptions>;

// The multi-thread model gives interlocked reference counts and a real lock for the base class,
// but it does not serialize the interface methods: two clients can be inside this object at once.
// Unlike its neighbours, the class uses no singleton class factory macro; the nested creator and
// the holder alias after the class do that work.
class ATL_NO_VTABLE CVyKSalBackendPacs : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                         public ATL::CComCoClass<CVyKSalBackendPacs, &CLSID_VyKSalBackendPacs>,
                                         public IVyKSalBackendPacs,
                                         public ISupportErrorInfo {
 public:
  // Names the registry script resource used at registration. Each class here has its own number,
  // and the module's resources must hold a script under the same one or registration of the class
  // fails.
  DECLARE_REGISTRY_RESOURCEID(102)
  // Every activation goes through the singleton holder.
  struct _CreatorClass {
    // This struct hides the _CreatorClass that CComCoClass would supply by default, and ATL's
    // class factory calls CreateInstance by that name. Renaming it would still compile, but
    // activation would fall back to the default creator and pass the holder by. In ATL's
    // convention pv is the outer unknown, null when the client does not aggregate.
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv);
  };

  // ATL takes the object's IUnknown from the first entry, so that entry must stay a plain
  // interface entry. The event interface is not in this map, so this class's own map does not
  // answer a query for it.
  BEGIN_COM_MAP(CVyKSalBackendPacs)
  COM_INTERFACE_ENTRY(IVyKSalBackendPacs)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  static constexpr const char* kPublisherName = "CPublisherImpl<class CVyKSalBackendPacs>::";
  // The two literals join into one string, and the break falls inside an argument: the space that
  // ends the first piece is what yields "class EventSourceRefCounter" and not
  // "classEventSourceRefCounter". The text is written out by hand, so it does not follow when a
  // class or a template argument is renamed.
  static constexpr const char* kEventSourceName =
      "CEventSourceT<class CVyKBackendPacsEventInfo,struct IVyKSalBackendPacsEvents,class CVyKSalBackendPacs,class "
      "EventSourceRefCounter,class ExceptionHandlingOptions>::";
  // Static, so the table can be had without an object. Only a pointer comes back, with no count,
  // so a reader needs some other way to know where the entries end.
  static const PublisherEntry* GetPublisherTable();

  // Runs after the constructor, once the object can already answer QueryInterface. A failing
  // HRESULT from here makes the creation fail, so the client never sees a half-built object.
  HRESULT FinalConstruct();
  // Nothing to do by hand: the members' destructors run after this and release what the object
  // holds.
  void FinalRelease() {}

  // The event source of IVyKSalBackendPacsEvents (tests queue records through it).
  CVyKSalBackendPacsEventSource& Events() { return m_events; }

  // The COM contract is S_OK when riid is an interface whose failures leave an error object on the
  // thread, S_FALSE otherwise. Clients ask this before they trust the thread's error text, so an
  // interface left out here loses its messages.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // The three options are char-sized flags here, while OpenStudy2 takes a single ULONG of
  // attributes in their place and has one more output.
  STDMETHOD(OpenStudy)(int inStudyId, int inUserId, char ibForReporting, char ibOpenLocalCopy,
                       char ibContinueIfStale, StudyOpenStatusEnum* oeOpenStatus) override;
  // Takes no argument in spite of its name, so a caller cannot pass a level through it.
  STDMETHOD(SetBackendTraceLevel)() override;
  STDMETHOD(CloseStudy)(int inStudyId) override;
  // By the COM rule for out arrays, the callee allocates with the task allocator and the caller
  // frees with CoTaskMemFree, after freeing any BSTR inside the records. The same rule holds for
  // the other count-and-array pairs in these interfaces.
  STDMETHOD(GetImageInfoForStudy)(int inStudyId, char bForceRefresh, ULONG* opnSize,
                                  tagVyKBSImageInfo** oppImageInfo) override;
  STDMETHOD(GetSequencerFileInfoForStudy)(int inStudyId, tagVyKBSSequencerFileInfo* opSeqFileInfo) override;
  STDMETHOD(LockStudy)(int inStudyId, int inUserId) override;
  // The study id is LONG from here on in some methods and int in others. Keep each as the
  // interface spells it: where the two are distinct types, override turns a mismatch into a
  // compile error.
  STDMETHOD(GetFlagInfoForStudy)(LONG inStudyId, ULONG* opnCount, tagBSImgId** oppImgs) override;
  STDMETHOD(SetFlagStatus)(LONG inStudyId, tagBSImgId iImgId, char ibFlag) override;
  STDMETHOD(GetStudyPresentationIds)(LONG inStudyId, LONG inFrom, LONG* iopnCount,
                                     GUID** oppStudyPresentationIds) override;
  STDMETHOD(GetStudyPresentationCount)(LONG inStudyId, LONG* opnCount) override;
  STDMETHOD(GetStudyPresentation)(LONG inStudyId, GUID iStudyPresentationId,
                                  tagStudyPresentationInfo** oppStudyPresentationInfo) override;
  STDMETHOD(AddStudyPresentation)(LONG inStudyId, tagStudyPresentationInfo iStudyPresentationInfo) override;
  STDMETHOD(GetBookmarkIds)(LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppBookmarkIds) override;
  STDMETHOD(GetBookmarkCount)(LONG inStudyId, LONG* opnCount) override;
  STDMETHOD(GetBookmark)(LONG inStudyId, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark) override;
  STDMETHOD(AddBookmark)(LONG inStudyId, tagBookmarkAttributes iBookmark) override;
  // The single pointer means that the caller supplies the record and the method only fills it in.
  // Outputs with two stars are allocated by the callee instead.
  STDMETHOD(GetFileName)(LONG inStudyId, tagEKalvornFileType ieSalFileType, tagBSFileExInfo* opFileInfo) override;
  STDMETHOD(GetSeqOrderFileLocation)(LONG inStudyId, char ibForSaving, tagBSFileExInfo* opFileInfo,
                                     char* obFileExists) override;
  STDMETHOD(GetCADSRFileLocation)(LONG inStudyId, char ibForSaving, ULONG* opnSize, tagVyKBSCadSRInfo** oppCadSRInfo,
                                  char* obFileExists) override;
  STDMETHOD(CheckStudyForNewImages)(LONG inStudyId, char* opHasNewImages) override;
  STDMETHOD(CheckStudyForNewCadSR)(LONG inStudyId, char* opHasNewCadSR, ULONG* opnSize,
                                   tagVyKBSCadSRInfo** oppCadSRInfo) override;
  STDMETHOD(GetNewImageInfoForStudy)(LONG inStudyId, ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo) override;
  STDMETHOD(CreateDICOMUid)(tagVyKSalDICOMObjectType iDICOMObjectType, BSTR* opbstrUID) override;
  STDMETHOD(AddImage)(LONG inStudyId, BSTR ibstrFilePath, BSTR ibstrSeriesUID, BSTR ibstrImageUID, int inRows,
                      int inColumns) override;
  STDMETHOD(GetMiscFileName)(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                             tagBSFileExInfo* opFileInfo) override;
  STDMETHOD(GetMiscEntriesCount)(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG* opCount) override;
  STDMETHOD(AddMiscEntry)(LONG inStudyId, BSTR ibstrPathAndFileName, LONG inCount,
                          tagVyKPacsDictionaryEntry* ipDictionaryEntries) override;
  STDMETHOD(DeleteMiscFile)(LONG inStudyId, BSTR ibstrPathAndFileName) override;
  // Two input arrays come in, each with its own count, and both stay the caller's property. The
  // argument checks are shared with GetMiscEntries2 through CheckMiscEntries.
  STDMETHOD(GetMiscEntries)(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG inSearchCount,
                            tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount, BSTR* ipReadKeys,
                            LONG* opReturnedCount, tagVyKMiscEntry** oppReturnedMiscEntries) override;
  STDMETHOD(DeleteImage)(LONG inStudyId, BSTR ibstrFilePath, char ibDeleteImage) override;
  STDMETHOD(GetOpenStudyIds)(ULONG* opnCount, LONG** oppnStudyIds) override;
  STDMETHOD(OpenStudy2)(int inStudyId, int inUserId, ULONG inOpenAttributes, StudyOpenStatusEnum* oeOpenStatus,
                        ULONG* opnAdditionalInfo) override;
  STDMETHOD(HasStudyWriteLock)(LONG inStudyId, char* opbHasWriteLock) override;
  // Has one output more than GetMiscEntries. CheckMiscEntries has no parameter for
  // oppCreationTimes, so that pointer has to be checked and cleared in this method itself.
  STDMETHOD(GetMiscEntries2)(LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension, LONG inSearchCount,
                             tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount, BSTR* ipReadKeys,
                             LONG* opReturnedCount, tagVyKMiscEntry** oppReturnedMiscEntries,
                             DATE** oppCreationTimes) override;
  STDMETHOD(GetImageInfoForStudy3)(int inStudyId, ULONG* opnSize, tagVyKBSImageInfo3** oppImageInfo) override;
  STDMETHOD(HasLocalCopy)(LONG inStudyId, char* opbHasLocalCopy) override;
  STDMETHOD(GetVersionInfo)(BSTR* opVersionMajor, BSTR* opVersionMinor, BSTR* opBuild) override;
  STDMETHOD(GetFullVersionInfo)(BSTR* opVersionMajorMinorBuild) override;
  STDMETHOD(LockReportingForUser)(LONG ilStudyId, LONG ilUserId) override;
  STDMETHOD(UnlockReportingForUser)(LONG ilStudyId, LONG ilUserId) override;

 private:
  // Shared by the two miscellaneous-entries queries: their checks, each output
  // cleared as soon as it has passed.
  HRESULT CheckMiscEntries(const char16_t* source, LONG inStudyId, BSTR ibstrPrefix, BSTR ibstrExtension,
                           LONG inSearchCount, tagVyKPacsDictionaryEntry* ipSearchDictionaryEntries, LONG inReadCount,
                           BSTR* ipReadKeys, LONG* opReturnedCount, tagVyKMiscEntry** oppReturnedMiscEntries);

  // Held by value, so it lives exactly as long as the object, and a reference taken from Events()
  // must not be kept past the object's last release.
  CVyKSalBackendPacsEventSource m_events;
  // Owns one reference and drops it on destruction. Members are destroyed in reverse order, so the
  // loader is released while m_events still exists; swapping the two declarations would turn that
  // round.
  ATL::CComPtr<IVyKStudyLoader> m_loader;
};

// The object the PACS class object hands out.
using CVyKSalBackendPacsObject = CComSingletonEOHOLDER<CComSingletonEOHOLDER<CPublisherImpl<CVyKSalBackendPacs>>>;

// ---------------------------------------------------------------------------
// The fixed-answer classes.

class ATL_NO_VTABLE CVyKSalBackendDb : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                                       public ATL::CComCoClass<CVyKSalBackendDb, &CLSID_VyKSalBackendDb>,
                                       public IVyKSalBackendDb,
                                       public ISupportErrorInfo {
 public:
  // The single-thread model counts references with plain increments and its lock does nothing, so
  // calls have to reach the object on one thread, as a single-threaded apartment ensures.
  DECLARE_REGISTRY_RESOURCEID(103)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendDb)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalBackendDb)
  BEGIN_COM_MAP(CVyKSalBackendDb)
  COM_INTERFACE_ENTRY(IVyKSalBackendDb)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(CreateNewDiagnosis)(tagEVyKBSDiagnosisStatus ieStatus, LONG inPriority, BSTR ibstrDescription,
                                tagVyKDiagnosis* opDiagnosis) override;
  // Each list is a count followed by a pointer: inNumNew goes with ipNewDiagnosis and inNumRemove
  // with ipnRemoveDiagnosis. Both counts are ULONG and both lists are LONG*, so the compiler does
  // not notice if the pairs are swapped.
  STDMETHOD(ChangeStudyStatus)(LONG inUserId, LONG inStudyId, StudyStateEnum newStudyStatus, ULONG inNumNew,
                               LONG* ipNewDiagnosis, ULONG inNumRemove, LONG* ipnRemoveDiagnosis, LONG inAssignUserId,
                               char setReadingRadiologist) override;
  STDMETHOD(GetStudyPGPInfo)(LONG inStudyId, LONG* opbIsPGB, LONG* opbIsMaster) override;
  STDMETHOD(GetPatientPregnacyStatusDescription)(LONG ilPatientId, BSTR* opbstrPregnacy) override;
  STDMETHOD(GetPatientEthnicOriginDescription)(LONG ilPatientId, BSTR* opbstrEthnicOrigin) override;
  STDMETHOD(GetPatientEthnicOriginCode)(LONG ilPatientId, BSTR* opbstrEthnicOriginCode) override;
  STDMETHOD(GetPatientCurrentLocationDescription)(LONG ilPatientId, BSTR* opbstrLocation) override;
  // Takes a study id although the name speaks of a patient, while
  // GetPatientCurrentLocationDescription takes a patient id. Both are LONG, so a mix-up compiles.
  // The two class descriptions differ in the same way.
  STDMETHOD(GetPatientStudyLocationDescription)(LONG ilStudyId, BSTR* opbstrLocation) override;
  STDMETHOD(GetPatientCurrentClassDescription)(LONG ilPatientId, BSTR* opbstrClass) override;
  STDMETHOD(GetPatientStudyClassDescription)(LONG ilStudyId, BSTR* opbstrClass) override;
  // An array of BSTR needs two steps to free: SysFreeString on each element, then CoTaskMemFree on
  // the array.
  STDMETHOD(GetStudyDiagnosis)(LONG ilStudyId, ULONG* opnCount, BSTR** oppbstrDiagnosis) override;
  STDMETHOD(GetStudyDiagnosisIds)(LONG ilStudyId, ULONG* opnCount, LONG** opplDiagnosisIds) override;
  STDMETHOD(SetStudyDiagnosis)(LONG ilStudyId, ULONG ilSize, LONG* iplDiagnosisId) override;
  STDMETHOD(HasAtLeastOneQAIssue)(LONG ilPatientId, LONG* opbHasQAIssue) override;
  STDMETHOD(GetStudySlowestAccessVolumeName)(LONG ilStudyId, BSTR* opbstrVolumeName) override;
  STDMETHOD(GetUserPreferredLanguage)(LONG nUserID, ULONG* opdwLcid) override;
  STDMETHOD(SetUserPreferredLanguage)(LONG nUserID, ULONG dwLcid) override;

 private:
  // Fits the methods whose only output is one BSTR: each passes its own name, its message and its
  // output pointer. The strings are char16_t because wchar_t is wider than 16 bits on some
  // platforms.
  HRESULT NoText(const char16_t* source, const char16_t* message, BSTR* out);
};

// Without the singleton class factory macro, the default factory from CComCoClass applies and each
// activation makes a new object. With no data members, the instances have nothing to keep in step.
class ATL_NO_VTABLE CVyKSalBackendDiagramDb
    : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
      public ATL::CComCoClass<CVyKSalBackendDiagramDb, &CLSID_VyKSalBackendDiagramDb>,
      public IVyKSalBackendDiagramDb,
      public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(202)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendDiagramDb)
  BEGIN_COM_MAP(CVyKSalBackendDiagramDb)
  COM_INTERFACE_ENTRY(IVyKSalBackendDiagramDb)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetScanDocumentsForStudy)(ULONG inStudyId, ULONG* opnCount, tagVyKSalScanDocument** oppScanDocumnt) override;
  STDMETHOD(GetScanDocumentsForStudyNoImages)(ULONG inStudyId, ULONG* opnCount,
                                              tagVyKSalScanDocument** oppScanDocumnt) override;
  // Returns one record into the caller's memory and takes a document id, so its shape does not fit
  // NoDocuments, which serves a count and an array.
  STDMETHOD(GetScanDocumentForStudyWithImage)(ULONG inStudyId, ULONG inDocId,
                                              tagVyKSalScanDocument* opScanDocument) override;

 private:
  // Matches the two list methods, whose parameters are the same; source tells which of them is
  // asking.
  HRESULT NoDocuments(const char16_t* source, ULONG inStudyId, ULONG* opnCount, tagVyKSalScanDocument** opp);
};

class ATL_NO_VTABLE CVyKSalBackendEv : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                                       public ATL::CComCoClass<CVyKSalBackendEv, &CLSID_VyKSalBackendEv>,
                                       public IVyKSalBackendEv,
                                       public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(104)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendEv)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalBackendEv)
  BEGIN_COM_MAP(CVyKSalBackendEv)
  COM_INTERFACE_ENTRY(IVyKSalBackendEv)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // The disc keeps no event log: events are accepted and dropped.
  STDMETHOD(LogEvent)(BSTR, BSTR, int, VARIANT) override { return S_OK; }
  // S_FALSE still passes SUCCEEDED, so only a caller that compares with S_OK sees a difference
  // from LogEvent. The parameters are unnamed and never read, and the strings and variants remain
  // the caller's.
  STDMETHOD(LogEventEx)(BSTR, BSTR, int, UINT, VARIANT*) override { return S_FALSE; }
};

// Uses the multi-thread model, unlike the database and event classes, so clients on several
// threads may hold and call it at once. A data member added here would need its own locking.
class ATL_NO_VTABLE CVyKSalBackendAuth : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                         public ATL::CComCoClass<CVyKSalBackendAuth, &CLSID_VyKSalBackendAuth>,
                                         public IVyKSalBackendAuth,
                                         public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(105)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendAuth)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalBackendAuth)
  BEGIN_COM_MAP(CVyKSalBackendAuth)
  COM_INTERFACE_ENTRY(IVyKSalBackendAuth)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetAuthActivitiesForUser)(LONG inUserId, BSTR ibstrMachineName, ULONG* opnNumAuthActivities,
                                      tagSVyKAuthActivity** oppAuthActivities) override;
  STDMETHOD(GetUsersWithGivenActivities)(ULONG inNumActivities, BSTR* ipbstrActvities, ULONG* opnNumUsers,
                                         tagVyKSalBackendUserName** oppUsers) override;
  // Differs from GetAuthActivitiesForUser only in the record type, which is why one template can
  // serve both.
  STDMETHOD(GetAuthActivitiesForUserEx)(LONG inUserId, BSTR ibstrMachineName, ULONG* opnNumAuthActivities,
                                        tagSVyKAuthActivityEx** oppAuthActivities) override;
  STDMETHOD(IsActivityOverridable)(BSTR ibstrActivity, char* opbOverridable) override;
  STDMETHOD(GetUserGroupsList)(LONG ilUserId, ULONG* opnCount, BSTR** oppbstrUserGroups) override;

 private:
  // Record is deduced from the last argument: a tagSVyKAuthActivityEx** gives Record =
  // tagSVyKAuthActivityEx. Only the declaration stands here, so the body must be visible in the
  // source file that calls it.
  template <class Record>
  HRESULT Activities(const char16_t* source, LONG inUserId, BSTR ibstrMachineName, ULONG* opnCount,
                     Record** oppRecords);
};

// ---------------------------------------------------------------------------
// Interface and scripts configuration: the session and script-information
// loaders, the localization files reader and fixed answers.

class ATL_NO_VTABLE CVyKSalBackendInterface
    : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
      public ATL::CComCoClass<CVyKSalBackendInterface, &CLSID_VyKSalBackendInterface>,
      public IVyKSalBackendInterface,
      public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(106)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendInterface)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalBackendInterface)
  BEGIN_COM_MAP(CVyKSalBackendInterface)
  COM_INTERFACE_ENTRY(IVyKSalBackendInterface)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  // Empty because m_loader lets go of its reference in its own destructor.
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetActiveModalities)(ULONG* opnCount, BSTR** oppbstrModalities) override;
  STDMETHOD(GetUseExamDate)(LONG* opnUseExamDate, BSTR* opbstrSeperator) override;
  STDMETHOD(GetUseExamTime)(LONG* opnUseExamTime) override;
  STDMETHOD(GetSecurityLevel)(LONG* opnSecurityLevel) override;
  STDMETHOD(GetNormalAgeRange)(ULONG* opnMinAge, ULONG* opnMaxAge) override;
  STDMETHOD(GetDiagnosisEntry)(LONG* opnDiagnosisEntry) override;
  STDMETHOD(GetAllFacilitiesForCSS)(BSTR ibstrCodingSchemeStandard, ULONG* opnCount,
                                    BSTR** oppbstrFacilities) override;
  STDMETHOD(GetAllCSSForFacility)(BSTR ibstrFacilityCode, ULONG* opnCount, BSTR** oppbstrCSS) override;
  STDMETHOD(GetMarkedReportedDialogDuration)(double* opnDuration) override;
  STDMETHOD(GetAllMappedFacilities)(ULONG* opnCount, BSTR** oppbstrFacilities) override;
  STDMETHOD(GetInstitutionName)(BSTR* opbstrInstitutionName) override;
  STDMETHOD(GetStudyPriorityDescription)(StudyPriorityEnum iStudyPriority,
                                         BSTR* opbstrStudyPriorityDescription) override;
  STDMETHOD(IsEnabledPGPFeature)(LONG* opbValue) override;
  // This and GetStudyCustomFieldAttributes have the same outputs, which are the ones CustomField
  // takes.
  STDMETHOD(GetPatientCustomFieldAttributes)(int inFieldNumber, LONG* opbEnabled, LONG* opbHidden,
                                             BSTR* opbstrDescription) override;
  STDMETHOD(GetStudyCustomFieldAttributes)(int inFieldNumber, LONG* opbEnabled, LONG* opbHidden,
                                           BSTR* opbstrDescription) override;
  STDMETHOD(GetWebServerAttributes)(BSTR* opbstrWebAddress, BSTR* opbstrURLProtocolStandard) override;
  // The caller frees the strings inside each tagSLangType with SysFreeString before it frees the
  // array; freeing the array alone would leak them.
  STDMETHOD(GetAllSupportedLanguages)(LONG* opnSize, tagSLangType** oppLangs) override;
  STDMETHOD(GetUnilingualDefaultLanguage)(ULONG* opdwLcid) override;
  STDMETHOD(IsMultilingualSite)(LONG* pIsMultiLing) override;
  STDMETHOD(SetKitCurrentOrsine)(ULONG dwLcid) override;
  STDMETHOD(GetSystemPrimaryLanguage)(ULONG* opdwLcid) override;
  STDMETHOD(GetAllAvailableLanguages)(LONG* opnSize, tagSLangType** oppLangs) override;
  // The language-specific form of GetUseExamDate: the same two outputs, with a language id in
  // front. GetUseExamTimeForLang stands in the same relation to GetUseExamTime.
  STDMETHOD(GetUseExamDateForLang)(LONG nLanguageID, LONG* opnUseExamDate, BSTR* opbstrSeperator) override;
  STDMETHOD(GetUseExamTimeForLang)(LONG nLanguageID, LONG* opnUseExamTime) override;

 private:
  // Has no parameter for the field number, so an answer made here cannot depend on which field was
  // asked for.
  HRESULT CustomField(const char16_t* source, LONG* opbEnabled, LONG* opbHidden, BSTR* opbstrDescription);
  // Shared by methods with a count and a tagSLangType array as outputs. What differs between them
  // comes in as the callable read, so the common steps around it are written once.
  template <class Read>
  HRESULT Languages(const char16_t* method, LONG* opnSize, tagSLangType** oppLangs, Read read);

  // The session loader, held by one counted reference for the object's whole life.
  ATL::CComPtr<IVyKSessionLoader> m_loader;
};

class ATL_NO_VTABLE CVyKSalBackendScriptsConfig
    : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
      public ATL::CComCoClass<CVyKSalBackendScriptsConfig, &CLSID_VyKSalBackendScriptsConfig>,
      public IVyKSalBackendScriptsConfig,
      public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(107)
  DECLARE_NOT_AGGREGATABLE(CVyKSalBackendScriptsConfig)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalBackendScriptsConfig)
  BEGIN_COM_MAP(CVyKSalBackendScriptsConfig)
  COM_INTERFACE_ENTRY(IVyKSalBackendScriptsConfig)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease() {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetDictionaryFileName)(BSTR* opFileName) override;
  STDMETHOD(GetPrivateScriptFileName)(BSTR* opFileName) override;
  STDMETHOD(GetScriptsInfo)(ULONG* opSize, tagSZekDSScriptCollectionAddParam** oppScriptsInfo) override;
  STDMETHOD(GetIndexFileName)(BSTR* opIndexFileName) override;
  STDMETHOD(GetPath)(BSTR* opPath) override;
  STDMETHOD(GetModalities)(ULONG* opSize, BSTR** oppModalities) override;
  STDMETHOD(GetSysPath)(BSTR* opPath) override;
  STDMETHOD(GetSitePath)(BSTR* opPath) override;
  // Not kept on the disc.
  STDMETHOD(GetMetadataTags)(ULONG*, ULONG**, ULONG*, ULONG**) override { return S_FALSE; }
  // Returns S_FALSE without writing through its pointer. A caller that tests only SUCCEEDED would
  // go on to read its own variable unchanged, so it should set the variable first or compare with
  // S_OK.
  STDMETHOD(GetMetadataCompatibilityMode)(char*) override { return S_FALSE; }

 private:
  // The caller works out anyNull beforehand, so one bool covers however many outputs a method has:
  // GetScriptsInfo, with two, has to combine both null tests. The call itself comes as a callable
  // and has not run yet, which lets the helper settle the null case first. Unlike the helpers of
  // the other classes, this one takes the method name as narrow text.
  template <class Call>
  HRESULT Forward(const char* method, bool anyNull, Call call);

  // Keeps the script loader alive between calls; the reference goes when the object is destroyed.
  ATL::CComPtr<IVyKScriptInfoLoader> pScriptInfoLoader_;
};
