#pragma once
// IUnknown, the root of every interface, and the __uuidof trait.
#include <windows.h>

namespace zek {
// Specialised once per interface or class with its GUID (ZEK_DECLARE_UUID).
template <class T>
struct uuid_of;
}  // namespace zek

#define ZEK_DECLARE_UUID(type, text)                   \
  template <>                                          \
  struct zek::uuid_of<type> {                          \
    static constexpr GUID value = ::MakeGuid(text);    \
  }
// __uuidof(Type): the GUID declared for an interface or class type.
#define __uuidof(type) (::zek::uuid_of<type>::value)

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define interface struct
#define DECLSPEC_NOVTABLE
#define DECLSPEC_UUID(x)
#define MIDL_INTERFACE(x) struct

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

 protected:
  ~IUnknown() = default;
};
ZEK_DECLARE_UUID(IUnknown, "00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IUnknown = __uuidof(IUnknown);
using LPUNKNOWN = IUnknown*;

// IClassFactory is declared in idl/std/classfactory.idl; Windows code finds it here.
#include <classfactory.h>
