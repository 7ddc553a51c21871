#pragma once
// The Brennick in-process server's module and the error and trace operations
// every class of it reports through.
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <string>

#include <Brennick.h>

class CBrennickModule : public ATL::CAtlDllModuleT<CBrennickModule> {
 public:
  DECLARE_LIBID(LIBID_BrennickLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}")

  // Traces "Source: <source>  Message: <text>" at the error category and sets
  // the thread's error object (IID, source, text); gives back hr. The text is
  // data, never a format.
  HRESULT ErrorW(HRESULT hr, REFIID iid, const char16_t* source, const std::u16string& text);
};

extern CBrennickModule _AtlModule;

namespace brennick {

// Runs a repository call at a COM boundary: S_OK, or E_FAIL reported with the
// exception's text ("Unexpected error" for anything not a standard exception).
template <class F>
HRESULT Guarded(REFIID iid, const char16_t* source, F&& body);

}  // namespace brennick

#include <Brennick/SifStrings.h>

#include <exception>

namespace brennick {
template <class F>
HRESULT Guarded(REFIID iid, const char16_t* source, F&& body) {
  try {
    body();
    return S_OK;
  } catch (const std::exception& e) {
    return _AtlModule.ErrorW(E_FAIL, iid, source, WidenString(e.what()));
  } catch (...) {
    return _AtlModule.ErrorW(E_FAIL, iid, source, u"Unexpected error");
  }
}
}  // namespace brennick
