#pragma once
// Object wrappers for classes whose objects must not simply live and die with
// their COM references (used in place of ATL's CComObject<T>):
//
//   CComObjectNoDelete<T>        the owner deletes the object; references only keep
//                                the module locked
//   CZekComObjectSingleton<T>    at most one live object per process; activated
//                                through CZekComClassFactory<T>
//   CComObjectRegById<T>         at most one live object per id, found again by id
//   CComObjectSalRegById<T, Itf> the same, with an index of subscribed ids
//
// A final Release and a lookup of the same class are serialised by the class-wide
// lock; a lookup that meets an object whose count already fell to 0 (dying) waits
// until its destruction is over and builds a new one. The objects by id run their
// FinalRelease outside the registry lock, still refused to look-ups meanwhile. Lock order: the class lock
// (or registry lock), then the object's own lock.
//
//   class CMyThing : public CComObjectRootEx<CComMultiThreadModel>, ... { ... };
//   CComObjectRegById<CMyThing>* p = nullptr;
//   HRESULT hr = CComObjectRegById<CMyThing>::FindOrCreate(id, &p);  // S_OK new, S_FALSE found
//   ... p->Release();
//
//   class CMyService : public CComObjectRootEx<CComMultiThreadModel>,
//                      public CComCoClass<CMyService, &CLSID_MyService>, ... {
//     DECLARE_ZEK_CLASSFACTORY_SINGLETON(CMyService)
//     ...
//   };
#include <atlbase.h>
#include <atlcom.h>

#include <framework/util.h>

#include <map>
#include <thread>
#include <vector>

namespace zek::framework_detail {

// Class-wide state lives for the whole process: objects released while the
// program's statics are destroyed (class factories at module exit) still find it.
// One V per Tag (the wrapper class).
template <class Tag, class V>
V& Immortal() {
  static V* v = new V();
  return *v;
}

inline void ModuleLock() {
  if (ATL::_pAtlModule) ATL::_pAtlModule->Lock();
}
inline void ModuleUnlock() {
  if (ATL::_pAtlModule) ATL::_pAtlModule->Unlock();
}

// Takes a reference unless the count had already fallen to 0: such an object is
// being destroyed by its final Release and must not be handed out again.
template <class Obj>
bool TryAddRefUnder(Obj* p, util::CCritSection& objectLock) {
  util::CXMutexLock lock(objectLock);
  if (p->InternalAddRef() == 1) {
    p->InternalRelease();
    return false;
  }
  return true;
}

// The activation of a class with at most one live object per process: the
// object `instance` holds when it takes a reference (its TryAddRef), else a new
// one from `create` (called under the lock; S_OK with an object that has no
// reference yet, or a failure, which is returned), made the instance with one
// reference. An object whose count already fell to 0 is being destroyed: its
// final Release clears `instance` under `lock`, so the loop leaves the lock and
// tries again. On success *pp holds one reference for the caller.
template <class P, class Create>
HRESULT ActivateSingleton(util::CCritSection& lock, P*& instance, Create create, P** pp) {
  for (;;) {
    {
      util::CXMutexLock hold(lock);
      P* p = instance;
      if (p == nullptr) {
        HRESULT hr = create(&p);
        if (FAILED(hr)) return hr;
        instance = p;
        p->AddRef();
        *pp = p;
        return S_OK;
      }
      if (p->TryAddRef()) {
        *pp = p;
        return S_OK;
      }
    }
    std::this_thread::yield();
  }
}

// One module lock for as long as the object lives. Taken as a wrapper's first
// base, it is taken before the wrapped class is built and given back only after
// all of it is destroyed, so the module never reads as unloadable while any of
// the object's code still runs. Tag (the wrapper) keeps the bases of nested
// wrappers apart.
template <class Tag>
class CModuleLockHolder {
 public:
  CModuleLockHolder() { ModuleLock(); }
  ~CModuleLockHolder() { ModuleUnlock(); }
  CModuleLockHolder(const CModuleLockHolder&) = delete;
  CModuleLockHolder& operator=(const CModuleLockHolder&) = delete;
};

}  // namespace zek::framework_detail

// ---------------------------------------------------------------------------
// CComObjectNoDelete<T>: made with CreateInstance, handed out through
// QueryInterface, deleted by its owner through the virtual destructor. While
// clients hold references the module stays locked; Release never deletes.

template <class T>
class CComObjectNoDelete : public T {
 public:
  typedef T _BaseClass;
  explicit CComObjectNoDelete(void* = nullptr) {}

  virtual ~CComObjectNoDelete() {
    // ATL's guard value: references taken and dropped in FinalRelease cannot
    // look like a count reaching 0.
    this->m_dwRef = static_cast<LONG>(0xC0000001u);
    this->FinalRelease();
    this->_AtlFinalRelease();
  }

