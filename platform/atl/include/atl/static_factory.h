#pragma once
// A static class factory for a class served outside the object map: the
// server's GetClassObject hands out one instance per class.
//
//   static ATL::CZekStaticClassFactory<&MakeEngine> engines;   // HRESULT MakeEngine(REFIID, void**)
#include <atlbase.h>
#include <objbase.h>

namespace ATL {

// Its references and LockServer hold the module; Create(riid, ppv) makes one
// new object. No aggregation.
template <HRESULT (*Create)(REFIID, void**)>
class CZekStaticClassFactory : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(_pAtlModule->Lock()) + 1; }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(_pAtlModule->Unlock()) + 1; }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return Create(riid, ppv);
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock)
      _pAtlModule->Lock();
    else
      _pAtlModule->Unlock();
    return S_OK;
  }
};

}  // namespace ATL
