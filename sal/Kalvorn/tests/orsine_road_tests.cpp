// The user language library (Orsine) answering from this server over a fixture
// disc: a stand-in single-user proxy hands out a session of the fake directory
// and the server's localisation interface, as the real proxy does for the
// logged-on user.
#include <gtest/gtest.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>

#include <Brennick/MediaBuilder.h>
#include <Orsine/Orsine.h>
#include <SalSingleUserProxy.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_directory.h"
#include "kalvorn_test_util.h"

namespace {

class DiscProxy : public IVyKSalSingleUserProxy, public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IUnknown || riid == __uuidof(IVyKSalSingleUserProxy)) {
      *out = static_cast<IVyKSalSingleUserProxy*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** out) override { return QueryInterface(riid, out); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(LogOn)(LONG, LONG, LONG) override { return S_OK; }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetUser)(REFIID, void** out) override {
    *out = user.p;
    user.p->AddRef();
    return S_OK;
  }
  STDMETHOD(GetSession)(LONG, REFIID, void** out) override {
    *out = session.p;
    session.p->AddRef();
    return S_OK;
  }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override { return server->QueryInterface(riid, out); }

  CComPtr<IUnknown> user, session, server;
};

std::u16string BstrText(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u"<null>"; }

}  // namespace

TEST(OrsineOverTheDisc, AnswersFromTheSalServer) {
  std::string root = MakeTestFolder("kalvorn-orsine");
  setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  media::Medium m;
  m.session = media::Session{};
  m.localeTxt = "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nFRC.LANG_LCID 1036\n"
                "FRC.LANG_ID 2\n";
  ASSERT_TRUE(RegisterDiscServers(root, m));
  FakeDirectory directory;
  struct Published {
    explicit Published(ISalUserDirectory* d) : previous(PublishSalUserDirectory(d)) {}
    ~Published() { PublishSalUserDirectory(previous); }
    ISalUserDirectory* previous;
  } published(&directory);
  directory.AddUser(u"", u"sys");
  DiscProxy proxy;
  CComBSTR login(u"sys"), domain(u"");
  directory.FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&proxy.user));
  directory.CreateSession(proxy.user, false, IID_IUnknown, reinterpret_cast<void**>(&proxy.session));
  CComPtr<IClassFactory> serverClass = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
  ASSERT_EQ(serverClass->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&proxy.server)), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), static_cast<IClassFactory*>(&proxy),
                                  CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  void* orsine = dlopen(ZEK_ORSINE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(orsine, nullptr) << dlerror();
  auto bind = [&](auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(orsine, name)); };
  decltype(&::GetNumOfAvailableLanguages) numAvailable;
  decltype(&::GetAvailableLanguagesC) availableC;
  decltype(&::GetNumOfAllLanguages) numAll;
  decltype(&::GetAllLanguagesC) allC;
  decltype(&::GetCurrentLanguage) current;
  decltype(&::GetSystemPrimaryLanguage) primary;
  decltype(&::GetLangInfo) langInfo;
  decltype(&::SetUserPreferredLanguage) setPreferred;
  bind(numAvailable, "GetNumOfAvailableLanguages");
  bind(availableC, "GetAvailableLanguagesC");
  bind(numAll, "GetNumOfAllLanguages");
  bind(allC, "GetAllLanguagesC");
  bind(current, "GetCurrentLanguage");
  bind(primary, "GetSystemPrimaryLanguage");
  bind(langInfo, "GetLangInfo");
  bind(setPreferred, "SetUserPreferredLanguage");

  // The disc offers its current language and supports both.
  ASSERT_EQ(numAvailable(), 1);
  EXPECT_EQ(numAll(), 2);
  std::vector<tagSLangType> langs(2);
  ASSERT_TRUE(availableC(langs.data(), 1));
  EXPECT_EQ(BstrText(langs[0].bsCfgExt), u"FRC");
  EXPECT_EQ(langs[0].dwLcid, 1036u);
  ASSERT_TRUE(allC(langs.data(), 2));
  EXPECT_EQ(BstrText(langs[0].bsCfgExt), u"ENU");
  const tagSLangType* lang = current();
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(BstrText(lang->bsCfgExt), u"FRC");
  EXPECT_EQ(lang->lVyKLangId, 2);
  EXPECT_NE(primary(), nullptr);
  tagSLangType key{0, SysAllocString(u"frc"), nullptr, nullptr, -1};
  EXPECT_TRUE(langInfo(&key));
  EXPECT_EQ(key.dwLcid, 1036u);
  EXPECT_EQ(key.lVyKLangId, 2);
  SysFreeString(key.bsCfgExt);
  SysFreeString(key.bsLangDesc);
  SysFreeString(key.bsLangLocale);
  EXPECT_EQ(setPreferred(1033), S_OK);

  dlclose(orsine);
  CoRevokeClassObject(cookie);
  proxy.server.Release();
  serverClass.Release();
  unsetenv("ZEK_HOOK_DATA_PATH");
  unsetenv("ZEK_REGISTRY_PATH");
  zek::RegistryResetForTesting();
  std::filesystem::remove_all(root);
}
