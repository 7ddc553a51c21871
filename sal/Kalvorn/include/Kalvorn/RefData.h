#pragma once
// Reference data of the SAL server: one collection object per kind, filled once
// from the database SAL and kept for the server's life, and one item object per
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
#include <VyKRecords.h>
#include <VyKSalRefData.h>
#include <VyKSalStudy.h>
#include <framework/enumx.h>
#include <framework/fenwith_module.h>
#include <framework/lifetime.h>
#include <framework/util.h>

#include <list>
#include <map>
#include <string>

inline constexpr CLSID CLSID_VyKSalProcedureTypeCollection = {
    0x640459E1, 0xC75B, 0x43B7, {0x8E, 0x52, 0xE7, 0x70, 0x1E, 0x8D, 0x4E, 0xBF}};
inline constexpr CLSID CLSID_VyKSalProcedureTypeInfo = {
    0x141B125E, 0x656A, 0x485F, {0x8E, 0xB2, 0xDB, 0x94, 0x2C, 0x72, 0xF5, 0xFD}};
inline constexpr CLSID CLSID_VyKSalBodyPartCollection = {
    0x8822E85A, 0x28E8, 0x4295, {0x8A, 0x22, 0x52, 0xCF, 0x0A, 0x49, 0x4C, 0xDE}};
inline constexpr CLSID CLSID_VyKSalBodyPartInfo = {
    0x242D1EAA, 0x77A0, 0x481F, {0x94, 0xA3, 0x0D, 0x2B, 0x43, 0x1C, 0x63, 0x10}};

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
  template <class Lock, class Field>
  HRESULT GetNumber(Lock& objectLock, LONG* out, const Field& field, const IID& iid, const char16_t* source) {
    if (out == nullptr) return FenwithModule()->ErrorW(E_INVALIDARG, iid, source, u"Invalid argument.");
    *out = 0;
    if (!IsInitialized()) return S_FALSE;
    objectLock.Lock();
    *out = static_cast<LONG>(field);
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
  const char16_t* dbFailed;       // load failures 1, 2 ("%d"), 3 ("%d"), other
  const char16_t* notCreated;
  const char16_t* notInitialized;
  const char16_t* unknown;
};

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
  // The database SAL method of the kind.
  using DbCall = HRESULT (STDMETHODCALLTYPE IKalvornDatabase::*)(BSTR, LONG*, Record**);

  // Initialize's steps around the kind's loader `load` and `after` (run once
  // the load has ended, successfully or not).
  template <class Load, class After>
  HRESULT InitializeWith(BSTR ibstrConnection, IKalvornDatabase* ipDatabase, Load load, After after) {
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
    return hr;
  }

  // The loader: each record not yet held becomes an item, in the order
  // returned; `added` sees each new item (under the write lock).
  template <class Added>
  HRESULT LoadWith(DbCall call, Added added) {
    if (!m_database) return S_FALSE;
    LONG count = 0;
    Record* records = nullptr;
    HRESULT hr = S_OK;
    ULONG id = 0;
    int step = 1;
    m_itemsByIdEnum.EnterWriteLockAddChange();
    try {
      hr = (m_database.p->*call)(m_connection, &count, &records);
      if (SUCCEEDED(hr)) {
        for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
          const Record& r = records[i];
          id = RecordId(r);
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
          m_itemsById.emplace(key, item);
          added(item);
        }
      }
      if (hr >= 0 && step == 2) hr = E_FAIL;  // a creation that answered no object
      if (FAILED(hr)) {
        const char16_t* text = step == 1 ? m_texts.dbFailed : step == 2 ? m_texts.notCreated : m_texts.notInitialized;
        FenwithModule()->TraceW(eCatError, text, static_cast<int>(id));
      }
    } catch (...) {
      hr = E_FAIL;
      FenwithModule()->TraceW(eCatError, u"%s", m_texts.unknown);
    }
    m_itemsByIdEnum.LeaveWriteLock();
    if (records != nullptr) ::CoTaskMemFree(records);
    return hr;
  }

  template <class ObjectLock>
  HRESULT LookUp(ObjectLock& objectLock, IVyKSalSession* ipSession, LONG inId, REFIID riid, void** out) {
    if (out == nullptr || ipSession == nullptr)
      return FenwithModule()->ErrorW(E_POINTER, *m_texts.iid, m_texts.lookUpSource, u"%s", m_texts.nullLookUp);
    *out = nullptr;
    if (!IsInitialized()) return S_FALSE;
    HRESULT hr = S_FALSE;
    objectLock.Lock();
    m_itemsByIdEnum.EnterReadLock();
    auto it = m_itemsById.find(inId);
    if (it != m_itemsById.end() && it->second != nullptr) {
      hr = it->second->QueryInterface(riid, out);
      if (FAILED(hr)) FenwithModule()->ErrorW(hr, *m_texts.iid, m_texts.lookUpSource, m_texts.retrieval, inId);
    }
    m_itemsByIdEnum.LeaveReadLock();
    objectLock.Unlock();
    return hr;
  }

  // Null arguments and the initialised flag; S_OK when the enumerator may be made.
  HRESULT CheckEnum(IVyKSalSession* ipSession, void** out) {
    if (out == nullptr || ipSession == nullptr)
      return FenwithModule()->ErrorW(E_POINTER, *m_texts.iid, m_texts.enumSource, u"%s", m_texts.nullEnum);
    return IsInitialized() ? S_OK : S_FALSE;
  }

  bool IsInitialized() {
    util::CXMutexLock lock(m_initLock);
    return m_bInitialized;
  }

  static ULONG RecordId(const Record& r);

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
  util::CCritSection m_initLock;
};

template <>
inline ULONG CVyKSalRefCollectionCore<CVyKSalProcedureTypeInfo, tagVyKProcedureType>::RecordId(
    const tagVyKProcedureType& r) {
  return r.pkProcedureTypeId_;
}
template <>
inline ULONG CVyKSalRefCollectionCore<CVyKSalBodyPartInfo, tagVyKBodyPart>::RecordId(const tagVyKBodyPart& r) {
  return r.pkBodyPartId_;
}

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
