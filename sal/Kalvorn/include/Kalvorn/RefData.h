#pragma once
// Reference data of the SAL server: one collection object per kind, filled from
// the database SAL by Initialize and kept for the server's life (a look-up that
// misses reads the list again, adding only what is new), and one item object per
// record that the collection owns (the items are CComObjectNoDelete objects:
// clients' references lock the module, the collection deletes them).
//
//   auto* c = new CComObjectNoDelete<CVyKSalBodyPartCollection>();
//   c->Initialize(connection, database);   // loads; S_OK, or the load's failure
//   c->GetBodyPartWithId(session, id, IID_IVyKSalBodyPartInfo, (void**)&item);
//   delete c;                               // the owner deletes; live enumerators see "gone"
//
// A collection that a client makes itself is never initialised: every method
// answers S_FALSE.
#include <atlbase.h>
#include <atlcom.h>

#include <Pelmaro.h>
#include <Tosharn.h>
#include <VyKRecords.h>
#include <VyKSalRefData.h>
#include <VyKSalStudy.h>
#include <framework/enumx.h>
#include <framework/fenwith_module.h>
#include <framework/lifetime.h>
#include <framework/util.h>
#include <oleauto.h>
#include <win32/text.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

inline constexpr CLSID CLSID_VyKSalProcedureTypeCollection = {
    0x640459E1, 0xC75B, 0x43B7, {0x8E, 0x52, 0xE7, 0x70, 0x1E, 0x8D, 0x4E, 0xBF}};
inline constexpr CLSID CLSID_VyKSalProcedureTypeInfo = {
    0x141B125E, 0x656A, 0x485F, {0x8E, 0xB2, 0xDB, 0x94, 0x2C, 0x72, 0xF5, 0xFD}};
inline constexpr CLSID CLSID_VyKSalBodyPartCollection = {
    0x8822E85A, 0x28E8, 0x4295, {0x8A, 0x22, 0x52, 0xCF, 0x0A, 0x49, 0x4C, 0xDE}};
inline constexpr CLSID CLSID_VyKSalBodyPartInfo = {
    0x242D1EAA, 0x77A0, 0x481F, {0x94, 0xA3, 0x0D, 0x2B, 0x43, 0x1C, 0x63, 0x10}};
inline constexpr CLSID CLSID_VyKSalContextCollection = {
    0x94FA25C7, 0x7127, 0x4842, {0xA2, 0xA2, 0x00, 0xDF, 0xFA, 0x76, 0x64, 0x7B}};
inline constexpr CLSID CLSID_VyKSalContextInfo = {
    0xB830025D, 0xE08D, 0x4671, {0x99, 0x37, 0x89, 0xD1, 0xB1, 0x2F, 0x86, 0x0B}};
inline constexpr CLSID CLSID_VyKSalDiagnosisCollection = {
    0x9196C75B, 0x8267, 0x4189, {0xAB, 0x40, 0xD1, 0x8C, 0x16, 0x62, 0x51, 0x9E}};
inline constexpr CLSID CLSID_VyKSalDiagnosisInfo = {
    0xF354D256, 0xD164, 0x4823, {0x8F, 0x00, 0xDE, 0x13, 0x9A, 0xCF, 0x21, 0xCA}};
inline constexpr CLSID CLSID_VyKSalFacilityCollection = {
    0xF663A636, 0x67CD, 0x441F, {0xA1, 0x30, 0x88, 0xF8, 0x57, 0x2E, 0x9E, 0xE2}};
inline constexpr CLSID CLSID_VyKSalFacilityInfo = {
    0xC2EEF66E, 0x23CA, 0x43D1, {0x96, 0x03, 0x02, 0x02, 0xFC, 0x61, 0x74, 0xA0}};
inline constexpr CLSID CLSID_VyKSalSourceCollection = {
    0x009D33D4, 0xDAEE, 0x4B37, {0x97, 0x41, 0xA7, 0x3E, 0x85, 0x99, 0x1B, 0xCC}};
inline constexpr CLSID CLSID_VyKSalSourceInfo = {
    0x96F129DC, 0x65DD, 0x496A, {0x83, 0x5D, 0x71, 0x68, 0x5D, 0x61, 0x52, 0x89}};

// ---------------------------------------------------------------------------
// Items.

// What every item shares: the record copy, set once, and the getters' steps.
template <class Record>
class CVyKSalInfoCore {
 public:
  // Copies the record once; a second call changes nothing. Always S_OK.
  HRESULT Initialize(const Record* ipRecord) {
    util::CXMutexLock lock(m_initLock);
    if (!m_bInitialized && ipRecord != nullptr) {
      m_record = *ipRecord;
      m_bInitialized = true;
    }
    return S_OK;
  }

