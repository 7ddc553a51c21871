// A toy in-process server: one class in the object map, registered from its
// script, with the four exports of an in-process server.
#include <cstdlib>
#include <map>
#include <mutex>

#include <embedded/kToyAppIdRgs.h>
#include <embedded/kToyInprocRgs.h>

#include "test_interfaces.h"

namespace {

constexpr CLSID CLSID_ZekToyThing = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0401}");

class CToyModule : public ATL::CAtlDllModuleT<CToyModule> {
 public:
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A04A0}")
};
CToyModule _AtlModule;

ZEK_REGISTRY_RESOURCE(101, kToyAppIdRgs);
ZEK_REGISTRY_RESOURCE(102, kToyInprocRgs);

class ATL_NO_VTABLE CToyThing : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CToyThing, &CLSID_ZekToyThing>,
                                public IZekTestFoo {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  DECLARE_NOT_AGGREGATABLE(CToyThing)
  BEGIN_COM_MAP(CToyThing)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  END_COM_MAP()

  // Class init and term, told to the test through the environment, which
  // outlives the library.
  static void WINAPI ObjectMain(bool starting) { setenv("ZEK_TOY_INPROC_CLASS", starting ? "started" : "ended", 1); }

  STDMETHOD(Foo)(LONG* v) override {
    // A library-wide map, as real servers keep: its use gives the library the
    // C++ library's template statics (GNU-unique symbols unless built without).
    static std::map<int, LONG> answers;
    static std::mutex lock;
    std::lock_guard g(lock);
    *v = answers[0] = 42;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_ZekToyThing, CToyThing);

}  // namespace

ZEK_DLL_EXPORTS(_AtlModule)
