/*
 * Declares the COM classes through which clients ask for a disc's studies, its script files and
 * its session settings. The classes hold no fields: what was read from the disc lives in the
 * single repository behind them, so separate instances answer from the same data. A client creates
 * a class through the object map in BrennickModule.cpp, and the class's COM map then decides which
 * interfaces it can be asked for. A new interface method needs its declaration here and its checks
 * and repository call in the matching source file.
 */
#pragma once
// The three loader classes of Brennick: thin COM fronts of the study storage
// repository. Each checks its arguments, calls the repository and turns its
// failures into an HRESULT with an error object.
#include "BrennickModule.h"

// The multithreaded model makes the reference count atomic, no more: the studies read are
// protected by the repository's own lock. ATL_NO_VTABLE fits because ATL creates a class derived
// from this one; virtual methods must not be called from the constructor.
class ATL_NO_VTABLE CVyKStudyLoader : public ISupportErrorInfo,
                                      public IVyKStudyLoader,
                                      public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CVyKStudyLoader, &CLSID_VyKStudyLoader> {
 public:
  // The number must be the one under which BrennickModule.cpp registers this class's script, or
  // registration finds no script or another class's.
  DECLARE_REGISTRY_RESOURCEID(103)
  DECLARE_NOT_AGGREGATABLE(CVyKStudyLoader)
  BEGIN_COM_MAP(CVyKStudyLoader)
  COM_INTERFACE_ENTRY(IVyKStudyLoader)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(Log)(BSTR* ostrStream) override;
  // Fails rather than answering a partial list while a study may still turn out readable. Studies
  // judged damaged, unreadable or too large for the memory budget are left out.
  STDMETHOD(GetStudyIds)(LONG* opCnt, LONG** oppStudyIds) override;
  STDMETHOD(GetAllProcedureTypes)(LONG* opCnt, tagVyKProcedureType** oppRecords) override;
  STDMETHOD(GetAllBodyParts)(LONG* opCnt, tagVyKBodyPart** oppRecords) override;
  STDMETHOD(GetAllContexts)(LONG* opCnt, tagVyKContext** oppRecords) override;
  STDMETHOD(GetAllDiagnosisWithStatus)(tagEVyKBSDiagnosisStatus ieStatus, LONG* opCnt,
                                       tagVyKDiagnosis** oppRecords) override;
  // An id not found on a disc read whole gives S_OK and leaves the record unwritten; while studies
  // are still unread it gives E_FAIL. GetPatientWithId does the same.
  STDMETHOD(GetDiagnosisWithId)(LONG inDiagnosisId, tagVyKDiagnosis* opRecord) override;
  STDMETHOD(GetPatientWithId)(LONG inPatientId, tagVyKPatient* opRecord) override;
  // Here an unknown study is a failure, unlike an unknown patient in GetPatientWithId.
  STDMETHOD(GetPatientForStudyId)(LONG inStudyId, tagVyKPatient* opRecord) override;
  STDMETHOD(GetStudyWithId)(LONG inStudyId, tagVyKStudy* opRecord) override;
  STDMETHOD(GetStudiesForPatientId)(LONG inPatientId, LONG* opCnt, tagVyKStudy** oppRecords) override;
  STDMETHOD(GetStudyStatus)(LONG inStudyId, StudyStateEnum* opStatus) override;
  STDMETHOD(GetAllFacilities)(LONG* opCnt, tagVyKFacility** oppRecords) override;
  STDMETHOD(GetAllSources)(LONG* opCnt, tagVyKSource** oppRecords) override;
  // The code is compared without regard to ASCII case. An unknown code is a failure, with both ids
  // set to 0.
  STDMETHOD(GetSourceContexts)(BSTR ibstrSourceCode, LONG* opnQueryContextId, LONG* opnAccessorContextId) override;
  STDMETHOD(GetStudyProcedureTypes)(LONG inStudyId, LONG* opnCnt, tagVyKProcedureType** oppRecords) override;
  // The count is only written, never read as a limit: the answer runs from inFrom to the end of
  // the list.
  STDMETHOD(GetStudyPresentationIds)(LONG inStudyId, LONG inFrom, LONG* iopnCount,
                                     GUID** oppStudyPresentationIds) override;
  STDMETHOD(GetStudyPresentationCount)(LONG inStudyId, LONG* opnCount) override;
  // A presentation id the study does not hold gives S_OK and a null pointer, so callers must test
  // the pointer too.
  STDMETHOD(GetStudyPresentation)(LONG inStudyId, GUID iStudyPresentationId,
                                  tagStudyPresentationInfo** oppStudyPresentationInfo) override;
  STDMETHOD(GetImageInfoForStudy)(LONG inStudyId, ULONG* opnSize, tagVyKBSImageInfo** oppImageInfo) override;
  STDMETHOD(GetSequencerFileInfoForStudy)(LONG inStudyId, tagVyKBSSequencerFileInfo* opSeqFileInfo) override;
  STDMETHOD(GetFlagInfoForStudy)(LONG inStudyId, ULONG* opnCount, tagBSImgId** oppImgs) override;
  STDMETHOD(GetBookmarkIds)(LONG inStudyId, LONG inFrom, LONG* iopnCount, GUID** oppBookmarkIds) override;
  STDMETHOD(GetBookmarkCount)(LONG inStudyId, LONG* opnCount) override;
  // When several bookmarks share an id the last one is returned; when none has it, S_OK comes with
  // a null pointer.
  STDMETHOD(GetBookmark)(LONG inStudyId, GUID iBookmarkId, tagBookmarkAttributes** oppBookmark) override;
  STDMETHOD(GetSeqOrderFileLocation)(LONG inStudyId, tagBSFileExInfo* opFileInfo, char* obFileExists) override;
};

