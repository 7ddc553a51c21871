/*
 * Lets COM clients read a patient record held by the server and tells them when it changes. A
 * request by id finds or creates the registered object, initialises it and queries it for an
 * interface. Getters then read the record under the object lock. Changes travel the other way: an
 * event object takes the id and a code to the notification worker, and from there to the advised
 * sinks.
 */
#pragma once
// The SAL patient object: one per patient id in the process, found or made by
// CreateSalPatient. It holds no copy of the record: every getter reads the
// server's patient record cache through its handle, so a reload is seen at once.
#include <Kalvorn/SalEvents.h>
#include <Kalvorn/SalServerServices.h>

#include <atlbase.h>
#include <atlcom.h>
#include <framework/enumx.h>
#include <framework/lifetime.h>
#include <framework/util.h>

#include <vector>

// The inline matters: &CLSID_VyKSalPatient is a template argument of a base class below, so its
// address must be the same in every translation unit, or the class would have different bases.
inline constexpr CLSID CLSID_VyKSalPatient = MakeGuid("{70873882-ED56-459D-92EC-04B9F749310D}");
inline constexpr CLSID CLSID_VyKSalPatientFactory = MakeGuid("{792C8874-5311-498E-8C7F-F2D17620F451}");

class CVyKSalPatientFactory;

