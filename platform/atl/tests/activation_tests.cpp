// The class table of running class objects, activation sources, the Global
// Interface Table.
#include <gtest/gtest.h>

#include "test_interfaces.h"

namespace {

// Registers class objects in the process by hand and checks what activation finds as
// registrations, context flags, suspension, server reference counts, providers and host names
// change. A class object comes from NewClassObject, is entered under a CLSID, and is then reached
// through CoCreateInstance or CoCreateInstanceEx, which makes a CRunning instance. The class
// table, provider list and host list outlast a test, so a test that adds to them must undo it
// before it ends. The last test leaves activation aside and follows one object's reference count
// through the Global Interface Table.
constexpr CLSID CLSID_ZekTestRunning = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0201}");
constexpr CLSID CLSID_ZekTestProvided = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0202}");

// Implements two interfaces so that one activation can ask for both. IZekTestBaz is left out of
// the COM map on purpose: the tests use it as the interface the object lacks.
class ATL_NO_VTABLE CRunning : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CRunning, &CLSID_ZekTestRunning>,
                               public IZekTestFoo,
                               public IZekTestBar {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CRunning)
  COM_INTERFACE_ENTRY(IZekTestFoo)
  COM_INTERFACE_ENTRY(IZekTestBar)
  END_COM_MAP()
  STDMETHOD(Foo)(LONG* v) override {
    *v = 7;
    return S_OK;
  }
  STDMETHOD(Bar)(LONG* v) override {
    *v = 8;
    return S_OK;
  }
};

// A class object for CRunning made outside any object map.
CComPtr<IUnknown> NewClassObject() {
  CComPtr<IUnknown> cf;
  // The creator function travels through the untyped first argument, where the class factory
  // expects the function that makes its objects. The caller ends up with the only reference, which
  // lets a test check later that the table released its own.
  EXPECT_EQ(CComClassFactoryCreator<CComClassFactory>::CreateInstance(
                reinterpret_cast<void*>(&CRunning::_CreatorClass::CreateInstance), IID_IUnknown,
                reinterpret_cast<void**>(&cf)),
            S_OK);
  return cf;
}

// Checks on each call that a pointer comes back exactly when the result is a success. The instance
// is released on return, so callers see only the HRESULT and no object stays alive between
// activations.
HRESULT Activate(DWORD clsctx = CLSCTX_LOCAL_SERVER, REFCLSID clsid = CLSID_ZekTestRunning) {
  CComPtr<IZekTestFoo> foo;
  HRESULT hr = CoCreateInstance(clsid, nullptr, clsctx, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&foo));
  EXPECT_EQ(SUCCEEDED(hr), foo.p != nullptr);
  return hr;
}

