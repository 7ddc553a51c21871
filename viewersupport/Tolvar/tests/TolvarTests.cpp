// The reference keeper as the view builder meets it: registered into a private
// registry store and created through COM.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <framework/testing/com_checks.h>

#include <Tolvar.h>

namespace {

// The DLL is registered once for the whole suite and removed after the last test, so the
// registration object is static. CanUnloadNow asks the DLL itself whether objects or locks still
// hold it.
class Tolvar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(server_.Register(ZEK_TOLVAR_PATH, "tolvar-test"), S_OK); }
  static void TearDownTestSuite() { server_.Remove(); }
  static HRESULT CanUnloadNow() { return server_.Call("DllCanUnloadNow"); }

  static inline PrivateServerRegistration server_;
};

TEST_F(Tolvar, RegistersClassAppIdAndProgIds) {
  const std::u16string key = u"CLSID\\{695B8C77-F03B-4E3C-9874-332F1126FB8A}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"VyKTolvar Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"{EB8279D6-B410-485B-BB6D-BA154A269C17}");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\TypeLib", nullptr), u"{D79856AF-07F4-493A-81A8-8008B5FA4505}");
  EXPECT_EQ(ReadClassesRootValue(u"AppID\\{EB8279D6-B410-485B-BB6D-BA154A269C17}", nullptr), u"Tolvar");
  EXPECT_EQ(ReadClassesRootValue(u"Tolvar.VyKTolvar\\CurVer", nullptr), u"Tolvar.VyKTolvar.1");
  for (const char16_t* progId : {u"Tolvar.VyKTolvar.1", u"Tolvar.VyKTolvar"}) {
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_VyKTolvar);
  }
}