  STDMETHOD_(ULONG, AddRef)() override {
    util::CXMutexLock lock(m_csObject);
    LONG old = this->m_dwRef;
    ULONG l = this->InternalAddRef();
    if (old == 0 && static_cast<LONG>(l) > 0 && !m_bModuleLocked) {
      zek::framework_detail::ModuleLock();
      m_bModuleLocked = true;
    }
    return l;
  }
  STDMETHOD_(ULONG, Release)() override {
    util::CXMutexLock lock(m_csObject);
    ULONG l = this->InternalRelease();
    if (l == 0 && m_bModuleLocked) {
      zek::framework_detail::ModuleUnlock();
      m_bModuleLocked = false;
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

  // A new object with a count of 0, or E_POINTER, E_OUTOFMEMORY or the failure
  // of FinalConstruct (nothing is left then).
  static HRESULT WINAPI CreateInstance(CComObjectNoDelete<T>** pp) { return ATL::AtlNewObject(pp, nullptr); }

 private:
  util::CCritSection m_csObject;
  bool m_bModuleLocked = false;
};

// ---------------------------------------------------------------------------
// CZekComObjectSingleton<T>: one live object of T per process.

template <class T>
class CZekComObjectSingleton : public T {
 public:
  typedef T _BaseClass;
  explicit CZekComObjectSingleton(void* = nullptr) { zek::framework_detail::ModuleLock(); }

  virtual ~CZekComObjectSingleton() {
    this->m_dwRef = 1;
    this->FinalRelease();
    this->_AtlFinalRelease();
    zek::framework_detail::ModuleUnlock();
  }

  // True when a reference was taken; false for an object being destroyed.
  virtual bool TryAddRef() { return zek::framework_detail::TryAddRefUnder(this, m_csObject); }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l != 0) return l;
    util::CXMutexLock lock(ClassLock());
    // Nobody took a reference meanwhile (a lookup backs off from a count of 0):
    // this thread destroys the object, under the class lock.
    if (this->InternalAddRef() == 1) {
      if (Instance() == this) Instance() = nullptr;
      delete this;
    } else {
      this->InternalRelease();
    }
    return 0;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

  // The live object with one reference for the caller, built when there is none.
  static HRESULT WINAPI GetInstance(CZekComObjectSingleton<T>** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    return zek::framework_detail::ActivateSingleton(ClassLock(), Instance(), &CreateInstance, pp);
  }

  // A new object with a count of 0, not made the instance.
  static HRESULT WINAPI CreateInstance(CZekComObjectSingleton<T>** pp) { return ATL::AtlNewObject(pp, nullptr); }

 private:
  static CZekComObjectSingleton<T>*& Instance() {
    return zek::framework_detail::Immortal<CZekComObjectSingleton<T>, CZekComObjectSingleton<T>*>();
  }
  static util::CCritSection& ClassLock() {
    return zek::framework_detail::Immortal<CZekComObjectSingleton<T>, util::CCritSection>();
  }

  util::CCritSection m_csObject;
};

// The class factory of a singleton class: every activation hands out the one
// live object. Declared by the class with DECLARE_ZEK_CLASSFACTORY_SINGLETON.
template <class T>
class CZekComClassFactory : public ATL::CComClassFactory {
 public:
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (ppvObj == nullptr) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    CZekComObjectSingleton<T>* p = nullptr;
    HRESULT hr = CZekComObjectSingleton<T>::GetInstance(&p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppvObj);
    p->Release();
    return hr;
  }
};

#define DECLARE_ZEK_CLASSFACTORY_SINGLETON(x) DECLARE_CLASSFACTORY_EX(::CZekComClassFactory<x>)

// ---------------------------------------------------------------------------
// One live object per id. CZekRegByIdT holds what both registry wrappers share;
// Self is the wrapper, which owns the class-wide registry.

template <class T, class Self>
class CZekRegByIdT : public T {
 public:
  typedef T _BaseClass;
  explicit CZekRegByIdT(void* = nullptr) { zek::framework_detail::ModuleLock(); }

  virtual ~CZekRegByIdT() {
    if (!m_bFinalReleased) {  // a failed creation: never registered
      this->m_dwRef = 1;
      this->FinalRelease();
      this->_AtlFinalRelease();
    }
    zek::framework_detail::ModuleUnlock();
  }

