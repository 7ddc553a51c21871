#pragma once
// A class factory over a function, for classes a process registers by hand
// (CoRegisterClassObject) rather than through a module's object map.
//
//   IClassFactory* cf = zek::com::NewClassFactory([](REFIID riid, void** ppv) { ... });
//   CoRegisterClassObject(clsid, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
//   cf->Release();   // after CoRevokeClassObject
//
// The factory starts with one reference, answers IUnknown and IClassFactory,
// refuses aggregation, and does not lock any module.
#include <objbase.h>

#include <atomic>
#include <utility>

namespace zek::com {

template <class Make>  // HRESULT make(REFIID riid, void** ppv)
class FunctionClassFactory final : public IClassFactory {
 public:
  explicit FunctionClassFactory(Make make) : make_(std::move(make)) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return make_(riid, ppv);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  Make make_;
};

template <class Make>
IClassFactory* NewClassFactory(Make make) {
  return new FunctionClassFactory<Make>(std::move(make));
}

}  // namespace zek::com