 protected:
  // The getter steps: null out argument, zeroing, not initialised (S_FALSE),
  // then the value under `objectLock`.
  template <class Lock, class Out, class Field>
  HRESULT GetNumber(Lock& objectLock, Out* out, const Field& field, const IID& iid, const char16_t* source) {
    if (out == nullptr) return FenwithModule()->ErrorW(E_INVALIDARG, iid, source, u"Invalid argument.");
    *out = Out{};
    if (!IsInitialized()) return S_FALSE;
    objectLock.Lock();
    *out = static_cast<Out>(field);
    objectLock.Unlock();
    return S_OK;
  }
  template <class Lock>
  HRESULT GetText(Lock& objectLock, BSTR* out, const OLECHAR* field, const IID& iid, const char16_t* source) {
    if (out == nullptr) return FenwithModule()->ErrorW(E_INVALIDARG, iid, source, u"Invalid argument.");
    *out = nullptr;
    if (!IsInitialized()) return S_FALSE;
    objectLock.Lock();
    *out = ::SysAllocString(field);
    objectLock.Unlock();
    if (*out == nullptr) return FenwithModule()->ErrorW(E_OUTOFMEMORY, iid, source, u"Memory Allocation Error.");
    return S_OK;
  }
  bool IsInitialized() {
    util::CXMutexLock lock(m_initLock);
    return m_bInitialized;
  }

  Record m_record{};
  bool m_bInitialized = false;
  util::CCritSection m_initLock;
};

#define KALVORN_REFDATA_ITEM(Class, Itf, EventsItf)                                                     \
 public:                                                                                             \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);                                              \
  BEGIN_COM_MAP(Class)                                                                               \
  COM_INTERFACE_ENTRY(Itf)                                                                           \
  COM_INTERFACE_ENTRY(ISupportErrorInfo)                                                             \
  COM_INTERFACE_ENTRY(IConnectionPointContainer)                                                     \
  END_COM_MAP()                                                                                      \
  BEGIN_CONNECTION_POINT_MAP(Class)                                                                  \
  CONNECTION_POINT_ENTRY(IID_##EventsItf)                                                            \
  END_CONNECTION_POINT_MAP()                                                                         \
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {                                      \
    return ::IsEqualIID(riid, __uuidof(Itf)) ? S_OK : S_FALSE;                                       \
  }

class ATL_NO_VTABLE CVyKSalProcedureTypeInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalProcedureTypeInfo, &CLSID_VyKSalProcedureTypeInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalProcedureTypeInfo>,
      public ATL::IConnectionPointImpl<CVyKSalProcedureTypeInfo, &IID_IVyKSalProcedureTypeInfoEvents>,
      public IVyKSalProcedureTypeInfo,
      public CVyKSalInfoCore<tagVyKProcedureType> {
  KALVORN_REFDATA_ITEM(CVyKSalProcedureTypeInfo, IVyKSalProcedureTypeInfo, IVyKSalProcedureTypeInfoEvents)
  const tagVyKProcedureType& Record() const { return m_record; }
  STDMETHOD(GetProcedureTypeId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkProcedureTypeId_, IID_IVyKSalProcedureTypeInfo,
                     u"CVyKSalProcedureTypeInfo::GetProcedureTypeId");
  }
  STDMETHOD(GetCode)(BSTR* opbstrCode) override {
    return GetText(*this, opbstrCode, m_record.wsCode_, IID_IVyKSalProcedureTypeInfo,
                   u"CVyKSalProcedureTypeInfo::GetCode");
  }
  STDMETHOD(GetDescription)(BSTR* opbstrDescription) override {
    return GetText(*this, opbstrDescription, m_record.wsDescription_, IID_IVyKSalProcedureTypeInfo,
                   u"CVyKSalProcedureTypeInfo::GetDescription");
  }
  STDMETHOD(GetStatus)(LONG* opnStatus) override {
    return GetNumber(*this, opnStatus, m_record.nStatus_, IID_IVyKSalProcedureTypeInfo,
                     u"CVyKSalProcedureTypeInfo::GetStatus");
  }
  STDMETHOD(GetPriorityOrder)(LONG* opnPriorityOrder) override {
    return GetNumber(*this, opnPriorityOrder, m_record.nPriorityOrder_, IID_IVyKSalProcedureTypeInfo,
                     u"CVyKSalProcedureTypeInfo::GetPriorityOrder");
  }
};

class ATL_NO_VTABLE CVyKSalBodyPartInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalBodyPartInfo, &CLSID_VyKSalBodyPartInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalBodyPartInfo>,
      public ATL::IConnectionPointImpl<CVyKSalBodyPartInfo, &IID_IVyKSalBodyPartInfoEvents>,
      public IVyKSalBodyPartInfo,
      public CVyKSalInfoCore<tagVyKBodyPart> {
  KALVORN_REFDATA_ITEM(CVyKSalBodyPartInfo, IVyKSalBodyPartInfo, IVyKSalBodyPartInfoEvents)
  STDMETHOD(GetBodyPartId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkBodyPartId_, IID_IVyKSalBodyPartInfo,
                     u"CVyKSalBodyPartInfo::GetBodyPartId");
  }
  STDMETHOD(GetCode)(BSTR* opbstrCode) override {
    return GetText(*this, opbstrCode, m_record.wsCode_, IID_IVyKSalBodyPartInfo, u"CVyKSalBodyPartInfo::GetCode");
  }
  STDMETHOD(GetDescription)(BSTR* opbstrDescription) override {
    return GetText(*this, opbstrDescription, m_record.wsDescription_, IID_IVyKSalBodyPartInfo,
                   u"CVyKSalBodyPartInfo::GetDescription");
  }
};

