#pragma once
// The Brennick in-process server's module: the framework's trace module over
// ATL's DLL module, naming the process's trace "Brennick".
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <exception>
#include <string>

#include <framework/fenwith_module.h>

#include <Brennick.h>
#include <Brennick/SifStrings.h>

class CBrennickModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CBrennickModule>> {
 public:
  DECLARE_LIBID(LIBID_BrennickLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}")

  void InitializeTraceSource(IZekFenwith* trace) override;

  // Reports a message of our own making (an exception's text may hold a path or
  // a per-cent sign): passed as data, never as a format.
  HRESULT ErrorW(HRESULT hr, REFIID iid, const char16_t* source, const std::u16string& text) {
    return CFenwithModuleT::ErrorW(hr, iid, source, u"%s", text.c_str());
  }
  using CFenwithModuleT::ErrorW;
};

extern CBrennickModule _AtlModule;

namespace brennick {

// Runs a repository call at a COM boundary: S_OK, or E_FAIL reported with the
// exception's text ("Unexpected error" for anything not a standard exception).
template <class F>
HRESULT Guarded(REFIID iid, const char16_t* source, F&& body) {
  try {
    body();
    return S_OK;
  } catch (const std::exception& e) {
    return _AtlModule.ErrorW(E_FAIL, iid, source, WidenString(e.what()));
  } catch (...) {
    return _AtlModule.ErrorW(E_FAIL, iid, source, std::u16string(u"Unexpected error"));
  }
}

}  // namespace brennick
