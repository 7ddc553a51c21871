#pragma once
// COM objects in the ATL manner: the object root, the interface map driving
// QueryInterface, the object wrappers with FinalConstruct/FinalRelease, the
// creators, the COM class base with its class factories, connection points and
// IDispatch basics.
#include <atlbase.h>

namespace ATL {

// One entry of an interface map. A simple entry casts the object to the
// interface (`pfnCast`); any other entry answers through `pFunc` (aggregated
// objects, chained base maps). `piid` null means "ask pFunc for every IID".
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  IUnknown* (*pfnCast)(void* pThis);
  HRESULT (*pFunc)(void* pThis, REFIID riid, void** ppv);
};

// ---------------------------------------------------------------------------
// The object root.

class CComObjectRootBase {
 public:
  CComObjectRootBase() : m_dwRef(0) {}
  HRESULT FinalConstruct() { return S_OK; }
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void _AtlFinalRelease() {}
  static void WINAPI ObjectMain(bool /*bStarting*/) {}
  void SetVoid(void*) {}

  // QueryInterface over an interface map. IUnknown is the first entry; an entry
  // with a func that fails for its own IID ends the search.
  static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                               void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      IUnknown* pUnk = pEntries->pfnCast(pThis);
      pUnk->AddRef();
      *ppvObject = pUnk;
      return S_OK;
    }
    for (; pEntries->pfnCast != nullptr || pEntries->pFunc != nullptr; ++pEntries) {
      if (pEntries->piid != nullptr && !IsEqualIID(*pEntries->piid, iid)) continue;
      if (pEntries->pFunc == nullptr) {
        IUnknown* pUnk = pEntries->pfnCast(pThis);
        pUnk->AddRef();
        *ppvObject = pUnk;
        return S_OK;
      }
      HRESULT hr = pEntries->pFunc(pThis, iid, ppvObject);
      if (hr == S_OK) return S_OK;
      *ppvObject = nullptr;
      if (FAILED(hr) && pEntries->piid != nullptr) break;
    }
    return E_NOINTERFACE;
  }

  // For objects aggregated in an outer object: m_pOuterUnknown shares the
  // storage of the count.
  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) { return m_pOuterUnknown->QueryInterface(iid, ppvObject); }

  union {
    LONG m_dwRef;
    IUnknown* m_pOuterUnknown;
  };
};

// The guard value a count takes while the object is being destroyed, so that
// references taken and dropped in FinalRelease start no second destruction.
inline constexpr LONG kAtlDestroyingCount = -(INT32_MAX / 2);

template <class ThreadModel>
class CComObjectLockT;

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  typedef typename ThreadModel::AutoCriticalSection _CritSec;
  typedef typename ThreadModel::AutoDeleteCriticalSection _AutoDelCritSec;
  typedef CComObjectLockT<ThreadModel> ObjectLock;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

  // The count is always raised around FinalConstruct, so an object that hands
  // out and drops a reference to itself there does not destroy itself.
  void InternalFinalConstructAddRef() { InternalAddRef(); }
  void InternalFinalConstructRelease() { InternalRelease(); }

 protected:
  _AutoDelCritSec m_critsec;
};

template <class ThreadModel>
class CComObjectLockT {
 public:
  explicit CComObjectLockT(CComObjectRootEx<ThreadModel>* p) : m_p(p) {
    if (m_p) m_p->Lock();
  }
  ~CComObjectLockT() {
    if (m_p) m_p->Unlock();
  }
  CComObjectLockT(const CComObjectLockT&) = delete;
  CComObjectLockT& operator=(const CComObjectLockT&) = delete;

 private:
  CComObjectRootEx<ThreadModel>* m_p;
};

typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// Accepted for the classes that declare it: the count is always protected.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
 public:                                  \
  virtual IUnknown* GetControllingUnknown() { return this->GetUnknown(); }

// ---------------------------------------------------------------------------
// The interface map.