class ATL_NO_VTABLE CVyKSalContextInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalContextInfo, &CLSID_VyKSalContextInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalContextInfo>,
      public ATL::IConnectionPointImpl<CVyKSalContextInfo, &IID_IVyKSalContextInfoEvents>,
      public IVyKSalContextInfo,
      public CVyKSalInfoCore<tagVyKContext> {
  KALVORN_REFDATA_ITEM(CVyKSalContextInfo, IVyKSalContextInfo, IVyKSalContextInfoEvents)
  STDMETHOD(GetContextId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkContextId_, IID_IVyKSalContextInfo, u"CVyKSalContextInfo::GetContextId");
  }
  STDMETHOD(GetCode)(BSTR* opbstrCode) override {
    return GetText(*this, opbstrCode, m_record.wsCode_, IID_IVyKSalContextInfo, u"CVyKSalContextInfo::GetCode");
  }
  STDMETHOD(GetName)(BSTR* opbstrName) override {
    return GetText(*this, opbstrName, m_record.wsName_, IID_IVyKSalContextInfo, u"CVyKSalContextInfo::GetName");
  }
  STDMETHOD(GetVisible)(LONG* opnVisible) override {
    return GetNumber(*this, opnVisible, m_record.nIsVisible_, IID_IVyKSalContextInfo,
                     u"CVyKSalContextInfo::GetVisible");
  }
};

class ATL_NO_VTABLE CVyKSalDiagnosisInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalDiagnosisInfo, &CLSID_VyKSalDiagnosisInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalDiagnosisInfo>,
      public ATL::IConnectionPointImpl<CVyKSalDiagnosisInfo, &IID_IVyKSalDiagnosisInfoEvents>,
      public IVyKSalDiagnosisInfo,
      public CVyKSalInfoCore<tagVyKDiagnosis> {
  KALVORN_REFDATA_ITEM(CVyKSalDiagnosisInfo, IVyKSalDiagnosisInfo, IVyKSalDiagnosisInfoEvents)
  STDMETHOD(GetDiagnosisId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkDiagnosisId_, IID_IVyKSalDiagnosisInfo,
                     u"CVyKSalDiagnosisInfo::GetDiagnosisId");
  }
  STDMETHOD(GetDescription)(BSTR* opbstrDescription) override {
    return GetText(*this, opbstrDescription, m_record.wsDescription_, IID_IVyKSalDiagnosisInfo,
                   u"CVyKSalDiagnosisInfo::GetDescription");
  }
  STDMETHOD(GetStatus)(tagEVyKBSDiagnosisStatus* opeStatus) override {
    return GetNumber(*this, opeStatus, m_record.eStatus_, IID_IVyKSalDiagnosisInfo, u"CVyKSalDiagnosisInfo::GetStatus");
  }
  STDMETHOD(GetPriorityOrder)(LONG* opnPriorityOrder) override {
    return GetNumber(*this, opnPriorityOrder, m_record.nPriorityOrder_, IID_IVyKSalDiagnosisInfo,
                     u"CVyKSalDiagnosisInfo::GetPriorityOrder");
  }
  STDMETHOD(GetParentId)(LONG* opnParentId) override {
    return GetNumber(*this, opnParentId, m_record.fkParentId_, IID_IVyKSalDiagnosisInfo,
                     u"CVyKSalDiagnosisInfo::GetParentId");
  }
  STDMETHOD(GetProcedureTypeId)(LONG* opnProcedureTypeId) override {
    return GetNumber(*this, opnProcedureTypeId, m_record.fkProcedureTypeId_, IID_IVyKSalDiagnosisInfo,
                     u"CVyKSalDiagnosisInfo::GetProcedureTypeId");
  }
};

class ATL_NO_VTABLE CVyKSalFacilityInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalFacilityInfo, &CLSID_VyKSalFacilityInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalFacilityInfo>,
      public ATL::IConnectionPointImpl<CVyKSalFacilityInfo, &IID_IVyKSalFacilityInfoEvents>,
      public IVyKSalFacilityInfo,
      public CVyKSalInfoCore<tagVyKFacility> {
  KALVORN_REFDATA_ITEM(CVyKSalFacilityInfo, IVyKSalFacilityInfo, IVyKSalFacilityInfoEvents)
  const tagVyKFacility& Record() const { return m_record; }
  STDMETHOD(GetFacilityId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkFacilityId_, IID_IVyKSalFacilityInfo,
                     u"CVyKSalFacilityInfo::GetFacilityId");
  }
  STDMETHOD(GetCode)(BSTR* opbstrCode) override {
    return GetText(*this, opbstrCode, m_record.wsCode_, IID_IVyKSalFacilityInfo, u"CVyKSalFacilityInfo::GetCode");
  }
  STDMETHOD(GetDescription)(BSTR* opbstrDescription) override {
    return GetText(*this, opbstrDescription, m_record.wsDescription_, IID_IVyKSalFacilityInfo,
                   u"CVyKSalFacilityInfo::GetDescription");
  }
};