class ATL_NO_VTABLE CVyKSalPatient
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalPatient, &CLSID_VyKSalPatient>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalPatient>,
      public ATL::IConnectionPointImpl<CVyKSalPatient, &__uuidof(IVyKSalPatientEvents)>,
      public IVyKSalPatient {
 public:
  using EventsPoint = ATL::IConnectionPointImpl<CVyKSalPatient, &__uuidof(IVyKSalPatientEvents)>;
  using StudyList = std::vector<ATL::CComPtr<IVyKSalStudy>>;

  DECLARE_CLASSFACTORY_EX(CVyKSalPatientFactory)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalPatient)
  COM_INTERFACE_ENTRY(IVyKSalPatient)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CVyKSalPatient)
  CONNECTION_POINT_ENTRY(__uuidof(IVyKSalPatientEvents))
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();
  // CreateSalObjectHelper calls this on every lookup of the id, so it must accept an object
  // already in use. On failure the helper releases its reference and passes the error on.
  HRESULT Initialize(LONG inPatientId);
  HRESULT Reinitialize(bool bNotify);
  HRESULT InvalidatePatient(bool bNotify);
  // The pointers in `removed` own references, so a study moved there lives until the caller's list
  // goes, which can be after the locks are left.
  HRESULT RetrieveSalStudiesVector(bool bForce, StudyList& removed);
  bool IsValid();
  // A pointer into the server's cache that Reinitialize lets go of: read it
  // only while holding the object lock (the first argument says so).
  HRESULT GetPatientRecord(const ObjectLock& held, tagVyKPatient** oppRecord);
  // Call it without the object lock. FireSinks leaves the lock before calling a sink, but the lock
  // is recursive, so an outer hold would last through the client's code.
  HRESULT Fire_OnPatientChanged(LONG inPatientId, LONG inCode);

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

  STDMETHOD(GetPatientId)(IVyKSalSession* ipSession, LONG* opnPatientId) override;
  STDMETHOD(GetPatientBirthDate)(IVyKSalSession* ipSession, DATE* opBirthDate) override;
  STDMETHOD(GetPatientFirstName)(IVyKSalSession* ipSession, BSTR* opbstrFirstName) override;
  STDMETHOD(GetPatientMiddleName)(IVyKSalSession* ipSession, BSTR* opbstrMiddleName) override;
  STDMETHOD(GetPatientLastName)(IVyKSalSession* ipSession, BSTR* GopbstrLastName) override;
  STDMETHOD(GetPatientGender)(IVyKSalSession* ipSession, BSTR* opbstrGender) override;
  STDMETHOD(GetPatientOtherId)(IVyKSalSession* ipSession, BSTR* opbstrOtherId) override;
  STDMETHOD(GetPatientMedicalAlerts)(IVyKSalSession* ipSession, BSTR* opbstrMedicalAlerts) override;
  STDMETHOD(GetPatientContrastAllergies)(IVyKSalSession* ipSession, BSTR* opbstrContrastAllergies) override;
  STDMETHOD(GetPatientEthnicOriginId)(IVyKSalSession* ipSession, ULONG* opnId) override;
  STDMETHOD(GetPatientLocationId)(IVyKSalSession* ipSession, ULONG* opnId) override;
  STDMETHOD(GetPatientClassId)(IVyKSalSession* ipSession, ULONG* opnId) override;
  STDMETHOD(GetPatientExAttributes)(IVyKSalSession* ipSession, ULONG* opnExAttributes) override;
  STDMETHOD(GetPatientPregnacyStatus)(IVyKSalSession* ipSession, LONG* opnStatus) override;
  STDMETHOD(GetPatientPublicId)(IVyKSalSession* ipSession, BSTR* opbstrPublicId) override;
  STDMETHOD(GetPatientPublicIdList)(IVyKSalSession* ipSession, ULONG* opnCount, tagVyKPatientPublicId** oppList) override;
  STDMETHOD(GetPatientLocationCode)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetPatientClassCode)(IVyKSalSession* ipSession, BSTR* opbstrCode) override;
  STDMETHOD(GetCustomField)(IVyKSalSession* ipSession, LONG inFieldNo, BSTR* opbstrField) override;
  STDMETHOD(IsTeachingPatient)(IVyKSalSession* ipSession, UCHAR* opbIsTeaching) override;
  STDMETHOD(EnumStudies)(IVyKSalSession* ipSession, REFIID iRiid, void** oppEnum) override;
  STDMETHOD(GetPatientPublicIdForContext)(IVyKSalSession* ipSession, IVyKSalContextInfo* ipContext,
                                          BSTR* opbstrPublicId) override;
  STDMETHOD(GetPatientPregnacyStatusDescription)(IVyKSalSession* ipSession, BSTR* opbstrPregnacy) override;
  STDMETHOD(GetPatientEthnicOriginDescription)(IVyKSalSession* ipSession, BSTR* opbstrEthnicOrigin) override;
  STDMETHOD(GetPatientEthnicOriginCode)(IVyKSalSession* ipSession, BSTR* opbstrEthnicOriginCode) override;
  STDMETHOD(GetPatientCurrentLocationDescription)(IVyKSalSession* ipSession, BSTR* opbstrLocation) override;
  STDMETHOD(GetPatientCurrentClassDescription)(IVyKSalSession* ipSession, BSTR* opbstrClass) override;
  STDMETHOD(HasAtLeastOneQAIssue)(IVyKSalSession* ipSession, LONG* opbHasQAIssue) override;

  // A patient event waiting on the notification worker.
  class CSalPatientAsyncEvent : public IVyKSalAsyncEventImp {
   public:
    CSalPatientAsyncEvent(IVyKSalPatient* ipPatient, LONG inPatientId, LONG inCode);
    ~CSalPatientAsyncEvent() override;
    STDMETHOD(Fire)() override;

   private:
    // A plain pointer counts nothing by itself: a reference the event needs while it waits has to
    // be taken in the constructor and given back in the destructor.
    IVyKSalPatient* m_pPatient;
    LONG m_nCode;
    LONG m_nPatientId;
  };

 private:
  // `read` works on a record that is valid only under the object lock, so it must copy values out
  // and keep no pointer.
  template <class Out, class Read>
  HRESULT Getter(IVyKSalSession* ipSession, Out* out, const char16_t* source, const char16_t* sessionText,
                 const char16_t* outText, const char16_t* failText, Read read);
  // `field` returns a pointer into the record, so the copy must be made before the lock is left.
  // CopyText gives null both for a null text and for a failed allocation; only a test of the
  // source text tells them apart.
  HRESULT Text(IVyKSalSession* ipSession, BSTR* out, const char16_t* source, const char16_t* sessionText,
               const char16_t* outText, const char16_t* failText, const char16_t* allocText,
               const OLECHAR* (*field)(const tagVyKPatient&));
  HRESULT TextX(IVyKSalSession* ipSession, BSTR* out, const char* source, const char* outText, const char* format,
                const char* unknownText, const OLECHAR* (*field)(const tagVyKPatient&));
  HRESULT QueueEvent(LONG inCode);

  // Each entry keeps its study alive. The study stores its patient as an id, not as a pointer, so
  // the two form no reference cycle.
  StudyList m_studies;
  CEnumXHostCreatorImpl<StudyList> m_studiesEnum;
  SalRecordHandle m_hRecord = nullptr;
  LONG m_nPatientId = 0;
  bool m_bInitialized = false;
  bool m_bInvalidated = false;
  // Follow the order SalStudy.h gives, object lock before state lock; taking them in reverse on
  // another thread can deadlock.
  util::CCritSection m_csState;
  ISalServerServices* m_pServer = nullptr;
};

using CVyKSalPatientObject = CComObjectRegById<CVyKSalPatient>;

class ATL_NO_VTABLE CVyKSalPatientFactory : public ATL::CComClassFactory,
                                            public ISupportErrorInfo,
                                            public IVyKSalPatientFactory {
 public:
  // This map replaces the one in CComClassFactory, so IClassFactory must be listed again or a
  // query for it would fail.
  BEGIN_COM_MAP(CVyKSalPatientFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalPatientFactory)
  END_COM_MAP()

  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override;
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(CreateSalPatient)(LONG inPatientId, REFIID iRiid, void** oppPatient) override;
  // The shared helper refuses only ids below 0, while CreateSalObject, the template for the module
  // functions, refuses those below 1: id 0 passes the first test and gets E_INVALIDARG from the
  // second. On success the caller owns one reference, the one QueryInterface added.
  static HRESULT CreateSalPatientHelper(LONG inPatientId, REFIID riid, void** ppv);
};

// The server's entry point: the one patient object of the id, initialised from
// the patient record cache and queried for riid.
HRESULT CreateSalPatient(LONG inPatientId, REFIID riid, void** ppv);
