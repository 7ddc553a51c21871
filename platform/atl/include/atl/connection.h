#pragma once
// Connection points: IConnectionPointContainerImpl and IConnectionPointImpl over
// a dynamic array of advised sinks. Included by atlcom.h.
#include <memory>
#include <mutex>
#include <vector>

#include <atlcom.h>
#include <com/remoting.h>
#include <ocidl.h>

namespace ATL {

// The advised sinks of one connection point. Unadvise empties a slot instead of
// moving the others, so an index read before a call still names the same sink
// (or an empty slot) after it; Advise fills the first empty slot. A cookie is
// the slot's index plus one, so 0 never names a sink.
class CComDynamicUnkArray {
 public:
  // Stores the sink (the caller's reference moves in); 0 when it cannot.
  DWORD Add(IUnknown* pUnk) {
    for (size_t i = 0; i < m_arr.size(); ++i) {
      if (m_arr[i] == nullptr) {
        m_arr[i] = pUnk;
        return static_cast<DWORD>(i + 1);
      }
    }
    try {
      m_arr.push_back(pUnk);
    } catch (...) {
      return 0;
    }
    return static_cast<DWORD>(m_arr.size());
  }
  // Empties the slot of `dwCookie`; FALSE when it holds no sink.
  BOOL Remove(DWORD dwCookie) {
    if (dwCookie == 0 || dwCookie > m_arr.size() || m_arr[dwCookie - 1] == nullptr) return FALSE;
    m_arr[dwCookie - 1] = nullptr;
    return TRUE;
  }
  IUnknown* GetUnknown(DWORD dwCookie) const {
    if (dwCookie == 0 || dwCookie > m_arr.size()) return nullptr;
    return m_arr[dwCookie - 1];
  }
  // Number of slots, empty ones included.
  int GetSize() const { return static_cast<int>(m_arr.size()); }
  IUnknown* GetAt(int nIndex) const {
    if (nIndex < 0 || nIndex >= GetSize()) return nullptr;
    return m_arr[static_cast<size_t>(nIndex)];
  }
  DWORD GetCookie(IUnknown** pp) const { return static_cast<DWORD>(pp - m_arr.data()) + 1; }
  IUnknown** begin() { return m_arr.data(); }
  IUnknown** end() { return m_arr.data() + m_arr.size(); }
  void clear() { m_arr.clear(); }

 private:
  std::vector<IUnknown*> m_arr;
};

// A snapshot enumerator over a vector of items that each hold a reference.
template <class Base, class Item, class Copy>
class ATL_NO_VTABLE CComSnapshotEnum : public CComObjectRootEx<CComMultiThreadModel>, public Base {
 public:
  BEGIN_COM_MAP(CComSnapshotEnum)
  COM_INTERFACE_ENTRY(Base)
  END_COM_MAP()

  ~CComSnapshotEnum() {
    for (auto& item : m_items) Copy::destroy(&item);
  }
  void Init(const std::vector<Item>& items) {
    for (auto& item : items) {
      Item copy;
      Copy::copy(&copy, &item);
      m_items.push_back(copy);
    }
  }
  STDMETHOD(Next)(ULONG celt, Item* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_POINTER;
    ObjectLock lock(this);
    ULONG n = 0;
    while (n < celt && m_pos < m_items.size()) Copy::copy(&rgelt[n++], &m_items[m_pos++]);
    if (pceltFetched) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG celt) override {
    ObjectLock lock(this);
    size_t left = m_items.size() - m_pos;
    if (celt > left) {
      m_pos = m_items.size();
      return S_FALSE;
    }
    m_pos += celt;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    ObjectLock lock(this);
    m_pos = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(Base** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CComSnapshotEnum>* p = nullptr;
    HRESULT hr = CComObject<CComSnapshotEnum>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    ObjectLock lock(this);
    p->Init(m_items);
    p->m_pos = m_pos;
    return p->QueryInterface(__uuidof(Base), reinterpret_cast<void**>(ppEnum));
  }

  template <class Itf>
  static HRESULT Create(const std::vector<Item>& items, Itf** ppEnum) {
    CComObject<CComSnapshotEnum>* p = nullptr;
    HRESULT hr = CComObject<CComSnapshotEnum>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->Init(items);
    return p->QueryInterface(__uuidof(Itf), reinterpret_cast<void**>(ppEnum));
  }

  std::vector<Item> m_items;
  size_t m_pos = 0;
};

struct _CopyConnectData {
  static void copy(CONNECTDATA* to, const CONNECTDATA* from) {
    *to = *from;
    if (to->pUnk) to->pUnk->AddRef();
  }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
  }
};
struct _CopyConnectionPoint {
  static void copy(IConnectionPoint** to, IConnectionPoint* const* from) {
    *to = *from;
    if (*to) (*to)->AddRef();
  }
  static void destroy(IConnectionPoint** p) {
    if (*p) (*p)->Release();
  }
};
typedef CComSnapshotEnum<IEnumConnections, CONNECTDATA, _CopyConnectData> CComEnumConnections;
typedef CComSnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, _CopyConnectionPoint> CComEnumConnectionPoints;

// Finds the connection point of one outgoing interface in an object that has
// several: each IConnectionPointImpl base answers for its own IID.
template <const IID* piid>
class _ICPLocator {
 public:
  virtual IConnectionPoint* _LocCP() = 0;