TEST(ClassTable, SuspendedResumedAndRevokedClassObjects) {
  auto cf = NewClassObject();
  DWORD cookie = 0;
  // With REGCLS_SUSPENDED the registration gets a cookie at once but stays invisible to activation
  // until CoResumeClassObjects.
  ASSERT_EQ(CoRegisterClassObject(CLSID_ZekTestRunning, cf, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(Activate(), REGDB_E_CLASSNOTREG);  // suspended
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_EQ(Activate(), S_OK);
  // One shared context bit is enough: CLSCTX_ALL contains CLSCTX_LOCAL_SERVER, while
  // CLSCTX_INPROC_SERVER has no bit in common with the registration.
  EXPECT_EQ(Activate(CLSCTX_ALL), S_OK);
  EXPECT_EQ(Activate(CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);  // registered for another context
  EXPECT_EQ(Activate(), S_OK);  // multiple use
  EXPECT_EQ(CoSuspendClassObjects(), S_OK);
  EXPECT_EQ(Activate(), REGDB_E_CLASSNOTREG);
  // Resuming first makes sure the failure after the revoke comes from the revoke and not from the
  // suspension, and leaves the table active for later tests.
  CoResumeClassObjects();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(Activate(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(RefCount(cf), 1u);  // the table gave its reference back
}

// The first activation uses up a REGCLS_SINGLEUSE registration, so the second finds no class
// although nothing was revoked in between.
TEST(ClassTable, SingleUseClassObjectServesOnce) {
  auto cf = NewClassObject();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_ZekTestRunning, cf, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  EXPECT_EQ(Activate(), S_OK);
  EXPECT_EQ(Activate(), REGDB_E_CLASSNOTREG);
  CoRevokeClassObject(cookie);
}

// The server count goes 1, 2, 1, 0. At 1 the class object still answers; the release that reaches
// 0 suspends it without revoking it.
TEST(ClassTable, ReleasingTheServerProcessSuspendsClassObjects) {
  auto cf = NewClassObject();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_ZekTestRunning, cf, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  EXPECT_EQ(CoAddRefServerProcess(), 2u);
  EXPECT_EQ(CoReleaseServerProcess(), 1u);
  EXPECT_EQ(Activate(), S_OK);
  EXPECT_EQ(CoReleaseServerProcess(), 0u);
  EXPECT_EQ(Activate(), REGDB_E_CLASSNOTREG);
  // Lifts the suspension caused by the count reaching 0, which would otherwise carry over to later
  // tests.
  CoResumeClassObjects();
  CoRevokeClassObject(cookie);
}

TEST(ClassTable, UnknownClassAndNullOut) {
  EXPECT_EQ(Activate(CLSCTX_ALL, CLSID_ZekTestProvided), REGDB_E_CLASSNOTREG);
  // The class is unknown here too, yet the result is E_POINTER: the missing out pointer takes
  // precedence over the failed lookup.
  EXPECT_EQ(CoCreateInstance(CLSID_ZekTestProvided, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Zek.NoSuchClass", &clsid), CO_E_CLASSSTRING);
  LPOLESTR progid = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_ZekTestProvided, &progid), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(OleRun(nullptr), S_OK);
}

TEST(ClassTable, ProvidersAreAskedAfterRunningClassObjects) {
  int asked = 0;
  auto cf = NewClassObject();
  DWORD provider = zek::AddClassObjectProvider(
      [&](REFCLSID clsid, DWORD, const COSERVERINFO*, REFIID riid, void** ppv) -> HRESULT {
        // Counts before looking at the CLSID, so a declined request counts as well: one served and
        // one declined make 2.
        ++asked;
        if (!IsEqualCLSID(clsid, CLSID_ZekTestProvided)) return REGDB_E_CLASSNOTREG;
        // Hands out the class object, not an instance; the activation then creates the IZekTestFoo
        // object through it.
        return cf->QueryInterface(riid, ppv);
      });
  EXPECT_EQ(Activate(CLSCTX_LOCAL_SERVER, CLSID_ZekTestProvided), S_OK);
  EXPECT_EQ(Activate(CLSCTX_LOCAL_SERVER, CLSID_ZekTestRunning), REGDB_E_CLASSNOTREG);  // asked, declined
  EXPECT_EQ(asked, 2);

  DWORD cookie = 0;
  CoRegisterClassObject(CLSID_ZekTestProvided, cf, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  EXPECT_EQ(Activate(CLSCTX_LOCAL_SERVER, CLSID_ZekTestProvided), S_OK);
  EXPECT_EQ(asked, 2);  // the running class object answered first
  // The running class object has to go as well, or it would still answer and hide whether the
  // provider was removed.
  CoRevokeClassObject(cookie);

  // The lambda refers to asked and cf by reference, so the provider must be removed before these
  // locals go out of scope.
  zek::RemoveClassObjectProvider(provider);
  EXPECT_EQ(Activate(CLSCTX_LOCAL_SERVER, CLSID_ZekTestProvided), REGDB_E_CLASSNOTREG);
}

TEST(ClassTable, RemoteActivationGoesToStandInHosts) {
  auto cf = NewClassObject();
  DWORD cookie = 0;
  // Registered for both contexts because the host cases activate with CLSCTX_REMOTE_SERVER and the
  // partial query further down with CLSCTX_LOCAL_SERVER.
  CoRegisterClassObject(CLSID_ZekTestRunning, cf, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                        &cookie);
  zek::AddStandInHost(u"ReportHost");

  struct Case {
    const char16_t* host;
    HRESULT expected;
  };
  // Host names match without regard to case: ReportHost was added and reporthost is found. A name
  // that was not added fails as an unavailable server, while localhost works without being added.
  const Case cases[] = {{u"reporthost", S_OK}, {u"otherhost", RPC_S_SERVER_UNAVAILABLE_HR}, {u"", S_OK},
                        {u"localhost", S_OK}};
  for (auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.host));
    // COSERVERINFO takes a non-const name, so each case passes a writable copy that lives through
    // the call.
    std::u16string host = c.host;
    COSERVERINFO info{0, host.data(), nullptr, 0};
    MULTI_QI qi[2] = {{&__uuidof(IZekTestFoo), nullptr, S_OK}, {&__uuidof(IZekTestBar), nullptr, S_OK}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_ZekTestRunning, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, qi), c.expected);
    for (auto& q : qi) {
      EXPECT_EQ(q.pItf != nullptr, c.expected == S_OK);
      // Each returned pointer carries its own reference, which the caller must release.
      if (q.pItf) q.pItf->Release();
    }
  }

  // Interfaces the object lacks are reported one by one.
  MULTI_QI some[2] = {{&__uuidof(IZekTestFoo), nullptr, S_OK}, {&__uuidof(IZekTestBaz), nullptr, S_OK}};
  // CO_S_NOTALLINTERFACES is a success code, so SUCCEEDED alone does not tell that each pointer
  // was filled; the hr of each entry has to be checked.
  EXPECT_EQ(CoCreateInstanceEx(CLSID_ZekTestRunning, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 2, some),
            CO_S_NOTALLINTERFACES);
  EXPECT_EQ(some[0].hr, S_OK);
  EXPECT_EQ(some[1].hr, E_NOINTERFACE);
  EXPECT_EQ(some[1].pItf, nullptr);
  some[0].pItf->Release();

  zek::RemoveStandInHost(u"ReportHost");
  CoRevokeClassObject(cookie);
}

TEST(ClassTable, ProvidersSeeNamedHosts) {
  auto cf = NewClassObject();
  std::u16string seen;
  DWORD provider = zek::AddClassObjectProvider(
      [&](REFCLSID clsid, DWORD, const COSERVERINFO* info, REFIID riid, void** ppv) -> HRESULT {
        // Without server information no host was named, so the provider declines.
        // REGDB_E_CLASSNOTREG means "not mine"; for a named host the caller then gets
        // RPC_S_SERVER_UNAVAILABLE_HR, as the third case shows.
        if (!IsEqualCLSID(clsid, CLSID_ZekTestProvided) || info == nullptr) return REGDB_E_CLASSNOTREG;
        seen = info->pwszName;
        if (seen == u"deadhost") return RPC_S_CALL_FAILED_HR;
        return cf->QueryInterface(riid, ppv);
      });
  struct Case {
    const char16_t* host;
    REFCLSID clsid;
    HRESULT expected;
  } cases[] = {{u"farhost", CLSID_ZekTestProvided, S_OK},
               {u"deadhost", CLSID_ZekTestProvided, RPC_S_CALL_FAILED_HR},  // the provider's failure stands
               {u"farhost", CLSID_ZekTestRunning, RPC_S_SERVER_UNAVAILABLE_HR}};  // not served: no such host
  for (auto& c : cases) {
    std::u16string host = c.host;
    COSERVERINFO info{0, host.data(), nullptr, 0};
    MULTI_QI qi[1] = {{&__uuidof(IZekTestFoo), nullptr, S_OK}};
    EXPECT_EQ(CoCreateInstanceEx(c.clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, qi), c.expected);
    if (qi[0].pItf) qi[0].pItf->Release();
  }
  zek::RemoveClassObjectProvider(provider);
}

TEST(GlobalInterfaceTable, HandsBackTheSameObjectWithAReference) {
  CComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  CComPtr<IZekTestFoo> foo;
  ASSERT_EQ(CRunning::CreateInstance(&foo), S_OK);

  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(foo, __uuidof(IZekTestFoo), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(RefCount(foo), 2u);  // the table holds one
  CComPtr<IZekTestFoo> again;
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&again)), S_OK);
  // The table returns the registered pointer itself, not a proxy.
  EXPECT_EQ(again.p, foo.p);
  CComPtr<IZekTestBar> bar;
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, __uuidof(IZekTestBar), reinterpret_cast<void**>(&bar)), S_OK);
  // Asking for an interface other than the registered one works as long as the object has it; both
  // pointers lead to the same identity.
  EXPECT_TRUE(bar.IsEqualObject(foo));
  // Both must be let go before the count is checked: with foo and the table they make four
  // references, and only foo's may remain after the revoke. It also empties again for its next use
  // as an out parameter.
  again.Release();
  bar.Release();

  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(RefCount(foo), 1u);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, __uuidof(IZekTestFoo), reinterpret_cast<void**>(&again)),
            E_INVALIDARG);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(0), E_INVALIDARG);  // 0 is never a cookie
  // The cookie still holds the revoked value here, so the zero afterwards shows that a failed
  // registration overwrites it.
  EXPECT_EQ(git->RegisterInterfaceInGlobal(foo, __uuidof(IZekTestBaz), &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
}

}  // namespace