TEST_F(Tolvar, KeepsTheIconAndCreatesObjectsInProcess) {
  CComPtr<IVyKTolvar> keeper;
  ASSERT_EQ(keeper.CoCreateInstance(CLSID_VyKTolvar, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  // The live keeper counts against the module, so the DLL must refuse to unload.
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  // Starts non-null so that reading back null proves GetIcon wrote the keeper's initial value.
  HICON icon = reinterpret_cast<HICON>(0x1234);
  EXPECT_EQ(keeper->GetIcon(&icon), S_OK);
  EXPECT_EQ(icon, nullptr);
  // Made-up handles will do because the keeper stores the value without using it. The second round
  // shows that a new icon replaces the old one.
  for (auto h : {0x10, 0x20}) {
    EXPECT_EQ(keeper->SetIcon(reinterpret_cast<HICON>(h)), S_OK);
    EXPECT_EQ(keeper->GetIcon(&icon), S_OK);
    EXPECT_EQ(icon, reinterpret_cast<HICON>(h));
  }
  EXPECT_EQ(keeper->GetIcon(nullptr), E_POINTER);

  CComPtr<IVyKTolvar> made;
  EXPECT_EQ(keeper->CreateObjectExplicit(CLSID_VyKTolvar, IID_IVyKTolvar, reinterpret_cast<void**>(&made)), S_OK);
  EXPECT_NE(made, nullptr);
  static const CLSID kUnknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Starts as a non-null marker: the null check below then proves that the failed creation cleared
  // the output.
  IUnknown* none = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(keeper->CreateObjectExplicit(kUnknown, __uuidof(IUnknown), reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);

  // Passing the keeper as outer object asks for aggregation, which the class declines. COM
  // requires IUnknown as the requested interface here, so the refusal is about aggregation and not
  // the interface.
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_VyKTolvar, keeper, CLSCTX_INPROC_SERVER, __uuidof(IUnknown),
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  // The keepers' last releases posted quits to this thread; take them away.
  made.Release();
  // Both keepers must be gone before the next check, since either one would hold the DLL.
  keeper.Release();
  EXPECT_EQ(CanUnloadNow(), S_OK);
  MSG msg;
  // PeekMessageW returns nonzero for a quit message too, so this runs until the queue is empty. A
  // quit left behind would end a later message loop on this thread.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(Tolvar, ReleasingTheKeeperEndsTheLoopOfItsThread) {
  int loopResult = -1;
  std::thread apartment([&] {
    MSG msg;
    // Peeking makes the system create this thread's message queue before anything is posted to it.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    IVyKTolvar* keeper = nullptr;
    if (CoCreateInstance(CLSID_VyKTolvar, nullptr, CLSCTX_INPROC_SERVER, IID_IVyKTolvar,
                         reinterpret_cast<void**>(&keeper)) != S_OK)
      return;
    // Posted rather than released directly, so that the last release happens inside the running
    // loop.
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      if (msg.message == WM_USER) keeper->Release();  // the last reference
    }
    // GetMessageW gives 0 for a quit and -1 for an error. A quit from FinalRelease carries 0, an
    // error is recorded as 99, and -1 stays if the keeper could not be created.
    loopResult = static_cast<int>(got == 0 ? msg.wParam : 99);
  });
  apartment.join();  // a loop that never ends shows as the test's time-out
  EXPECT_EQ(loopResult, 0);
}

// A class object that notes the thread creating through it and creates nothing.
class ThreadNotingFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed counts: the factory lives on the test's stack, so references do not control its
  // lifetime.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID, void** ppv) override {
    *ppv = nullptr;
    thread = GetCurrentThreadId();
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  // Atomic because the creating thread writes it and the test thread reads it.
  std::atomic<DWORD> thread{0};
};

TEST_F(Tolvar, AMarshalledKeeperIsCalledOnItsThreadAndItsLastReleaseEndsThatLoop) {
  static const CLSID kProbe = {0x5a1e0001, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 9}};
  ThreadNotingFactory probe;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kProbe, &probe, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The interface names its own IID as its proxy/stub class, the entry COM looks up to marshal
  // calls between apartments.
  EXPECT_EQ(ReadClassesRootValue(u"Interface\\{6CF2D67A-2E81-45E7-8D3D-44680210E9F9}\\ProxyStubClsid32", nullptr),
            u"{6CF2D67A-2E81-45E7-8D3D-44680210E9F9}");

  std::promise<IStream*> marshalled;
  DWORD keeperThread = 0;
  int loopResult = -1;
  std::thread apartment([&] {
    keeperThread = GetCurrentThreadId();
    // In a single-threaded apartment, calls from other threads arrive as window messages, so the
    // loop below must run for them to be served.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IVyKTolvar* keeper = nullptr;
    IStream* stream = nullptr;
    if (CoCreateInstance(CLSID_VyKTolvar, nullptr, CLSCTX_INPROC_SERVER, IID_IVyKTolvar,
                         reinterpret_cast<void**>(&keeper)) == S_OK) {
      EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IVyKTolvar, keeper, &stream), S_OK);
      keeper->Release();  // the stream holds it now
    }
    // Set even when creation failed, with a null stream, so the test thread waiting on the future
    // does not hang.
    marshalled.set_value(stream);
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
    loopResult = static_cast<int>(got == 0 ? msg.wParam : 99);
    CoUninitialize();
  });
  IStream* stream = marshalled.get_future().get();
  ASSERT_NE(stream, nullptr);
  IVyKTolvar* keeper = nullptr;
  // Unmarshals the pointer for this thread and releases the stream, which must not be used
  // afterwards.
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IVyKTolvar, reinterpret_cast<void**>(&keeper)), S_OK);

  IUnknown* none = nullptr;
  // The probe's own error code coming back shows that the request reached its factory and the
  // result crossed the apartments. The thread noted there must be the keeper's, not the caller's.
  EXPECT_EQ(keeper->CreateObjectExplicit(kProbe, IID_IUnknown, reinterpret_cast<void**>(&none)),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(probe.thread, keeperThread);
  EXPECT_EQ(keeper->SetIcon(reinterpret_cast<HICON>(0x42)), S_OK);
  HICON icon = nullptr;
  EXPECT_EQ(keeper->GetIcon(&icon), S_OK);
  EXPECT_EQ(icon, reinterpret_cast<HICON>(0x42));
  IUnknown* unknown = nullptr;
  // Taking and dropping an extra reference must not count as the last release, so the loop has to
  // keep running.
  ASSERT_EQ(keeper->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  EXPECT_EQ(loopResult, -1);

  keeper->Release();  // the last reference: released on the keeper's thread, whose loop ends
  // Joining first makes the loop's final write to loopResult visible to the check below.
  apartment.join();
  EXPECT_EQ(loopResult, 0);
  // The probe is a local object, so its registration has to end before it goes out of scope.
  CoRevokeClassObject(cookie);
}

}  // namespace
