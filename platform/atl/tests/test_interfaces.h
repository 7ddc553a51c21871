#pragma once
// Small interfaces and the module of the test program.
#include <atlbase.h>
#include <atlcom.h>

struct IZekTestFoo : IUnknown {
  STDMETHOD(Foo)(LONG* value) = 0;
};
ZEK_DECLARE_UUID(IZekTestFoo, "{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0001}");
struct IZekTestBar : IUnknown {
  STDMETHOD(Bar)(LONG* value) = 0;
};
ZEK_DECLARE_UUID(IZekTestBar, "{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0002}");
struct IZekTestBaz : IUnknown {
  STDMETHOD(Baz)() = 0;
};
ZEK_DECLARE_UUID(IZekTestBaz, "{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0003}");

// The current reference count of an object, read through AddRef/Release.
inline ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}