// One script info file, found in a study folder, answers for the whole disc. GetSysPath and
// GetSitePath do not read it: they look for folders named by the environment.
class ATL_NO_VTABLE CVyKScriptInfoLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                           public CComCoClass<CVyKScriptInfoLoader, &CLSID_VyKScriptInfoLoader>,
                                           public IVyKScriptInfoLoader,
                                           public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(105)
  DECLARE_NOT_AGGREGATABLE(CVyKScriptInfoLoader)
  BEGIN_COM_MAP(CVyKScriptInfoLoader)
  COM_INTERFACE_ENTRY(IVyKScriptInfoLoader)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetDictionaryFileName)(BSTR* opFileName) override;
  STDMETHOD(GetPrivateScriptFileName)(BSTR* opFileName) override;
  STDMETHOD(GetScriptsInfo)(ULONG* opSize, tagSZekDSScriptCollectionAddParam** oppScriptsInfo) override;
  STDMETHOD(GetIndexFileName)(BSTR* opIndexFileName) override;
  STDMETHOD(GetPath)(BSTR* opPath) override;
  STDMETHOD(GetSysPath)(BSTR* opPath) override;
  STDMETHOD(GetSitePath)(BSTR* opPath) override;
  STDMETHOD(GetModalities)(ULONG* opSize, BSTR** oppModalities) override;
};

// These answers come from the session file in the data folder, so they need no listing or reading
// of the studies.
class ATL_NO_VTABLE CVyKSessionLoader : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CComCoClass<CVyKSessionLoader, &CLSID_VyKSessionLoader>,
                                        public IVyKSessionLoader,
                                        public ISupportErrorInfo {
 public:
  DECLARE_REGISTRY_RESOURCEID(106)
  DECLARE_NOT_AGGREGATABLE(CVyKSessionLoader)
  BEGIN_COM_MAP(CVyKSessionLoader)
  COM_INTERFACE_ENTRY(IVyKSessionLoader)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetUseExamDate)(LONG* opnUseExamDate, BSTR* opbstrSeperator) override;
  STDMETHOD(GetUseExamTime)(LONG* opnUseExamTime) override;
  STDMETHOD(GetSecurityLevel)(LONG* opnSecurityLevel) override;
  STDMETHOD(GetNormalAgeRange)(ULONG* opnMinAge, ULONG* opnMaxAge) override;
  STDMETHOD(GetDiagnosisEntry)(LONG* opnDiagnosisEntry) override;
  STDMETHOD(GetInstitutionName)(BSTR* opbstrInstitutionName) override;
  STDMETHOD(GetActiveModalitiesList)(ULONG* opnCount, BSTR** oppbstrModalities) override;
  STDMETHOD(GetAllMappedFacilities)(ULONG* opnCount, BSTR** oppbstrFacilities) override;
};
