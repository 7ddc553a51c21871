// The Global Interface Table, the free-threaded marshaler and the class objects
// COM provides itself.
#include <atomic>
#include <map>
#include <mutex>

#include <objbase.h>
#include <com/activation.h>

#include "classtable_internal.h"

namespace {

// There are no apartments, so the table hands back the registered object
// itself (asked for the requested interface) with a new reference.
class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IGlobalInterfaceTable))) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One table per process that lives as long as the process.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (pdwCookie == nullptr) return E_INVALIDARG;
    *pdwCookie = 0;
    if (pUnk == nullptr) return E_INVALIDARG;
    // Keep the interface the caller named, as the table would marshal it.
    IUnknown* itf = nullptr;
    HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mu_);
    DWORD cookie = next_++;
    if (next_ == 0) next_ = 1;  // 0 means "no cookie"
    entries_[cookie] = {itf, riid};
    *pdwCookie = cookie;
    return S_OK;
  }
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) override {
    IUnknown* itf = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      itf = it->second.itf;
      entries_.erase(it);
    }
    itf->Release();
    return S_OK;
  }
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* itf = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      itf = it->second.itf;
      itf->AddRef();
    }
    HRESULT hr = itf->QueryInterface(riid, ppv);
    itf->Release();
    return hr;
  }

 private:
  struct Entry {
    IUnknown* itf;
    IID iid;
  };
  std::mutex mu_;
  std::map<DWORD, Entry> entries_;
  DWORD next_ = 1;
};

GlobalInterfaceTable& TheTable() {
  static GlobalInterfaceTable* table = new GlobalInterfaceTable;
  return *table;
}

class GlobalInterfaceTableFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return TheTable().QueryInterface(riid, ppv);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// The inner object of the free-threaded marshaler. Calls are direct here, so it
// answers its own IUnknown only; an object that aggregates it therefore answers
// E_NOINTERFACE for IMarshal, and nothing tries to marshal it.
class FreeThreadedMarshaler final : public IUnknown {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return refs_.fetch_add(1) + 1; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

 private:
  ~FreeThreadedMarshaler() = default;
  std::atomic<ULONG> refs_{1};
};

std::atomic<HRESULT> g_ftmFailure{S_OK};

}  // namespace

HRESULT zek::com_detail::GetBuiltInClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  static GlobalInterfaceTableFactory* factory = new GlobalInterfaceTableFactory;
  if (IsEqualCLSID(rclsid, CLSID_StdGlobalInterfaceTable)) return factory->QueryInterface(riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

STDAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN, LPUNKNOWN* ppunkMarshal) {
  if (ppunkMarshal == nullptr) return E_INVALIDARG;
  *ppunkMarshal = nullptr;
  HRESULT failure = g_ftmFailure.load();
  if (FAILED(failure)) return failure;
  auto* p = new (std::nothrow) FreeThreadedMarshaler;
  if (p == nullptr) return E_OUTOFMEMORY;
  *ppunkMarshal = p;
  return S_OK;
}

void zek::SetFreeThreadedMarshalerFailure(HRESULT hr) { g_ftmFailure.store(hr); }