class ATL_NO_VTABLE CVyKSalSourceInfo
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalSourceInfo, &CLSID_VyKSalSourceInfo>,
      public ISupportErrorInfo,
      public ATL::IConnectionPointContainerImpl<CVyKSalSourceInfo>,
      public ATL::IConnectionPointImpl<CVyKSalSourceInfo, &IID_IVyKSalSourceInfoEvents>,
      public IVyKSalSourceInfo,
      public CVyKSalInfoCore<tagVyKSource> {
  KALVORN_REFDATA_ITEM(CVyKSalSourceInfo, IVyKSalSourceInfo, IVyKSalSourceInfoEvents)
  const tagVyKSource& Record() const { return m_record; }
  STDMETHOD(GetSourceId)(LONG* opnId) override {
    return GetNumber(*this, opnId, m_record.pkSourceId_, IID_IVyKSalSourceInfo, u"CVyKSalSourceInfo::GetSourceId");
  }
  STDMETHOD(GetCode)(BSTR* opbstrCode) override {
    return GetText(*this, opbstrCode, m_record.wsCode_, IID_IVyKSalSourceInfo, u"CVyKSalSourceInfo::GetCode");
  }
  STDMETHOD(GetDescription)(BSTR* opbstrDescription) override {
    return GetText(*this, opbstrDescription, m_record.wsDescription_, IID_IVyKSalSourceInfo,
                   u"CVyKSalSourceInfo::GetDescription");
  }
  STDMETHOD(GetFacilityId)(LONG* opnFacilityId) override {
    return GetNumber(*this, opnFacilityId, m_record.fkFacilityId_, IID_IVyKSalSourceInfo,
                     u"CVyKSalSourceInfo::GetFacilityId");
  }
  STDMETHOD(GetAETitle)(BSTR* opbstrAETitle) override {
    return GetText(*this, opbstrAETitle, m_record.wsAeTitle_, IID_IVyKSalSourceInfo, u"CVyKSalSourceInfo::GetAETitle");
  }
  STDMETHOD(GetQueryContextId)(LONG* opnContextId) override {
    return GetNumber(*this, opnContextId, m_record.fkQueryContextId_, IID_IVyKSalSourceInfo,
                     u"CVyKSalSourceInfo::GetQueryContextId");
  }
  STDMETHOD(GetAccessorContextId)(LONG* opnContextId) override {
    return GetNumber(*this, opnContextId, m_record.fkAccessorContextId_, IID_IVyKSalSourceInfo,
                     u"CVyKSalSourceInfo::GetAccessorContextId");
  }
  STDMETHOD(GetPatientLocationId)(LONG* opnLocationId) override {
    return GetNumber(*this, opnLocationId, m_record.fkPatientLocationId_, IID_IVyKSalSourceInfo,
                     u"CVyKSalSourceInfo::GetPatientLocationId");
  }
};

// ---------------------------------------------------------------------------
// Collections.

// The texts of one kind.
struct KalvornRefDataTexts {
  const IID* iid;                 // the collection interface
  const char16_t* lookUpSource;   // "Class::GetXWithId"
  const char16_t* enumSource;     // "Class::EnumX"
  const char16_t* nullLookUp;
  const char16_t* retrieval;      // "%d": the id
  const char16_t* nullEnum;
  const char16_t* enumContext;
  const char16_t* invalidParameter;
  const char16_t* failedLoad;
  // Load failures 1 (database call), 2 (item not created, "%d"), 3 (item not
  // initialised, "%d") and any other, as whole trace lines...
  const char16_t* dbFailed;
  const char16_t* notCreated;
  const char16_t* notInitialized;
  const char16_t* unknown;
  // ...or, when `loaderSource` is set, as narrow messages traced in the line
  // "<loaderSource>: Unable to <loaderWhat> info from database: <message>."
  const char* loaderSource = nullptr;
  const char* loaderWhat = nullptr;
  const char* steps[3] = {};
};

// How long after a successful reload for a miss the next misses are answered
// from it: the longer of 250 ms and the reload's own length, so that a study
// naming many ids its disc's lists do not carry costs a list per pause, not one
// per id, and reloading takes at most about half of a collection's time.
std::chrono::steady_clock::duration KalvornRefDataReloadPause(std::chrono::steady_clock::duration took);
// Sets that pause; below 0: the rule above.
void SetKalvornRefDataReloadPauseForTesting(std::chrono::milliseconds pause);

inline ULONG KalvornRecordId(const tagVyKProcedureType& r) { return r.pkProcedureTypeId_; }
inline ULONG KalvornRecordId(const tagVyKBodyPart& r) { return r.pkBodyPartId_; }
inline ULONG KalvornRecordId(const tagVyKContext& r) { return r.pkContextId_; }
inline ULONG KalvornRecordId(const tagVyKDiagnosis& r) { return r.pkDiagnosisId_; }
inline ULONG KalvornRecordId(const tagVyKFacility& r) { return r.pkFacilityId_; }
inline ULONG KalvornRecordId(const tagVyKSource& r) { return r.pkSourceId_; }

// What every collection shares: the items by id, the init lock and the steps of
// Initialize, the loader, the look-up by id and the enumeration.
template <class Item, class Record>
class CVyKSalRefCollectionCore {
 public:
  using ItemObject = CComObjectNoDelete<Item>;
  using ItemMap = std::map<LONG, ItemObject*>;

  explicit CVyKSalRefCollectionCore(const KalvornRefDataTexts& texts) : m_texts(texts) {}
  ~CVyKSalRefCollectionCore() { Clear(); }
  CVyKSalRefCollectionCore(const CVyKSalRefCollectionCore&) = delete;
  CVyKSalRefCollectionCore& operator=(const CVyKSalRefCollectionCore&) = delete;

