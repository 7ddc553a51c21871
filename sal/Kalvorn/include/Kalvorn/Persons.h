#pragma once
// SAL persons: read access to one person record of the database SAL. The server
// makes a new person for every GetPersonWithId call, initialises it with the id,
// its connection parameters and its database SAL, and hands it out; persons are
// neither cached nor shared.
//
//   CComObject<CVyKSalPerson>* person = nullptr;
//   CComObject<CVyKSalPerson>::CreateInstance(&person);
//   person->AddRef();
//   HRESULT hr = person->Initialize(id, connection, database);   // S_FALSE passes
//
// A person a client makes itself is never initialised and answers S_FALSE.
#include <atlbase.h>
#include <atlcom.h>

#include <Pelmaro.h>
#include <VyKRecords.h>
#include <VyKSalUsers.h>
#include <framework/util.h>

inline constexpr CLSID CLSID_VyKSalPerson = MakeGuid("{5C94209A-F8BF-45B9-B658-8987E2E2DA19}");

class ATL_NO_VTABLE CVyKSalPerson : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                    public ATL::CComCoClass<CVyKSalPerson, &CLSID_VyKSalPerson>,
                                    public ISupportErrorInfo,
                                    public IVyKSalPerson {
 public:
  CVyKSalPerson() = default;

  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalPerson)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalPerson)
  END_COM_MAP()

  // Reads the record once; the database SAL's failure leaves the person
  // uninitialised, and a later call may try again.
  HRESULT Initialize(LONG inPersonId, BSTR ibstrConnection, IKalvornDatabase* ipDatabase);

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(GetPersonId)(LONG* opnPersonId) override;
  STDMETHOD(GetPersonContactInfo)(tagBSPersonContactInfo* opContactInfo) override;
  STDMETHOD(GetPersonName)(BSTR* opbstrLastName, BSTR* opbstrFirstName, BSTR* opbstrMiddleName) override;
  STDMETHOD(GetPersonFormattedName)(LONG inFullForm, BSTR* opbstrFormattedName) override;
  STDMETHOD(GetPersonNamePrefix)(BSTR* opbstrPersonNamePrefix) override;
  STDMETHOD(GetPersonNameSuffix)(BSTR* opbstrPersonNameSuffix) override;
  STDMETHOD(GetPersonOtherId)(BSTR* opbstrOtherId) override;

 private:
  bool IsInitialized();
  template <size_t N>
  HRESULT CopyField(BSTR* out, const WCHAR (&field)[N], const char* source, const char* nullText);

  bool m_bInitialized = false;
  util::CCritSection m_initLock;
  tagVyKPerson m_record{};
};