#define BEGIN_COM_MAP(x)                                                                      \
 public:                                                                                      \
  typedef x _ComMapClass;                                                                     \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                             \
    return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                 \
  }                                                                                           \
  IUnknown* _GetRawUnknown() { return _GetEntries()->pfnCast(this); }                          \
  IUnknown* GetUnknown() { return _GetRawUnknown(); }                                          \
  static const ::ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() {                               \
    static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {

#define ZEK_ATL_CAST_ENTRY(itf, via)                                                                 \
  [](void* pThis) -> IUnknown* {                                                                    \
    return static_cast<itf*>(static_cast<via*>(static_cast<_ComMapClass*>(pThis)));                  \
  }

#define COM_INTERFACE_ENTRY(x) {&__uuidof(x), ZEK_ATL_CAST_ENTRY(x, x), nullptr},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&(iid), ZEK_ATL_CAST_ENTRY(x, x), nullptr},
// x reached through x2, where the class derives from x more than once.
#define COM_INTERFACE_ENTRY2(x, x2) {&__uuidof(x), ZEK_ATL_CAST_ENTRY(x, x2), nullptr},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) {&(iid), ZEK_ATL_CAST_ENTRY(x, x2), nullptr},
// `iid` is answered by the aggregated object `punk` (for example the
// free-threaded marshaler: COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler.p)).
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                                                   \
  {&(iid), nullptr, [](void* pThis, REFIID riid, void** ppv) -> HRESULT {                           \
     IUnknown* pInner = static_cast<_ComMapClass*>(pThis)->punk;                                   \
     return pInner ? pInner->QueryInterface(riid, ppv) : E_NOINTERFACE;                            \
   }},
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk)                                                  \
  {nullptr, nullptr, [](void* pThis, REFIID riid, void** ppv) -> HRESULT {                          \
     IUnknown* pInner = static_cast<_ComMapClass*>(pThis)->punk;                                   \
     return pInner ? pInner->QueryInterface(riid, ppv) : E_NOINTERFACE;                            \
   }},
// Continues the search in the interface map of the base class `classname`.
#define COM_INTERFACE_ENTRY_CHAIN(classname)                                                       \
  {nullptr, nullptr, [](void* pThis, REFIID riid, void** ppv) -> HRESULT {                          \
     classname* pBase = static_cast<classname*>(static_cast<_ComMapClass*>(pThis));                \
     return classname::InternalQueryInterface(pBase, classname::_GetEntries(), riid, ppv);         \
   }},
#define COM_INTERFACE_ENTRY_NOINTERFACE(x) \
  {&__uuidof(x), nullptr, [](void*, REFIID, void**) -> HRESULT { return E_NOINTERFACE; }},
// `func`(pThis, riid, ppv, dw) answers `iid`.
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) \
  {&(iid), nullptr, [](void* pThis, REFIID riid, void** ppv) -> HRESULT { return func(pThis, riid, ppv, dw); }},

#define END_COM_MAP()                            \
  { nullptr, nullptr, nullptr }                  \
  }                                              \
  ;                                              \
  return _entries;                               \
  }                                              \
  STDMETHOD_(ULONG, AddRef)() = 0;               \
  STDMETHOD_(ULONG, Release)() = 0;              \
  STDMETHOD(QueryInterface)(REFIID, void**) = 0;

// ---------------------------------------------------------------------------
// Object wrappers.