 protected:
  // Initialize's steps around the kind's loader `load` and `after` (run once
  // the load has ended, successfully or not); a look-up that misses later runs
  // `reload` and `after` (see LookUp), or nothing when `reload` is null.
  template <class Load, class After>
  HRESULT InitializeWith(BSTR ibstrConnection, IKalvornDatabase* ipDatabase, Load load, After after) {
    return InitializeWith(ibstrConnection, ipDatabase, load, after, load);
  }
  template <class Load, class After, class Reload>
  HRESULT InitializeWith(BSTR ibstrConnection, IKalvornDatabase* ipDatabase, Load load, After after, Reload reload) {
    if (ipDatabase == nullptr) {
      FenwithModule()->TraceW(eCatError, u"%s", m_texts.invalidParameter);
      return E_INVALIDARG;
    }
    util::CXMutexLock lock(m_initLock);
    if (m_bInitialized) return S_OK;
    m_connection = ibstrConnection;
    m_database = ipDatabase;
    HRESULT hr = load();
    if (FAILED(hr))
      FenwithModule()->TraceW(eCatError, u"%s", m_texts.failedLoad);
    else
      m_bInitialized = true;
    after();
    // Set once, before any look-up can see the collection initialised.
    if constexpr (!std::is_same_v<Reload, std::nullptr_t>) {
      if (m_bInitialized)
        m_reload = [reload, after] {
          HRESULT result = reload();
          after();
          return result;
        };
    }
    return hr;
  }