  virtual bool TryAddRef() {
    util::CXMutexLock lock(m_csObject);
    if (m_bDying) return false;
    return zek::framework_detail::TryAddRefUnder(this, m_csObject);
  }

  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  // The final release marks the object dying under the registry lock (look-ups
  // of its id then wait, as for any dying object), runs T's FinalRelease with no
  // registry lock held (its calls out may take other locks, or look up other
  // objects of the class), and only then leaves the registry and is deleted.
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l != 0) return l;
    {
      // TryAddRef may run without the registry lock (holders of a pointer that
      // is not a reference): the object lock makes the check and the mark one step.
      util::CXMutexLock lock(RegistryLock());
      util::CXMutexLock guard(m_csObject);
      if (this->InternalAddRef() != 1) {  // revived meanwhile
        this->InternalRelease();
        return 0;
      }
      m_bDying = true;  // the count stays at 1 for FinalRelease, as in the destructor
    }
    this->FinalRelease();
    this->_AtlFinalRelease();
    m_bFinalReleased = true;
    {
      util::CXMutexLock lock(RegistryLock());
      auto& registry = Registry();
      auto it = registry.find(m_lId);
      if (it != registry.end() && it->second == this) registry.erase(it);
      Self::OnUnregistered(m_lId);
      m_lId = 0;
    }
    delete this;
    return 0;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

  // The object of `id` with one reference for the caller: S_OK when it was made
  // now (T's FinalConstruct runs under the registry lock), S_FALSE when it lived
  // already; E_POINTER, E_OUTOFMEMORY or the failure of FinalConstruct, with
  // nothing registered.
  static HRESULT WINAPI FindOrCreate(LONG id, Self** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    for (;;) {
      {
        util::CXMutexLock lock(RegistryLock());
        auto& registry = Registry();
        auto it = registry.find(id);
        if (it == registry.end()) {
          Self* p = nullptr;
          HRESULT hr = ATL::AtlNewObject(&p, nullptr);
          if (FAILED(hr)) return hr;
          p->AddRef();
          p->m_lId = id;
          registry.emplace(id, p);
          *pp = p;
          return S_OK;
        }
        if (it->second->TryAddRef()) {
          *pp = it->second;
          return S_FALSE;
        }
      }
      // Dying: its final Release removes it under the registry lock.
      std::this_thread::yield();
    }
  }

  // The live object of `id` with one reference for the caller (S_OK), or none
  // (S_FALSE): nothing is made.
  static HRESULT WINAPI FindLive(LONG id, Self** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    for (;;) {
      {
        util::CXMutexLock lock(RegistryLock());
        auto it = Registry().find(id);
        if (it == Registry().end()) return S_FALSE;
        if (it->second->TryAddRef()) {
          *pp = it->second;
          return S_OK;
        }
      }
      std::this_thread::yield();
    }
  }

  static HRESULT WINAPI CreateInstance(Self** pp) { return ATL::AtlNewObject(pp, nullptr); }

  // The id the object is registered under, 0 while it is not.
  LONG GetRegisteredId() const { return m_lId; }

 protected:
  static std::map<LONG, Self*>& Registry() { return zek::framework_detail::Immortal<Self, std::map<LONG, Self*>>(); }
  static util::CCritSection& RegistryLock() {
    return zek::framework_detail::Immortal<Self, util::CCritSection>();
  }
  static void OnUnregistered(LONG) {}

 private:
  util::CCritSection m_csObject;
  LONG m_lId = 0;
  bool m_bDying = false;          // guarded by m_csObject
  bool m_bFinalReleased = false;  // touched by the releasing thread only
};

template <class T>
class CComObjectRegById final : public CZekRegByIdT<T, CComObjectRegById<T>> {
 public:
  explicit CComObjectRegById(void* pv = nullptr) : CZekRegByIdT<T, CComObjectRegById<T>>(pv) {}
};

// As CComObjectRegById, with an index of subscribed ids (the objects whose
// events a client asked for). Itf is the interface GetAllRegistered hands out.
template <class T, class Itf>
class CComObjectSalRegById final : public CZekRegByIdT<T, CComObjectSalRegById<T, Itf>> {
  using Base = CZekRegByIdT<T, CComObjectSalRegById<T, Itf>>;
  friend Base;

 public:
  explicit CComObjectSalRegById(void* pv = nullptr) : Base(pv) {}

  // The id's new subscription count; 0 when no object of that id is registered.
  // Only the object's final release removes a subscription.
  static LONG Subscribe(LONG id) {
    util::CXMutexLock lock(Base::RegistryLock());
    if (Base::Registry().count(id) == 0) return 0;
    return ++Subscriptions()[id];
  }

  // Appends the live subscribed objects, in ascending id order, as Itf
  // references; S_OK when `list` then holds at least one, S_FALSE when empty.
  static HRESULT GetAllRegistered(std::vector<ATL::CComPtr<Itf>>& list) {
    std::vector<CComObjectSalRegById*> kept;
    {
      util::CXMutexLock lock(Base::RegistryLock());
      auto& registry = Base::Registry();
      for (const auto& [id, count] : Subscriptions()) {
        auto it = registry.find(id);
        if (it != registry.end() && it->second->TryAddRef()) kept.push_back(it->second);
      }
    }
    // Outside the lock: dropping a reference may be a final release, which takes it.
    for (CComObjectSalRegById* p : kept) {
      ATL::CComPtr<Itf> itf;
      if (SUCCEEDED(p->QueryInterface(__uuidof(Itf), reinterpret_cast<void**>(&itf))) && itf) list.push_back(itf);
      p->Release();
    }
    return list.empty() ? S_FALSE : S_OK;
  }

 private:
  static std::map<LONG, LONG>& Subscriptions() {
    return zek::framework_detail::Immortal<CComObjectSalRegById, std::map<LONG, LONG>>();
  }
  static void OnUnregistered(LONG id) { Subscriptions().erase(id); }
};
