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
#include <sys/stat.h>

#include <zek/testing/folder_read.h>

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

// ENU and FRC supported, FRC the disc's current language.
constexpr const char* kTwoLanguages =
    "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nFRC.LANG_LCID 1036\nFRC.LANG_ID 2\n";

// The server over a disc written from the medium, reached by a freshly loaded
// Orsine through the stand-in proxy.
class OrsineOverTheDisc : public ::testing::Test {
 protected:
  void Start(const media::Medium& m) {
    root_ = MakeTestFolder("kalvorn-orsine");
    setenv("ZEK_REGISTRY_PATH", (root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    ASSERT_TRUE(RegisterDiscServers(root_, m));
    previous_ = PublishSalUserDirectory(&directory_);
    published_ = true;
    directory_.AddUser(u"", u"sys");
    CComBSTR login(u"sys"), domain(u"");
    directory_.FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&proxy_.user));
    directory_.CreateSession(proxy_.user, false, IID_IUnknown, reinterpret_cast<void**>(&proxy_.session));
    serverClass_ = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
    ASSERT_EQ(serverClass_->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&proxy_.server)), S_OK);
    ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), static_cast<IClassFactory*>(&proxy_),
                                    CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    orsine_ = dlopen(ZEK_ORSINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(orsine_, nullptr) << dlerror();
  }

  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(orsine_, name));
    ASSERT_NE(f, nullptr) << name;
  }

  void TearDown() override {
    if (orsine_) dlclose(orsine_);
    if (cookie_) CoRevokeClassObject(cookie_);
    proxy_.server.Release();
    serverClass_.Release();
    if (published_) PublishSalUserDirectory(previous_);
    unsetenv("ZEK_HOOK_DATA_PATH");
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string root_;
  FakeDirectory directory_;
  ISalUserDirectory* previous_ = nullptr;
  bool published_ = false;
  DiscProxy proxy_;
  CComPtr<IClassFactory> serverClass_;
  DWORD cookie_ = 0;
  void* orsine_ = nullptr;
};

}  // namespace

TEST_F(OrsineOverTheDisc, AnswersFromTheSalServer) {
  media::Medium m;
  m.session = media::Session{};
  m.localeTxt = kTwoLanguages;
  ASSERT_NO_FATAL_FAILURE(Start(m));
  decltype(&::GetNumOfAvailableLanguages) numAvailable;
  decltype(&::GetAvailableLanguagesC) availableC;
  decltype(&::GetNumOfAllLanguages) numAll;
  decltype(&::GetAllLanguagesC) allC;
  decltype(&::GetCurrentLanguage) current;
  decltype(&::GetSystemPrimaryLanguage) primary;
  decltype(&::GetLangInfo) langInfo;
  decltype(&::SetUserPreferredLanguage) setPreferred;
  ASSERT_NO_FATAL_FAILURE(Bind(numAvailable, "GetNumOfAvailableLanguages"));
  ASSERT_NO_FATAL_FAILURE(Bind(availableC, "GetAvailableLanguagesC"));
  ASSERT_NO_FATAL_FAILURE(Bind(numAll, "GetNumOfAllLanguages"));
  ASSERT_NO_FATAL_FAILURE(Bind(allC, "GetAllLanguagesC"));
  ASSERT_NO_FATAL_FAILURE(Bind(current, "GetCurrentLanguage"));
  ASSERT_NO_FATAL_FAILURE(Bind(primary, "GetSystemPrimaryLanguage"));
  ASSERT_NO_FATAL_FAILURE(Bind(langInfo, "GetLangInfo"));
  ASSERT_NO_FATAL_FAILURE(Bind(setPreferred, "SetUserPreferredLanguage"));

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
}

// While the disc's language file cannot be read the server answers the back
// end's fall-back (English) and asks again at the next call; a caller's array
// filled then still reads after the fall-back is answered again and after the
// disc's own list has replaced it.
TEST_F(OrsineOverTheDisc, ArraysHandedOutStayValidWhileTheLanguageFileFails) {
  media::Medium m;
  m.session = media::Session{};
  m.localeTxt = kTwoLanguages;
  m.interfaceTxt = "";  // found at its name, without a listing
  ASSERT_NO_FATAL_FAILURE(Start(m));
  // The language file is found by a listing of the data folder (its name in
  // another case), which fails while the disc cannot be read.
  ASSERT_EQ(rename((root_ + "/data/locale.txt").c_str(), (root_ + "/data/Locale.txt").c_str()), 0);
  decltype(&::GetAvailableLanguagesC) availableC;
  ASSERT_NO_FATAL_FAILURE(Bind(availableC, "GetAvailableLanguagesC"));

  tagSLangType first{}, again{}, after{};
  zek::testing::FailFolderReadOnce(EIO);
  ASSERT_TRUE(availableC(&first, 1));
  EXPECT_EQ(BstrText(first.bsCfgExt), u"ENU");
  zek::testing::FailFolderReadOnce(EIO);
  ASSERT_TRUE(availableC(&again, 1));  // the fall-back again
  zek::testing::FailFolderReadOnce(0);
  ASSERT_TRUE(availableC(&after, 1));  // the disc's own list
  EXPECT_EQ(BstrText(after.bsCfgExt), u"FRC");
  for (const tagSLangType* kept : {&first, &again}) {
    EXPECT_EQ(BstrText(kept->bsCfgExt), u"ENU");
    EXPECT_EQ(kept->dwLcid, 1033u);
  }
}