  // The loader: `fetch(database, connection, &count, &records)` asks the
  // database SAL; each record not yet held becomes an item, in the order
  // returned; `added` sees each new item (under the write lock) just before it
  // joins the items by id. `enter` and `leave` run just outside that write lock
  // (a kind's second container takes its own there).
  template <class Fetch, class Added>
  HRESULT LoadWith(Fetch fetch, Added added) {
    return LoadWith(fetch, added, [] {}, [] {});
  }
  template <class Fetch, class Added, class Enter, class Leave>
  HRESULT LoadWith(Fetch fetch, Added added, Enter enter, Leave leave) {
    if (!m_database) return S_FALSE;
    LONG count = 0;
    Record* records = nullptr;
    HRESULT hr = S_OK;
    ULONG id = 0;
    int step = 1;
    // The database is asked with none of the collection's locks held: a list
    // can take long (the disc store's walk), and look-ups of held items and
    // enumerations go on meanwhile. Only the merge takes the write lock.
    try {
      hr = fetch(m_database.p, m_connection.m_str, &count, &records);
    } catch (...) {
      hr = E_FAIL;
      step = 0;
    }
    if (FAILED(hr)) {
      TraceLoadFailure(step, id);
      if (records != nullptr) ::CoTaskMemFree(records);
      return hr;
    }
    enter();
    m_itemsByIdEnum.EnterWriteLockAddChange();
    try {
      for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        const Record& r = records[i];
        id = KalvornRecordId(r);
        const LONG key = static_cast<LONG>(id);
        if (m_itemsById.count(key) != 0) continue;
        step = 2;
        ItemObject* item = nullptr;
        hr = ItemObject::CreateInstance(&item);
        if (FAILED(hr) || item == nullptr) break;
        step = 3;
        hr = item->Initialize(&r);
        if (FAILED(hr)) {
          delete item;
          break;
        }
        // An item goes in whole or not at all: when `added` fails, a retry
        // makes it again.
        try {
          added(key, item);
        } catch (...) {
          delete item;
          throw;
        }
        m_itemsById.emplace(key, item);
      }
      if (hr >= 0 && step == 2) hr = E_FAIL;  // a creation that answered no object
      if (FAILED(hr)) TraceLoadFailure(step, id);
    } catch (...) {
      hr = E_FAIL;
      TraceLoadFailure(0, id);
    }
    m_itemsByIdEnum.LeaveWriteLock();
    leave();
    if (records != nullptr) ::CoTaskMemFree(records);
    return hr;
  }

  // Failure `step` of the load (0: an unexpected error).
  void TraceLoadFailure(int step, ULONG id) {
    CFenwithModuleBase* module = FenwithModule();
    if (m_texts.loaderSource != nullptr) {
      if (step == 0)
        module->TraceA(eCatError, "%s: Unable to %s info from database: Unknown Error.", m_texts.loaderSource,
                       m_texts.loaderWhat);
      else
        module->TraceA(eCatError, "%s: Unable to %s info from database: %s.", m_texts.loaderSource,
                       m_texts.loaderWhat, m_texts.steps[step - 1]);
      return;
    }
    if (step == 0) {
      module->TraceW(eCatError, u"%s", m_texts.unknown);
      return;
    }
    const char16_t* text = step == 1 ? m_texts.dbFailed : step == 2 ? m_texts.notCreated : m_texts.notInitialized;
    module->TraceW(eCatError, text, static_cast<int>(id));
  }

  // The item of the id with `riid` into `out`: S_FALSE when none; a failing
  // QueryInterface is reported with `source` and the retrieval text. Runs under
  // the object lock and the read lock of the items by id.
  template <class ObjectLock>
  HRESULT FindItem(ObjectLock& objectLock, LONG inId, REFIID riid, void** out, const char16_t* source) {
    HRESULT hr = S_FALSE;
    objectLock.Lock();
    m_itemsByIdEnum.EnterReadLock();
    hr = QueryHeldItem(inId, riid, out, source);
    m_itemsByIdEnum.LeaveReadLock();
    objectLock.Unlock();
    return hr;
  }

  // FindItem's look-up, for a caller that holds both locks.
  HRESULT QueryHeldItem(LONG inId, REFIID riid, void** out, const char16_t* source) {
    auto it = m_itemsById.find(inId);
    if (it == m_itemsById.end() || it->second == nullptr) return S_FALSE;
    HRESULT hr = it->second->QueryInterface(riid, out);
    if (FAILED(hr)) FenwithModule()->ErrorW(hr, *m_texts.iid, source, m_texts.retrieval, inId);
    return hr;
  }

  template <class ObjectLock>
  HRESULT LookUp(ObjectLock& objectLock, IVyKSalSession* ipSession, LONG inId, REFIID riid, void** out) {
    if (out == nullptr || ipSession == nullptr)
      return FenwithModule()->ErrorW(E_POINTER, *m_texts.iid, m_texts.lookUpSource, u"%s", m_texts.nullLookUp);
    *out = nullptr;
    if (!IsInitialized()) return S_FALSE;
    HRESULT hr = FindItem(objectLock, inId, riid, out, m_texts.lookUpSource);
    if (hr != S_FALSE) return hr;
    // Not held: the database may list it now (the disc's store leaves out a
    // study it could not read, and lists it once it reads; a study's record
    // names its items), so the list is read again, adding only what is new.
    const HRESULT reloaded = ReloadForMiss();
    hr = FindItem(objectLock, inId, riid, out, m_texts.lookUpSource);
    // A list that could not be read does not tell that the item is missing.
    if (hr == S_FALSE && FAILED(reloaded))
      return FenwithModule()->ErrorW(reloaded, *m_texts.iid, m_texts.lookUpSource, m_texts.retrieval, inId);
    return hr;
  }

  // Reads the list again for a look-up that missed: the load's failure, or
  // S_OK / S_FALSE once the items may be looked at again. One reload runs at a
  // time and the misses that come meanwhile wait for it and share its answer;
  // after a successful one, misses are answered from it for a pause
  // (KalvornRefDataReloadPause). A failed reload answers nothing: the next miss
  // reads again. Called with none of the collection's locks held; nothing else
  // is locked under the reload lock.
  HRESULT ReloadForMiss() {
    const std::function<HRESULT()>* reload = nullptr;
    {
      util::CXMutexLock lock(m_initLock);
      if (m_bInitialized && m_reload) reload = &m_reload;  // never changed once initialised
    }
    if (reload == nullptr) return S_FALSE;
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_reloadLock);
    if (m_reloading) {
      const uint64_t round = m_reloadRound;
      m_reloadDone.wait(lock, [&] { return m_reloadRound != round; });
      return m_reloadResult;
    }
    const Clock::time_point began = Clock::now();
    if (m_reloadedOnce && began - m_lastReloadEnd < KalvornRefDataReloadPause(m_lastReloadTook)) return S_FALSE;
    m_reloading = true;
    lock.unlock();
    HRESULT hr = E_FAIL;
    try {
      hr = (*reload)();
    } catch (...) {
      hr = E_FAIL;
    }
    const Clock::time_point ended = Clock::now();
    lock.lock();
    m_reloading = false;
    ++m_reloadRound;
    m_reloadResult = hr;
    if (SUCCEEDED(hr)) {
      m_reloadedOnce = true;
      m_lastReloadEnd = ended;
      m_lastReloadTook = ended - began;
    }
    lock.unlock();
    m_reloadDone.notify_all();
    return hr;
  }

  // Null arguments and the initialised flag; S_OK when the enumerator may be made.
  HRESULT CheckEnum(IVyKSalSession* ipSession, void** out) {
    if (out == nullptr || ipSession == nullptr)
      return FenwithModule()->ErrorW(E_POINTER, *m_texts.iid, m_texts.enumSource, u"%s", m_texts.nullEnum);
    return IsInitialized() ? S_OK : S_FALSE;
  }

  // The enumerator `Enum` over the items by id, under the object lock.
  template <class Enum, class ObjectLock>
  HRESULT EnumerateById(ObjectLock& objectLock, IVyKSalSession* ipSession, REFIID riid, void** out) {
    HRESULT hr = CheckEnum(ipSession, out);
    if (hr != S_OK) return hr;
    objectLock.Lock();
    hr = CEnumXFactory::CreateEnum<Enum>(&m_itemsByIdEnum, &m_itemsById, riid, out, m_texts.enumContext);
    objectLock.Unlock();
    return hr;
  }

  bool IsInitialized() {
    util::CXMutexLock lock(m_initLock);
    return m_bInitialized;
  }

  // Run by the destructor: the database SAL goes, live enumerators learn that
  // the items are gone, the items are deleted whatever their count.
  void Clear() {
    m_database.Release();
    m_itemsByIdEnum.NotifyEnums(kEnumXEventGone, nullptr);
    for (auto& [id, item] : m_itemsById) delete item;
    m_itemsById.clear();
  }

  const KalvornRefDataTexts& m_texts;
  ATL::CComPtr<IKalvornDatabase> m_database;
  ItemMap m_itemsById;
  CEnumXHostCreatorImpl<ItemMap> m_itemsByIdEnum;
  ATL::CComBSTR m_connection;
  bool m_bInitialized = false;
  std::function<HRESULT()> m_reload;  // the reload and its after-step, once initialised
  util::CCritSection m_initLock;
  // The reload for misses (ReloadForMiss), under the reload lock.
  std::mutex m_reloadLock;
  std::condition_variable m_reloadDone;
  bool m_reloading = false;
  uint64_t m_reloadRound = 0;  // reloads ended
  HRESULT m_reloadResult = S_OK;
  bool m_reloadedOnce = false;  // a reload succeeded: the two below are set
  std::chrono::steady_clock::time_point m_lastReloadEnd;
  std::chrono::steady_clock::duration m_lastReloadTook{};
};

