#pragma once
// The study list: a client's SQL text for a study list goes, with the server's
// database connection string, to the database adapter's study-list object
// (created at final construction; on the disc no such class is registered, so
// creating a study list fails with its creation's HRESULT).
#include <atlbase.h>
#include <atlcom.h>

#include <Pelmaro.h>
#include <VyKSalProviders.h>
#include <VyKSalUsers.h>

inline constexpr CLSID CLSID_VyKSalStudyList = MakeGuid("{F2B865AF-388A-4200-A57D-5F316A01125A}");
inline constexpr CLSID CLSID_VyKSalDatabaseStudyListObject = MakeGuid("{D3DAD85D-6B8F-4797-98DC-7C983422D37B}");

class ATL_NO_VTABLE CVyKSalStudyList : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public ATL::CComCoClass<CVyKSalStudyList, &CLSID_VyKSalStudyList>,
                                       public ISupportErrorInfo,
                                       public IVyKSalStudyList {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalStudyList)
  COM_INTERFACE_ENTRY(IVyKSalStudyList)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(SetConnectionParameters)(BSTR ibstrConnection) override;
  STDMETHOD(Execute)(IVyKSalSession* ipSession, BSTR ibstrSQL) override;
  STDMETHOD(GetRecordset)(IVyKSalSession* ipSession, BSTR ibstrSQL, REFIID riid, IUnknown** oppRecordsetUnk) override;

 private:
  ATL::CComBSTR m_connection;
  ATL::CComPtr<IVyKSalDatabaseStudyList> pStudyListDb_;
};