// The ordinary wrapper: the object locks the module while it lives and deletes
// itself with its last reference.
template <class Base>
class CComObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObject(void* = nullptr) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComObject() {
    this->m_dwRef = kAtlDestroyingCount;
    this->FinalRelease();
    this->_AtlFinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  // A new object with a count of 0 (FinalConstruct done), or the failure.
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

// Runs the construction steps every wrapper shares: initial construction,
// FinalConstruct and the class's own final step, with the count raised.
template <class T>
HRESULT AtlConstructObject(T* p, void* pv) {
  p->SetVoid(pv);
  p->InternalFinalConstructAddRef();
  HRESULT hr = p->_AtlInitialConstruct();
  if (SUCCEEDED(hr)) hr = p->FinalConstruct();
  if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
  p->InternalFinalConstructRelease();
  return hr;
}

// Allocation that fails or a constructor that throws gives E_OUTOFMEMORY.
template <class T>
HRESULT AtlNewObject(T** pp, void* pv) {
  if (pp == nullptr) return E_POINTER;
  *pp = nullptr;
  T* p = nullptr;
  try {
    p = new (std::nothrow) T(pv);
  } catch (...) {
    p = nullptr;
  }
  if (p == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = AtlConstructObject(p, pv);
  if (FAILED(hr)) {
    delete p;
    return hr;
  }
  *pp = p;
  return hr;
}

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
  return AtlNewObject(pp, nullptr);
}

// Like CComObject, but the object does not lock the module (objects the module
// itself owns).
template <class Base>
class CComObjectNoLock : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectNoLock(void* = nullptr) {}
  virtual ~CComObjectNoLock() {
    this->m_dwRef = kAtlDestroyingCount;
    this->FinalRelease();
    this->_AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  static HRESULT WINAPI CreateInstance(CComObjectNoLock<Base>** pp) { return AtlNewObject(pp, nullptr); }
};

// For objects that their owner (a class factory, the object map) keeps one
// reference to: the module is locked only while somebody else holds one too,
// that is while the count is above 1.
template <class Base>
class CComObjectCached : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectCached(void* = nullptr) {}
  virtual ~CComObjectCached() {
    this->m_dwRef = kAtlDestroyingCount;
    this->FinalRelease();
    this->_AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override {
    std::lock_guard<std::mutex> lock(m_csCached);
    ULONG l = this->InternalAddRef();
    if (l == 2 && _pAtlModule) _pAtlModule->Lock();
    return l;
  }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l;
    {
      std::lock_guard<std::mutex> lock(m_csCached);
      l = this->InternalRelease();
      if (l == 1 && _pAtlModule) _pAtlModule->Unlock();
    }
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  static HRESULT WINAPI CreateInstance(CComObjectCached<Base>** pp) { return AtlNewObject(pp, nullptr); }

 private:
  std::mutex m_csCached;
};

// A module-wide object that is never deleted; its references lock the module.
template <class Base>
class CComObjectGlobal : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectGlobal(void* = nullptr) { m_hResFinalConstruct = AtlConstructObject(this, nullptr); }
  virtual ~CComObjectGlobal() {
    this->FinalRelease();
    this->_AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return _pAtlModule ? static_cast<ULONG>(_pAtlModule->Lock()) : 2; }
  STDMETHOD_(ULONG, Release)() override { return _pAtlModule ? static_cast<ULONG>(_pAtlModule->Unlock()) : 1; }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  HRESULT m_hResFinalConstruct;
};

// The inner part of an aggregated object: IUnknown calls go to the outer object.
template <class Base>
class CComContainedObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
  STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->OuterQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
  IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An object made as the inner object of an aggregate: its own IUnknown is the
// non-delegating one the outer object holds.
template <class contained>
class CComAggObject : public IUnknown, public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;
  explicit CComAggObject(void* pv) : m_contained(pv) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComAggObject() {
    this->m_dwRef = kAtlDestroyingCount;
    FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }
  HRESULT _AtlInitialConstruct() {
    HRESULT hr = m_contained._AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS>::_AtlInitialConstruct();
    return hr;
  }
  HRESULT FinalConstruct() {
    HRESULT hr = m_contained.FinalConstruct();
    if (SUCCEEDED(hr)) hr = m_contained._AtlFinalConstruct();
    return hr;
  }
  void FinalRelease() {
    m_contained.FinalRelease();
    m_contained._AtlFinalRelease();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppvObject);
  }
  static HRESULT WINAPI CreateInstance(LPUNKNOWN pUnkOuter, CComAggObject<contained>** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    CComAggObject<contained>* p = nullptr;
    try {
      p = new (std::nothrow) CComAggObject<contained>(pUnkOuter);
    } catch (...) {
      p = nullptr;
    }
    if (p == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = AtlConstructObject(p, pUnkOuter);
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return hr;
  }

  CComContainedObject<contained> m_contained;
};

// ---------------------------------------------------------------------------
// Creators: static CreateInstance(pv, riid, ppv) used by class factories and the
// object map. pv is the outer object for aggregation.

template <class T1>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    T1* p = nullptr;
    HRESULT hr = AtlNewObject(&p, pv);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
      // Nobody holds it: destroy it the way its last Release would.
      p->AddRef();
      p->Release();
    }
    return hr;
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

// T1 without an outer object, T2 with one.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
  }
};

#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>, ::ATL::CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  typedef ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>, ::ATL::CComCreator<::ATL::CComAggObject<x>>> _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x) \
 public:                             \
  typedef ::ATL::CComCreator2<::ATL::CComFailCreator<E_FAIL>, ::ATL::CComCreator<::ATL::CComAggObject<x>>> _CreatorClass;

}  // namespace ATL

#include <atl/factory.h>
#include <atl/connection.h>
#include <atl/dispatch.h>
