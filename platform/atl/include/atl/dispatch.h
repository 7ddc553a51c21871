#pragma once
// IDispatch basics without type libraries: a class lists the members of its
// dispatch interface in a dispatch map (name, DISPID, handler), and
// IDispatchImpl answers GetIDsOfNames and Invoke from it. Included by atlcom.h.
//
//   class CSink : ..., public IDispatchImpl<IDispatch, &IID_IDispatch> {
//     BEGIN_DISPATCH_MAP(CSink)
//       DISPATCH_ENTRY(u"NotifyMessage", 1, OnNotifyMessage)
//     END_DISPATCH_MAP()
//     HRESULT OnNotifyMessage(WORD wFlags, DISPPARAMS* params, VARIANT* result);
//   };
#include <atlcom.h>
#include <oaidl.h>

namespace ATL {

struct _ATL_DISPMAP_ENTRY {
  LPCOLESTR szName;
  DISPID dispid;
  HRESULT (*pfnInvoke)(void* pThis, WORD wFlags, DISPPARAMS* pParams, VARIANT* pVarResult);
};

// Argument `position` (0 = the first, leftmost one; DISPPARAMS holds them in
// reverse order) converted to `vt` into `pvarResult` (VT_VARIANT: copied as it
// is, references followed). DISP_E_BADPARAMCOUNT when there is no such
// argument, DISP_E_TYPEMISMATCH when it does not convert.
inline HRESULT AtlGetDispArg(const DISPPARAMS* pParams, UINT position, VARTYPE vt, VARIANT* pvarResult) {
  if (pParams == nullptr || pvarResult == nullptr) return E_POINTER;
  if (position >= pParams->cArgs) return DISP_E_BADPARAMCOUNT;
  VARIANT* arg = &pParams->rgvarg[pParams->cArgs - 1 - position];
  HRESULT hr = vt == VT_VARIANT ? ::VariantCopyInd(pvarResult, arg) : ::VariantChangeType(pvarResult, arg, 0, vt);
  if (FAILED(hr) && vt != VT_VARIANT && hr != E_OUTOFMEMORY) return DISP_E_TYPEMISMATCH;
  return hr;
}

template <class T, const IID* piid = &__uuidof(T), const GUID* plibid = nullptr, WORD wMajor = 1, WORD wMinor = 0>
class ATL_NO_VTABLE IDispatchImpl : public T {
 public:
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;  // no type information
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  // Names are matched without regard to case; argument names are not known.
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (cNames == 0) return S_OK;
    if (rgszNames == nullptr || rgDispId == nullptr) return E_POINTER;
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    HRESULT hr = DISP_E_UNKNOWNNAME;
    for (auto* e = _GetDispatchMap(); e && e->szName; ++e) {
      if (SameName(e->szName, rgszNames[0])) {
        rgDispId[0] = e->dispid;
        hr = S_OK;
        break;
      }
    }
    return cNames > 1 ? DISP_E_UNKNOWNNAME : hr;
  }
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                    VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) override {
    if (puArgErr) *puArgErr = 0;
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    if (pDispParams == nullptr) pDispParams = &none;
    if (pDispParams->cNamedArgs > 0 && !(wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
      return DISP_E_NONAMEDARGS;
    return _InvokeDispatchMember(dispIdMember, wFlags, pDispParams, pVarResult);
  }

  // Filled in by BEGIN_DISPATCH_MAP.
  virtual const _ATL_DISPMAP_ENTRY* _GetDispatchMap() { return nullptr; }
  virtual HRESULT _InvokeDispatchMember(DISPID, WORD, DISPPARAMS*, VARIANT*) { return DISP_E_MEMBERNOTFOUND; }

 private:
  static bool SameName(LPCOLESTR a, LPCOLESTR b) {
    if (b == nullptr) return false;
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    for (; *a && *b; ++a, ++b)
      if (lower(*a) != lower(*b)) return false;
    return *a == *b;
  }
};

#define BEGIN_DISPATCH_MAP(x)                                                                         \
 public:                                                                                              \
  typedef x _DispMapClass;                                                                            \
  HRESULT _InvokeDispatchMember(DISPID dispid, WORD wFlags, DISPPARAMS* p, VARIANT* r) override {     \
    for (auto* e = _GetDispatchMap(); e->szName; ++e)                                                 \
      if (e->dispid == dispid) return e->pfnInvoke(static_cast<_DispMapClass*>(this), wFlags, p, r); \
    return DISP_E_MEMBERNOTFOUND;                                                                     \
  }                                                                                                   \
  const ::ATL::_ATL_DISPMAP_ENTRY* _GetDispatchMap() override {                                       \
    static const ::ATL::_ATL_DISPMAP_ENTRY _entries[] = {
#define DISPATCH_ENTRY(name, dispid, func)                                                  \
  {name, dispid, [](void* pThis, WORD wFlags, DISPPARAMS* p, VARIANT* r) -> HRESULT {       \
     return static_cast<_DispMapClass*>(pThis)->func(wFlags, p, r);                         \
   }},
#define END_DISPATCH_MAP()  \
  { nullptr, 0, nullptr }   \
  }                         \
  ;                         \
  return _entries;          \
  }

}  // namespace ATL