 protected:
  ~_ICPLocator() = default;
};

// The connection point of the outgoing interface *piid of T. The sinks are in
// m_vec, guarded by T's object lock. The IConnectionPoint object itself is a
// member whose references count on T.
//
// A class whose firing must not overlap a change of its sinks defines
//   void LockConnections();  void UnlockConnections();
// (a lock of its own, taken for writing); Advise and Unadvise hold it around
// adding and removing. Firing under the same lock for reading then means that
// Unadvise waits for a firing in flight, and no sink is called once Unadvise
// has returned.
//
// A sink of another process leaves by itself once that process has gone: its
// connection's end drops it (and with it the connection), as if unadvised.
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl : public _ICPLocator<piid> {
  // Holds T's own connection lock, when it has one, for a scope.
  class ConnectionChange {
   public:
    explicit ConnectionChange(T* object) : m_object(object) {
      if constexpr (requires { object->LockConnections(); }) m_object->LockConnections();
    }
    ~ConnectionChange() {
      if constexpr (requires { m_object->UnlockConnections(); }) m_object->UnlockConnections();
    }
    ConnectionChange(const ConnectionChange&) = delete;
    ConnectionChange& operator=(const ConnectionChange&) = delete;

   private:
    T* m_object;
  };

 public:
  IConnectionPointImpl() : m_cp(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
  ~IConnectionPointImpl() {
    if (m_watch) {
      std::lock_guard lock(m_watch->mu);
      m_watch->point = nullptr;
    }
    for (IUnknown* p : m_vec)
      if (p) {
        if (m_watch) zek::remote::UnwatchDisconnect(p, m_watch.get());
        p->Release();
      }
  }

  IConnectionPoint* _LocCP() override { return &m_cp; }

  HRESULT GetConnectionInterface(IID* pIID) {
    if (pIID == nullptr) return E_POINTER;
    *pIID = *piid;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (ppCPC == nullptr) return E_POINTER;
    return static_cast<T*>(this)->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(ppCPC));
  }
  // The sink must answer the outgoing interface; that interface is what is kept.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    if (pUnkSink == nullptr) return E_POINTER;
    IUnknown* p = nullptr;
    if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&p)))) return CONNECT_E_CANNOTCONNECT;
    T* pT = static_cast<T*>(this);
    DWORD cookie = 0;
    std::shared_ptr<DeadSinkWatch> watch;
    {
      ConnectionChange change(pT);
      pT->Lock();
      if (!m_watch) m_watch = std::shared_ptr<DeadSinkWatch>(new (std::nothrow) DeadSinkWatch{{}, this});
      if (m_watch) cookie = m_vec.Add(p);
      watch = m_watch;
      pT->Unlock();
    }
    if (cookie == 0) {
      p->Release();
      return CONNECT_E_ADVISELIMIT;
    }
    // Outside the lock: watching takes the connection's.
    HRESULT watched = zek::remote::WatchDisconnect(p, watch.get(), [watch] {
      std::lock_guard lock(watch->mu);
      if (watch->point) watch->point->DropDeadSinks();
    });
    if (watched == RPC_E_DISCONNECTED) DropDeadSinks();  // gone already
    *pdwCookie = cookie;
    return S_OK;
  }
  // Drops the sinks whose process has gone.
  void DropDeadSinks() {
    T* pT = static_cast<T*>(this);
    std::vector<IUnknown*> dead;
    pT->Lock();
    for (int i = 0; i < m_vec.GetSize(); ++i) {
      IUnknown* p = m_vec.GetAt(i);
      if (p == nullptr || !zek::remote::IsDisconnected(p)) continue;
      m_vec.Remove(static_cast<DWORD>(i + 1));
      dead.push_back(p);
    }
    pT->Unlock();
    for (IUnknown* p : dead) p->Release();  // outside the lock; their connection's watches went with it
  }
  HRESULT Unadvise(DWORD dwCookie) {
    T* pT = static_cast<T*>(this);
    IUnknown* p = nullptr;
    BOOL removed = FALSE;
    const void* key = nullptr;
    {
      ConnectionChange change(pT);
      pT->Lock();
      p = m_vec.GetUnknown(dwCookie);
      removed = m_vec.Remove(dwCookie);
      key = m_watch.get();
      pT->Unlock();
    }
    if (!removed) return CONNECT_E_NOCONNECTION;
    if (p) {
      zek::remote::UnwatchDisconnect(p, key);
      p->Release();  // outside the lock: the sink may call back
    }
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<CONNECTDATA> items;
    {
      T* pT = static_cast<T*>(this);
      pT->Lock();
      for (int i = 0; i < m_vec.GetSize(); ++i)
        if (IUnknown* p = m_vec.GetAt(i)) items.push_back({p, static_cast<DWORD>(i + 1)});
      for (auto& c : items) c.pUnk->AddRef();
      pT->Unlock();
    }
    HRESULT hr = CComEnumConnections::Create(items, ppEnum);
    for (auto& c : items) c.pUnk->Release();
    return hr;
  }

  // The advised sinks, each with a reference, taken under T's lock; the caller
  // calls them outside it and releases them.
  std::vector<IUnknown*> GetSinks() {
    std::vector<IUnknown*> sinks;
    T* pT = static_cast<T*>(this);
    pT->Lock();
    for (IUnknown* p : m_vec) {
      if (p == nullptr) continue;
      p->AddRef();
      sinks.push_back(p);
    }
    pT->Unlock();
    return sinks;
  }
  // The firing pattern: the lock is held only to copy the sinks; each sink is
  // called outside it, as the outgoing interface, and its result is ignored.
  //   Fire<IMyEvents>([&](IMyEvents* sink) { return sink->OnChanged(id); });
  template <class Itf, class F>
  void Fire(F&& call) {
    for (IUnknown* p : GetSinks()) {
      (void)call(static_cast<Itf*>(p));
      p->Release();
    }
  }

  CDV m_vec;

 private:
  // What a connection's watch reaches this point through: cleared when the
  // point goes, so a watch that outlives it does nothing.
  struct DeadSinkWatch {
    std::mutex mu;
    IConnectionPointImpl* point;
  };
  std::shared_ptr<DeadSinkWatch> m_watch;  // made at the first Advise; guarded by T's lock

  class CConnectionPoint final : public IConnectionPoint {
   public:
    explicit CConnectionPoint(IConnectionPointImpl* owner) : m_owner(owner) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IConnectionPoint))) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<T*>(m_owner)->GetUnknown()->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<T*>(m_owner)->GetUnknown()->Release(); }
    STDMETHOD(GetConnectionInterface)(IID* pIID) override { return m_owner->GetConnectionInterface(pIID); }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
      return m_owner->GetConnectionPointContainer(ppCPC);
    }
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override { return m_owner->Advise(pUnkSink, pdwCookie); }
    STDMETHOD(Unadvise)(DWORD dwCookie) override { return m_owner->Unadvise(dwCookie); }
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override { return m_owner->EnumConnections(ppEnum); }

   private:
    IConnectionPointImpl* m_owner;
  };
  CConnectionPoint m_cp;
};

