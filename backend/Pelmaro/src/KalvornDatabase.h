/*
 * Declares the one object per process behind IKalvornDatabase and the loader it depends on.
 * Creation runs FinalConstruct, which must obtain the loader or no object is handed out; the
 * methods then call it or fill their outputs themselves, and FinalRelease gives it back.
 * ForwardList and NoRecords carry the two common patterns for lists. The loader pointer is the
 * only data member and is set before clients can call, so concurrent calls share no changing state
 * of this class.
 */
#pragma once
// CKalvornDatabase: the database SAL of the disc. There is no database: what the
// study metadata on the medium can answer goes to the study store's loader, and
// everything else gets a fixed answer that lets the server and the viewer run
// unchanged (one domain, one user, no facilities, sources or locks).
#include <oaidl.h>

#include <framework/lifetime.h>

#include <Brennick.h>
#include <Pelmaro.h>

#include "PelmaroModule.h"

class ATL_NO_VTABLE CKalvornDatabase : public CComObjectRootEx<CComMultiThreadModel>,
                                       public CComCoClass<CKalvornDatabase, &CLSID_KalvornDatabase>,
                                       public ISupportErrorInfo,
                                       public IKalvornDatabase {
 public:
  // The number 101 ties the class to the registry script that PelmaroModule.cpp registers under
  // the same number.
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CKalvornDatabase)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CKalvornDatabase)

  BEGIN_COM_MAP(CKalvornDatabase)
  COM_INTERFACE_ENTRY(IKalvornDatabase)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  // An array handed out by a list method is the client's to free with CoTaskMemFree.
  STDMETHOD(GetAllProcedureTypes)(BSTR ibstrConnection, LONG* opCnt, tagVyKProcedureType** oppRecords) override;
  STDMETHOD(GetAllBodyParts)(BSTR ibstrConnection, LONG* opCnt, tagVyKBodyPart** oppRecords) override;
  STDMETHOD(GetAllContexts)(BSTR ibstrConnection, LONG* opCnt, tagVyKContext** oppRecords) override;
  STDMETHOD(GetAllDiagnosisWithStatus)(BSTR ibstrConnection, tagEVyKBSDiagnosisStatus ieStatus, LONG* opCnt,
                                       tagVyKDiagnosis** oppRecords) override;
  STDMETHOD(GetDiagnosisWithId)(BSTR ibstrConnection, LONG inDiagnosisId, tagVyKDiagnosis* opRecord) override;
  STDMETHOD(GetPatientWithId)(BSTR ibstrConnection, LONG inPatientId, tagVyKPatient* opRecord) override;
  STDMETHOD(GetPatientForStudyId)(BSTR ibstrConnection, LONG inStudyId, tagVyKPatient* opRecord) override;
  // The flag bGetStudyDiagnosisRecord has no effect: the definition leaves the parameter unnamed
  // and passes nothing of it to the loader.
  STDMETHOD(GetStudyWithId)(BSTR ibstrConnection, LONG inStudyId, tagVyKStudy* opRecord,
                            CHAR bGetStudyDiagnosisRecord) override;
  STDMETHOD(GetStudiesForPatientId)(BSTR ibstrConnection, LONG inPatientId, LONG* opCnt,
                                    tagVyKStudy** oppRecords) override;
  STDMETHOD(GetStudyStatus)(BSTR ibstrConnection, LONG inStudyId, StudyStateEnum* opStatus) override;
  // ibActiveUsersOnly does not change the answer; the one user is marked active, so it fits either
  // request.
  STDMETHOD(GetAllPersonUserAndDomain)(BSTR ibstrConnection, CHAR ibActiveUsersOnly, LONG* opnDomainCount,
                                       tagVyKBSDomain** oppDomains, LONG* opnPersonUsersCount,
                                       tagVyKBSPersonUser** oppPersonUsers) override;
  // The result is E_FAIL even for valid arguments, with the user id set to 0.
  STDMETHOD(GetUserStudyLocked)(BSTR ibstrConnection, LONG inStudyId, LONG* opnUserId) override;
  STDMETHOD(GetAllFacilities)(BSTR ibstrConnection, LONG* opCnt, tagVyKFacility** oppRecords) override;
  STDMETHOD(GetAllSources)(BSTR ibstrConnection, LONG* opCnt, tagVyKSource** oppRecords) override;
  STDMETHOD(GetSourceContexts)(BSTR ibstrConnection, BSTR ibstrSourceCode, LONG* opnQueryContextId,
                               LONG* opnAccessorContextId) override;
  STDMETHOD(GetStudyProcedureTypes)(BSTR ibstrConnection, LONG inStudyId, LONG* opnCnt,
                                    tagVyKProcedureType** oppRecords) override;
  STDMETHOD(GetAlbumTeachingNotes)(BSTR ibstrConnection, LONG inStudyId, BSTR* pBstrNotes) override;
  // This lookup and the next two refuse null for any text or output, the connection included, then
  // set the id to 0 and return E_NOTIMPL.
  STDMETHOD(GetPatientIdFromPublicId)(BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrPublicId,
                                      LONG* olPatientId) override;
  STDMETHOD(GetStudyIdFromAccNo)(BSTR ibstrConnection, BSTR ibstrContextCode, BSTR ibstrAccNo,
                                 LONG* olStudyId) override;
  STDMETHOD(GetStudyIDFromUid)(BSTR ibstrConnection, BSTR ibstrStudyUid, LONG* olStudyId) override;
  // Returns S_FALSE and writes no output, as GetPersonWithId does.
  STDMETHOD(GetStudyIDFromAccessionAndPatientMRN)(BSTR ibstrConnection, BSTR ibstrContextCode,
                                                  BSTR ibstrAccessionNo, BSTR ibstrPatientMRN, BSTR ibstrFacility,
                                                  LONG ibUseFacility, LONG* olStudyId) override;
  STDMETHOD(GetPersonWithId)(BSTR ibstrConnection, LONG inPersionId, tagVyKPerson* opRecord) override;

 private:
  // The reference lists: loader call, error on failure, timing line on success.
  template <class Call>
  HRESULT ForwardList(const OLECHAR* source, const OLECHAR* successFormat, LONG* opCnt, Call&& call);
  // Facilities and sources: none on a disc.
  template <class Record>
  HRESULT NoRecords(const OLECHAR* source, const OLECHAR* successFormat, LONG* opCnt, Record** oppRecords);

  // An owned reference, null before FinalConstruct succeeds and after FinalRelease. The methods
  // use it without a null test, which holds as long as a failed FinalConstruct keeps the object
  // from clients.
  IVyKStudyLoader* m_pLoader = nullptr;
};
