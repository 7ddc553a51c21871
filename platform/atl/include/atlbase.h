#pragma once
// Our own module and object templates in the ATL manner: threading models,
// critical sections, smart pointers and the module base. Written from what the
// system's COM code expects of them; see atlcom.h for objects and class factories.
//
// There are no apartments: every object may be called from any thread, so both
// threading models count references atomically and both have a real lock.
#include <memory>
#include <objbase.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#ifndef ATLASSERT
#define ATLASSERT(expr) ((void)0)
#endif
#define ATLTRACE(...) ((void)0)
#define ATL_NO_VTABLE
#define ATLAPI HRESULT
#define ATL_NOINLINE __attribute__((noinline))

// Per-binary state (the module pointer, the object map) must stay private to the
// executable or library that holds it, also when a library is built with
// default visibility: each in-process server has its own module, as on Windows.
#define ZEK_ATL_PER_BINARY __attribute__((visibility("hidden")))

namespace ATL {

// The exception the templates throw where a constructor cannot return an HRESULT.
class CAtlException {
 public:
  CAtlException(HRESULT hr = E_FAIL) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }
  HRESULT m_hr;
};
[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

// ---------------------------------------------------------------------------
// Critical sections (recursive for the owning thread, never time out).

class CComCriticalSection {
 public:
  HRESULT Lock() {
    m_mutex.lock();
    return S_OK;
  }
  HRESULT Unlock() {
    m_mutex.unlock();
    return S_OK;
  }
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }

 private:
  std::recursive_mutex m_mutex;
};

class CComAutoCriticalSection : public CComCriticalSection {};
class CComSafeDeleteCriticalSection : public CComCriticalSection {};
class CComAutoDeleteCriticalSection : public CComCriticalSection {};

class CComFakeCriticalSection {
 public:
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
};

// Scoped lock over any of the sections above.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs), m_bLocked(false) {
    if (bInitialLock) Lock();
  }
  ~CComCritSecLock() {
    if (m_bLocked) Unlock();
  }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;
  HRESULT Lock() {
    HRESULT hr = m_cs.Lock();
    if (SUCCEEDED(hr)) m_bLocked = true;
    return hr;
  }
  void Unlock() {
    m_cs.Unlock();
    m_bLocked = false;
  }

 private:
  TLock& m_cs;
  bool m_bLocked;
};

// ---------------------------------------------------------------------------
// Threading models.

class CComMultiThreadModelNoCS {
 public:
  static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1); }
  static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1); }
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComFakeCriticalSection AutoDeleteCriticalSection;
  typedef CComFakeCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComMultiThreadModel {
 public:
  static ULONG WINAPI Increment(LONG* p) { return CComMultiThreadModelNoCS::Increment(p); }
  static ULONG WINAPI Decrement(LONG* p) { return CComMultiThreadModelNoCS::Decrement(p); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
  typedef CComCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

// The single-threaded model keeps its name for the classes that ask for it, but
// calls reach objects directly from any thread here, so it counts atomically
// and locks for real as well.
class CComSingleThreadModel {
 public:
  static ULONG WINAPI Increment(LONG* p) { return CComMultiThreadModelNoCS::Increment(p); }
  static ULONG WINAPI Decrement(LONG* p) { return CComMultiThreadModelNoCS::Decrement(p); }
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
  typedef CComCriticalSection CriticalSection;
  typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;
typedef CComMultiThreadModel CComApartmentThreadModel;

// ---------------------------------------------------------------------------
// Smart pointers.

template <class T>
class CComPtrBase {
 protected:
  CComPtrBase() noexcept : p(nullptr) {}
  CComPtrBase(T* lp) noexcept : p(lp) {
    if (p) p->AddRef();
  }
  void Swap(CComPtrBase& other) noexcept { std::swap(p, other.p); }

 public:
  typedef T _PtrClass;
  ~CComPtrBase() noexcept {
    if (p) p->Release();
  }
  operator T*() const noexcept { return p; }
  T& operator*() const { return *p; }
  // The address of the pointer for out-parameters; the pointer must be empty.
  T** operator&() noexcept {
    ATLASSERT(p == nullptr);
    return &p;
  }
  T* operator->() const noexcept { return p; }
  bool operator!() const noexcept { return p == nullptr; }
  bool operator<(T* pT) const noexcept { return p < pT; }
  bool operator==(T* pT) const noexcept { return p == pT; }
  bool operator!=(T* pT) const noexcept { return p != pT; }

  void Release() noexcept {
    T* pTemp = p;
    if (pTemp) {
      p = nullptr;
      pTemp->Release();
    }
  }
  // True when both point at the same COM object (compared by IUnknown identity).
  bool IsEqualObject(IUnknown* pOther) noexcept {
    if (p == nullptr && pOther == nullptr) return true;
    if (p == nullptr || pOther == nullptr) return false;
    IUnknown* punk1 = nullptr;
    IUnknown* punk2 = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punk1));
    pOther->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&punk2));
    bool same = punk1 == punk2;
    if (punk1) punk1->Release();
    if (punk2) punk2->Release();
    return same;
  }
  void Attach(T* p2) noexcept {
    if (p) p->Release();
    p = p2;
  }
  T* Detach() noexcept {
    T* pt = p;
    p = nullptr;
    return pt;
  }
  HRESULT CopyTo(T** ppT) noexcept {
    if (ppT == nullptr) return E_POINTER;
    *ppT = p;
    if (p) p->AddRef();
    return S_OK;
  }
  HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
    ATLASSERT(p == nullptr);
    return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, __uuidof(T), reinterpret_cast<void**>(&p));
  }
  HRESULT CoCreateInstance(LPCOLESTR szProgID, LPUNKNOWN pUnkOuter = nullptr,
                           DWORD dwClsContext = CLSCTX_ALL) noexcept {
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(szProgID, &clsid);
    if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, pUnkOuter, dwClsContext);
    return hr;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const noexcept {
    if (pp == nullptr) return E_POINTER;
    if (p == nullptr) return E_POINTER;
    return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

  T* p;
};