// Orders the lower-cased codes in the user locale's order (VarBstrCmp).
struct KalvornCodeLess {
  bool operator()(const ATL::CComBSTR& a, const ATL::CComBSTR& b) const {
    return ::VarBstrCmp(a.m_str, b.m_str, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_LT);
  }
};

// A collection that is also looked up by code, whatever its letter case
// (facilities, sources): a second map from the lower-cased code to the id,
// guarded by the read/write lock of the items by id.
template <class Item, class Record>
class CVyKSalCodedCollectionCore : public CVyKSalRefCollectionCore<Item, Record> {
  using Base = CVyKSalRefCollectionCore<Item, Record>;

 public:
  using Base::Base;
  ~CVyKSalCodedCollectionCore() { m_idsByCode.clear(); }

 protected:
  // The code's lower-cased copy; throws on a failed allocation.
  static ATL::CComBSTR LowerCode(const OLECHAR* code) {
    ATL::CComBSTR lower(code);
    if (lower.m_str == nullptr && code != nullptr) throw std::bad_alloc();
    ::CharLowerBuffW(lower.m_str, lower.Length());
    return lower;
  }

  // The loader's step after an item went in: the first of equal codes wins.
  void AddCode(LONG id, const OLECHAR* code) { m_idsByCode.emplace(LowerCode(code), id); }

  // The look-up by code: `nullText` for a null out argument or session.
  template <class ObjectLock>
  HRESULT LookUpByCode(ObjectLock& objectLock, IVyKSalSession* ipSession, BSTR code, REFIID riid, void** out,
                       const char16_t* source, const char16_t* nullText) {
    if (out == nullptr || ipSession == nullptr)
      return FenwithModule()->ErrorW(E_POINTER, *this->m_texts.iid, source, u"%s", nullText);
    *out = nullptr;
    if (code == nullptr || code[0] == 0) return S_FALSE;
    if (!this->IsInitialized()) return S_FALSE;
    auto find = [&] {
      HRESULT found = S_FALSE;
      objectLock.Lock();
      this->m_itemsByIdEnum.EnterReadLock();
      try {
        auto it = m_idsByCode.find(LowerCode(code));
        if (it != m_idsByCode.end()) found = this->QueryHeldItem(it->second, riid, out, source);
      } catch (const std::bad_alloc&) {
        found = FenwithModule()->ErrorW(E_OUTOFMEMORY, *this->m_texts.iid, source, u"Memory Allocation Error.");
      }
      this->m_itemsByIdEnum.LeaveReadLock();
      objectLock.Unlock();
      return found;
    };
    HRESULT hr = find();
    if (hr != S_FALSE) return hr;
    // As the look-up by id: the database may list the code now.
    const HRESULT reloaded = this->ReloadForMiss();
    hr = find();
    if (hr == S_FALSE && FAILED(reloaded))
      return FenwithModule()->ErrorW(reloaded, *this->m_texts.iid, source, u"%s",
                                     u"Failed to retrieve the item with the given code: the list could not be read.");
    return hr;
  }

  std::map<ATL::CComBSTR, LONG, KalvornCodeLess> m_idsByCode;
};

#define KALVORN_REFDATA_COLLECTION(Class, Itf)                                                          \
 public:                                                                                             \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);                                              \
  BEGIN_COM_MAP(Class)                                                                               \
  COM_INTERFACE_ENTRY(Itf)                                                                           \
  COM_INTERFACE_ENTRY(ISupportErrorInfo)                                                             \
  END_COM_MAP()                                                                                      \
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {                                      \
    return ::IsEqualIID(riid, __uuidof(Itf)) ? S_OK : S_FALSE;                                       \
  }

class ATL_NO_VTABLE CVyKSalBodyPartCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalBodyPartCollection, &CLSID_VyKSalBodyPartCollection>,
      public ISupportErrorInfo,
      public IVyKSalBodyPartCollection,
      public CVyKSalRefCollectionCore<CVyKSalBodyPartInfo, tagVyKBodyPart> {
  KALVORN_REFDATA_COLLECTION(CVyKSalBodyPartCollection, IVyKSalBodyPartCollection)
  class CVyKEnumBodyParts : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

  CVyKSalBodyPartCollection();
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllBodyParts();
  STDMETHOD(GetBodyPartWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppBodyPart) override;
  STDMETHOD(EnumBodyParts)(IVyKSalSession* ipSession, REFIID iRiid, void** oppBodyPartEnum) override;
};

class ATL_NO_VTABLE CVyKSalProcedureTypeCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalProcedureTypeCollection, &CLSID_VyKSalProcedureTypeCollection>,
      public ISupportErrorInfo,
      public IVyKSalProcedureTypeCollection,
      public CVyKSalRefCollectionCore<CVyKSalProcedureTypeInfo, tagVyKProcedureType> {
  KALVORN_REFDATA_COLLECTION(CVyKSalProcedureTypeCollection, IVyKSalProcedureTypeCollection)
  using ItemList = std::list<ItemObject*>;
  class CVyKEnumProcedureTypes : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};
  class CVyKEnumProcedureTypesForList : public CEnumXObject<ItemList, CVyKSalListCollectionRef> {};

  CVyKSalProcedureTypeCollection();
  ~CVyKSalProcedureTypeCollection();
  // Loads, then sorts the items by description (also after a failed load).
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllProcedureTypesFromDb();
  STDMETHOD(GetProcedureTypeWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppProcType) override;
  // Sort order 1: ascending id; 2: ascending description (code units, stable).
  STDMETHOD(EnumProcedureTypes)(IVyKSalSession* ipSession, LONG inSortOrder, REFIID iRiid,
                                void** oppProcTypeEnum) override;

 private:
  ItemList m_itemsByDescription;
  CEnumXHostCreatorImpl<ItemList> m_itemsByDescriptionEnum;
};

