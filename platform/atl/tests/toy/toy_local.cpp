// A toy local server: the program module of a local server with one class, in
// a library so that a test can run its program entry on a thread of its own
// (with the test's clock) and watch it.
#include <atomic>
#include <thread>

#include <embedded/kToyLocalRgs.h>

#include "test_interfaces.h"
#include "toy/toy_local.h"

namespace {

constexpr CLSID CLSID_ZekToyLocal = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0501}");

ZekToyLocalState g_state;
IZekTestFoo* g_own = nullptr;

HRESULT ActivateOwnClass(IZekTestFoo** pp) {
  return CoCreateInstance(CLSID_ZekToyLocal, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IZekTestFoo),
                          reinterpret_cast<void**>(pp));
}

class CToyExeModule : public ATL::CAtlExeModuleT<CToyExeModule> {
 public:
  HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
    HRESULT hr = CAtlExeModuleT::RegisterClassObjects(dwClsContext, dwFlags);
    IZekTestFoo* p = nullptr;
    g_state.whileSuspended = ActivateOwnClass(&p);
    if (p) p->Release();
    return hr;
  }
  HRESULT PreMessageLoop(int nShowCmd) {
    HRESULT hr = CAtlExeModuleT::PreMessageLoop(nShowCmd);
    // A server that uses its own class, and keeps that object until told.
    g_state.ownActivation = ActivateOwnClass(&g_own);
    // The idle monitor may post its quit before the loop fetches anything.
    const DWORD self = ::GetCurrentThreadId();
    std::thread([&] { g_state.postedBeforeLoop = ::PostThreadMessageW(self, WM_NULL, 0, 0); }).join();
    g_state.resumed = true;
    return hr;
  }
  void RunMessageLoop() {
    CAtlExeModuleT::RunMessageLoop();
    g_state.loopEnded = true;
  }
};

ZEK_REGISTRY_RESOURCE(201, kToyLocalRgs);

class ATL_NO_VTABLE CToyLocal : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CToyLocal, &CLSID_ZekToyLocal>,
                                public IZekTestFoo {
 public:
  DECLARE_REGISTRY_RESOURCEID(201)
  DECLARE_NOT_AGGREGATABLE(CToyLocal)
  BEGIN_COM_MAP(CToyLocal)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* v) override {
    *v = 77;
    return S_OK;
  }
};
OBJECT_ENTRY_AUTO(CLSID_ZekToyLocal, CToyLocal);

}  // namespace

extern "C" __attribute__((visibility("default"))) ZekToyLocalState* ZekToyLocalGetState() { return &g_state; }

extern "C" __attribute__((visibility("default"))) int ZekToyLocalMain(const char16_t* commandLine) {
  CToyExeModule module;
  return module.WinMain(1, commandLine);
}

extern "C" __attribute__((visibility("default"))) void ZekToyLocalReleaseOwn() {
  if (g_own) g_own->Release();
  g_own = nullptr;
}

extern "C" __attribute__((visibility("default"))) bool ZekToyLocalParse(const char16_t* commandLine, HRESULT* hr) {
  CToyExeModule module;
  return module.ParseCommandLine(commandLine, hr);
}