struct _ATL_CONNMAP_ENTRY {
  const IID* piid;
  IConnectionPoint* (*pfnLocate)(void* pThis);
};

#define BEGIN_CONNECTION_POINT_MAP(x)                                        \
  typedef x _atl_conn_classtype;                                             \
  static const ::ATL::_ATL_CONNMAP_ENTRY* GetConnMap() {                     \
    static const ::ATL::_ATL_CONNMAP_ENTRY _entries[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                                     \
  {&iid, [](void* pThis) -> IConnectionPoint* {                                                          \
     return static_cast<::ATL::_ICPLocator<&iid>*>(static_cast<_atl_conn_classtype*>(pThis))->_LocCP(); \
   }},
#define END_CONNECTION_POINT_MAP() \
  { nullptr, nullptr }             \
  }                                \
  ;                                \
  return _entries;                 \
  }

// The container: finds and lists the connection points of T's connection map.
template <class T>
class ATL_NO_VTABLE IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<IConnectionPoint*> points;
    for (auto* e = T::GetConnMap(); e->piid != nullptr; ++e) points.push_back(e->pfnLocate(static_cast<T*>(this)));
    return CComEnumConnectionPoints::Create(points, ppEnum);
  }
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
    if (ppCP == nullptr) return E_POINTER;
    *ppCP = nullptr;
    for (auto* e = T::GetConnMap(); e->piid != nullptr; ++e) {
      if (!IsEqualIID(*e->piid, riid)) continue;
      IConnectionPoint* cp = e->pfnLocate(static_cast<T*>(this));
      cp->AddRef();
      *ppCP = cp;
      return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
  }
};

// COM_INTERFACE_ENTRY_IMPL(IConnectionPointContainer): the interface through its Impl base.
#define COM_INTERFACE_ENTRY_IMPL(x) COM_INTERFACE_ENTRY_IID(__uuidof(x), x##Impl<_ComMapClass>)

}  // namespace ATL