class ATL_NO_VTABLE CVyKSalContextCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalContextCollection, &CLSID_VyKSalContextCollection>,
      public ISupportErrorInfo,
      public IVyKSalContextCollection,
      public CVyKSalRefCollectionCore<CVyKSalContextInfo, tagVyKContext> {
  KALVORN_REFDATA_COLLECTION(CVyKSalContextCollection, IVyKSalContextCollection)
  class CVyKEnumContexts : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

  CVyKSalContextCollection();
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllContextsFromDb();
  STDMETHOD(GetContextWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppContext) override;
  STDMETHOD(EnumContexts)(IVyKSalSession* ipSession, REFIID iRiid, void** oppContextEnum) override;
  // Kind 1: the source's query context; 2: its accessor context; any other: S_FALSE.
  STDMETHOD(GetContextWithSource)(IVyKSalSession* ipSession, IVyKSalSourceInfo* ipSourceInfo, LONG inContextKind,
                                  REFIID iRiid, void** oppContext) override;
};

// Loads the active diagnoses (Initialize) or nothing (InitializeEmpty); the
// back end creates new ones.
class ATL_NO_VTABLE CVyKSalDiagnosisCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalDiagnosisCollection, &CLSID_VyKSalDiagnosisCollection>,
      public ISupportErrorInfo,
      public IVyKSalDiagnosisCollection,
      public CVyKSalRefCollectionCore<CVyKSalDiagnosisInfo, tagVyKDiagnosis> {
  KALVORN_REFDATA_COLLECTION(CVyKSalDiagnosisCollection, IVyKSalDiagnosisCollection)
  class CVyKEnumDiagnosis : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

  CVyKSalDiagnosisCollection();
  ~CVyKSalDiagnosisCollection();
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase, IVyKSalBackendDb* ipBackendDb);
  HRESULT InitializeEmpty(BSTR ibstrConnection, IKalvornDatabase* ipDatabase, IVyKSalBackendDb* ipBackendDb);
  HRESULT GetAllDiagnosis();
  STDMETHOD(GetDiagnosisWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppDiagnosis) override;
  STDMETHOD(EnumDiagnosis)(IVyKSalSession* ipSession, REFIID iRiid, void** oppDiagnosisEnum) override;
  // A new active diagnosis through the back end. When its id is one the
  // collection already holds, the caller gets the held item.
  STDMETHOD(CreateNewDiagnosis)(IVyKSalSession* ipSession, BSTR ibstrDescription,
                                IVyKSalDiagnosisInfo** oppDiagnosis) override;

 private:
  ATL::CComPtr<IVyKSalBackendDb> m_backendDb;
};

class ATL_NO_VTABLE CVyKSalFacilityCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalFacilityCollection, &CLSID_VyKSalFacilityCollection>,
      public ISupportErrorInfo,
      public IVyKSalFacilityCollection,
      public CVyKSalCodedCollectionCore<CVyKSalFacilityInfo, tagVyKFacility> {
  KALVORN_REFDATA_COLLECTION(CVyKSalFacilityCollection, IVyKSalFacilityCollection)
  class CVyKEnumFacilities : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

  CVyKSalFacilityCollection();
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllFacilitiesFromDb();
  STDMETHOD(GetFacilityWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppFacility) override;
  STDMETHOD(EnumFacilities)(IVyKSalSession* ipSession, REFIID iRiid, void** oppFacilityEnum) override;
  STDMETHOD(GetFacilityWithFacilityCode)(IVyKSalSession* ipSession, BSTR ibstrCode, REFIID iRiid,
                                         void** oppFacility) override;
};

class ATL_NO_VTABLE CVyKSalSourceCollection
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalSourceCollection, &CLSID_VyKSalSourceCollection>,
      public ISupportErrorInfo,
      public IVyKSalSourceCollection,
      public CVyKSalCodedCollectionCore<CVyKSalSourceInfo, tagVyKSource> {
  KALVORN_REFDATA_COLLECTION(CVyKSalSourceCollection, IVyKSalSourceCollection)
  class CVyKEnumSources : public CEnumXObject<ItemMap, CVyKSalMapCollectionRef> {};

  CVyKSalSourceCollection();
  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllSourcesFromDb();
  STDMETHOD(GetSourceWithId)(IVyKSalSession* ipSession, LONG inId, REFIID iRiid, void** oppSource) override;
  // Enumerates the sources (the interface's name for it).
  STDMETHOD(EnumContexts)(IVyKSalSession* ipSession, REFIID iRiid, void** oppSourceEnum) override;
  STDMETHOD(GetSourceWithSourceCode)(IVyKSalSession* ipSession, BSTR ibstrCode, REFIID iRiid,
                                     void** oppSource) override;
};
