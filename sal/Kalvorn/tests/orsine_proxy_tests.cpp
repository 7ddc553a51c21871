// The user language library through the single-user SAL proxy stand-in over
// this server on a fixture disc: the library logs the disc's user on and its
// answers are the server's own for that user's session.
#include <gtest/gtest.h>

#include <Kalvorn/Server.h>
#include <Orsine/Orsine.h>
#include <salproxy/salproxy.h>

#include <dlfcn.h>

#include <optional>

#include "users_fixture.h"

using users_test::DiscServer;

namespace {

// Holds the set-up that must surround each call into the library: the class objects and the proxy
// registration exist before it is loaded, and they outlive it at the end.
class OrsineProxy : public DiscServer {
 protected:
  void SetUp() override {
    DiscServer::SetUp();
    ASSERT_EQ(_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
    server = static_cast<IVyKSalServer*>(SalServer());
    ASSERT_NE(server, nullptr);
    registration.emplace(server);
    ASSERT_EQ(registration->Register(), S_OK);
    // Loaded last, once the proxy is registered. RTLD_LOCAL keeps the library's symbols out of the
    // global scope, so the test reaches them through Bind.
    orsine = dlopen(ZEK_ORSINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(orsine, nullptr) << dlerror();
  }
  void TearDown() override {
    // The library goes first, while the proxy and the server are still there; the fixture's own
    // server reference is dropped before the class objects are revoked.
    if (orsine) dlclose(orsine);
    registration.reset();
    server.Release();
    _AtlModule.RevokeClassObjects();
    DiscServer::TearDown();
  }
  template <class F>
  F* Bind(const char* name) {
    // F is a function type, not a pointer type. A name the library does not export gives null.
    return reinterpret_cast<F*>(dlsym(orsine, name));
  }

  ATL::CComPtr<IVyKSalServer> server;
  std::optional<zek::salproxy::Registration> registration;
  void* orsine = nullptr;
};

}  // namespace

TEST_F(OrsineProxy, LogsTheDiscUserOnAndAnswersAsTheServer) {
  auto* current = Bind<decltype(::GetCurrentLanguage)>("GetCurrentLanguage");
  auto* numAll = Bind<decltype(::GetNumOfAllLanguages)>("GetNumOfAllLanguages");
  ASSERT_NE(current, nullptr);
  const tagSLangType* lang = current();
  ASSERT_NE(lang, nullptr);

  // The proxy's session is the logged-on disc user's; the server answers the same for it.
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy;
  ASSERT_EQ(CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, 23, __uuidof(IVyKSalSingleUserProxy),
                             reinterpret_cast<void**>(&proxy)),
            S_OK);
  ATL::CComPtr<IVyKSalUser> user;
  ASSERT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user)), S_OK);
  EXPECT_NE(user, nullptr);  // Orsine logged on
  ATL::CComPtr<IVyKSalSession> session;
  ASSERT_EQ(proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), S_OK);
  ATL::CComQIPtr<IVyKSalLocalizationServer> languages(server);
  tagSLangType own{};
  ASSERT_EQ(languages->GetUserPreferredLanguage(session, &own), S_OK);
  EXPECT_EQ(lang->dwLcid, own.dwLcid);
  // A null BSTR counts as an empty string, but a u16string cannot be built from a null pointer,
  // hence the u"" on both sides.
  EXPECT_EQ(std::u16string(lang->bsCfgExt ? lang->bsCfgExt : u""), std::u16string(own.bsCfgExt ? own.bsCfgExt : u""));
  SysFreeString(own.bsCfgExt);
  SysFreeString(own.bsLangDesc);
  SysFreeString(own.bsLangLocale);
  LONG count = 0;
  tagSLangType* all = nullptr;
  ASSERT_EQ(languages->GetAllSupportedLanguages(session, &count, &all), S_OK);
  LONG withCode = 0;
  for (LONG i = 0; i < count; ++i) {
    // SysStringLen answers 0 for null as well as for empty. Of three entries with one null code,
    // withCode ends at 2, and that is what the library must report.
    if (SysStringLen(all[i].bsCfgExt) != 0) ++withCode;
    SysFreeString(all[i].bsCfgExt);
    SysFreeString(all[i].bsLangDesc);
    SysFreeString(all[i].bsLangLocale);
  }
  // Frees only the array; the strings inside had to be freed one by one before it.
  CoTaskMemFree(all);
  EXPECT_EQ(numAll(), withCode);
}