// Assigns with AddRef of the new pointer before Release of the old one, so that
// assigning an object to the pointer that already holds it is safe.
template <class T>
T* AtlComPtrAssign(T** pp, T* lp) noexcept {
  if (pp == nullptr) return nullptr;
  if (lp) lp->AddRef();
  if (*pp) (*pp)->Release();
  *pp = lp;
  return lp;
}

inline IUnknown* AtlComQIPtrAssign(IUnknown** pp, IUnknown* lp, REFIID riid) noexcept {
  if (pp == nullptr) return nullptr;
  IUnknown* pTemp = *pp;
  *pp = nullptr;
  if (lp) lp->QueryInterface(riid, reinterpret_cast<void**>(pp));
  if (pTemp) pTemp->Release();
  return *pp;
}

template <class T>
class CComPtr : public CComPtrBase<T> {
 public:
  CComPtr() noexcept {}
  CComPtr(T* lp) noexcept : CComPtrBase<T>(lp) {}
  CComPtr(const CComPtr<T>& lp) noexcept : CComPtrBase<T>(lp.p) {}
  CComPtr(CComPtr<T>&& lp) noexcept { this->Swap(lp); }
  T* operator=(T* lp) noexcept {
    if (this->p != lp) AtlComPtrAssign(&this->p, lp);
    return this->p;
  }
  T* operator=(const CComPtr<T>& lp) noexcept {
    if (this->p != lp.p) AtlComPtrAssign(&this->p, lp.p);
    return this->p;
  }
  CComPtr<T>& operator=(CComPtr<T>&& lp) noexcept {
    if (this != std::addressof(lp)) {
      this->Release();
      this->Swap(lp);
    }
    return *this;
  }
  // From a smart pointer of another interface: a QueryInterface.
  template <typename Q>
  T* operator=(const CComPtr<Q>& lp) noexcept {
    if (!this->IsEqualObject(lp.p)) {
      AtlComQIPtrAssign(reinterpret_cast<IUnknown**>(&this->p), lp.p, __uuidof(T));
    }
    return this->p;
  }
};

// A smart pointer that takes any interface and asks it for its own one.
template <class T, const IID* piid = &__uuidof(T)>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() noexcept {}
  CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
  CComQIPtr(const CComQIPtr<T, piid>& lp) noexcept : CComPtr<T>(lp.p) {}
  CComQIPtr(IUnknown* lp) noexcept {
    if (lp != nullptr) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
  }
  template <class Q>
  CComQIPtr(const CComPtr<Q>& lp) noexcept : CComQIPtr(static_cast<IUnknown*>(lp.p)) {}
  T* operator=(T* lp) noexcept {
    if (this->p != lp) AtlComPtrAssign(&this->p, lp);
    return this->p;
  }
  T* operator=(const CComQIPtr<T, piid>& lp) noexcept {
    if (this->p != lp.p) AtlComPtrAssign(&this->p, lp.p);
    return this->p;
  }
  T* operator=(IUnknown* lp) noexcept {
    if (this->p != lp) AtlComQIPtrAssign(reinterpret_cast<IUnknown**>(&this->p), lp, *piid);
    return this->p;
  }
};

// IUnknown needs no query: the pointer is taken as it is.
template <>
class CComQIPtr<IUnknown, &__uuidof(IUnknown)> : public CComPtr<IUnknown> {
 public:
  CComQIPtr() noexcept {}
  CComQIPtr(IUnknown* lp) noexcept : CComPtr<IUnknown>(lp) {}
  CComQIPtr(const CComQIPtr<IUnknown, &__uuidof(IUnknown)>& lp) noexcept : CComPtr<IUnknown>(lp.p) {}
  IUnknown* operator=(IUnknown* lp) noexcept {
    if (this->p != lp) AtlComPtrAssign(&this->p, lp);
    return this->p;
  }
  IUnknown* operator=(const CComQIPtr<IUnknown, &__uuidof(IUnknown)>& lp) noexcept {
    if (this->p != lp.p) AtlComPtrAssign(&this->p, lp.p);
    return this->p;
  }
};

}  // namespace ATL

#include <atl/module.h>
#include <atl/exe_module.h>
#include <atl/automation.h>

#ifndef _ATL_NO_AUTOMATIC_NAMESPACE
using namespace ATL;
#endif
