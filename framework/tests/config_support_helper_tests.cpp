/*
 * Checks how CConfigSupportHelperBase reads a string setting and when it adds a language suffix to
 * the key. TestHelper plugs two fakes into the base class: FakeManager answers from a map and
 * records the keys it was asked for, and MockLocalization supplies the languages. A lookup turns
 * to the languages if the key depends on them and then to the manager, so the recorded keys and
 * the call counts show the path taken. Languages are cached outside the helper, which is why the
 * fixture clears the caches around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <framework/config_support_helper.h>
#include <framework/testing/com_checks.h>

#include <map>
#include <string>
#include <vector>

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

namespace {

// A counted object the test owns (Release never deletes).
template <class Itf>
class Owned : public Itf {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, __uuidof(Itf))) {
      *ppv = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants: references taken or dropped by the code under test cannot free an
  // object that lives on the test's stack.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
};

// The configuration service: values by key, and the keys it was asked.
class FakeManager : public Owned<ISalConfigSupportManager> {
 public:
  std::map<std::u16string, std::u16string> values;
  std::vector<std::u16string> asked;
  STDMETHOD(LoadConfiguration)(BSTR, IVyKSalSession*) override { return S_OK; }
  STDMETHOD(SaveConfiguration)(LONG, BSTR, IVyKSalSession*) override { return S_OK; }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  // Expects value to arrive typed as VT_BSTR. A missing key gives S_FALSE and leaves value
  // untouched; a found one replaces it with a new string the caller must free. The key is recorded
  // before the lookup, so misses show up in asked as well.
  STDMETHOD(GetValue)(BSTR family, BSTR name, LONG scope, VARIANT* value) override {
    EXPECT_EQ(scope, 3);
    EXPECT_EQ(value->vt, VT_BSTR);
    asked.emplace_back(name);
    auto found = values.find(name);
    if (found == values.end()) return S_FALSE;
    ::VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = ::SysAllocString(found->second.c_str());
    (void)family;
    return S_OK;
  }
  STDMETHOD(Reserved7)() override { return E_NOTIMPL; }
  STDMETHOD(SetComputerName)(BSTR) override { return E_NOTIMPL; }
};

class MockLocalization : public Owned<IVyKSalLocalizationServer> {
 public:
  MOCK_METHOD(HRESULT, GetAllSupportedLanguages, (IVyKSalSession*, LONG*, tagSLangType**), (override));
  MOCK_METHOD(HRESULT, GetUserPreferredLanguage, (IVyKSalSession*, tagSLangType*), (override));
  MOCK_METHOD(HRESULT, SetUserPreferredLanguage, (IVyKSalSession*, ULONG), (override));
  MOCK_METHOD(HRESULT, IsMultilingualSite, (IVyKSalSession*, LONG*), (override));
  MOCK_METHOD(HRESULT, GetOrsine, (IVyKSalSession*, LONG, tagSLangType*), (override));
  MOCK_METHOD(HRESULT, GetAllAvailableLanguages, (IVyKSalSession*, LONG*, tagSLangType**), (override));
  MOCK_METHOD(HRESULT, GetSystemPrimaryLanguage, (IVyKSalSession*, tagSLangType*), (override));
  MOCK_METHOD(HRESULT, GetUseExamDateForLang, (IVyKSalSession*, LONG, LONG*, BSTR*), (override));
  MOCK_METHOD(HRESULT, GetUseExamTimeForLang, (IVyKSalSession*, LONG, LONG*), (override));
  MOCK_METHOD(HRESULT, GetUnilingualDefaultLanguage, (IVyKSalSession*, tagSLangType*), (override));
};

// The session is only passed through, never called: a tagged pointer the
// helper releases through IUnknown, so it points at a counted object.
Owned<IUnknown> sessionObject;
// IUnknown's three methods come first in every COM interface, so AddRef and Release through this
// pointer reach the counted object; a call to one of the session's own methods would not.
IVyKSalSession* const kSession = reinterpret_cast<IVyKSalSession*>(static_cast<IUnknown*>(&sessionObject));

class TestHelper : public CConfigSupportHelperBase {
 public:
  TestHelper(ISalConfigSupportManager* manager, const OLECHAR* family, IVyKSalLocalizationServer* server) {
    m_pConfigManager = manager;
    if (family) m_bstrFamily = family;
    server_ = server;
  }
  // Without a server it fails and nulls both results, otherwise it adds the reference the caller
  // will release. serverAsks counts failed requests too.
  HRESULT GetSalServerAndSession(IVyKSalLocalizationServer** server, IVyKSalSession** session) override {
    ++serverAsks;
    *server = server_;
    if (server_) server_->AddRef();
    *session = server_ ? kSession : nullptr;
    return server_ ? S_OK : E_FAIL;
  }
  HRESULT InitializeConfiguration(const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT LoadConfiguration(const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT SaveConfiguration() override { return E_NOTIMPL; }
  int serverAsks = 0;

 private:
  IVyKSalLocalizationServer* server_;
};

// Makes a mock action that fills in a language. The suffix is a fresh string on each call, handed
// over to the receiver; a null ext gives a language without one.
auto Language(ULONG lcid, const OLECHAR* ext) {
  return [=](IVyKSalSession*, tagSLangType* lang) {
    lang->dwLcid = lcid;
    lang->bsCfgExt = ext ? ::SysAllocString(ext) : nullptr;
    return S_OK;
  };
}

class ConfigSupportHelperBase : public ::testing::Test {
 protected:
  // The caches outlive a helper, so a language left by one test would spare the next one the calls
  // its mock expects.
  void SetUp() override { framework::ResetConfigLanguageCachesForTesting(); }
  void TearDown() override { framework::ResetConfigLanguageCachesForTesting(); }
  FakeManager manager;
  ::testing::StrictMock<MockLocalization> localization;
  OLECHAR buffer[16] = {};
};

}  // namespace

TEST(ConfigLanguageKeys, FamilyExactAndFragmentCaseSensitive) {
  EXPECT_EQ(framework::ConfigLanguageDependentKeys().size(), 42u);
  // The family is compared whole: QXPresets does not pass for QXPreset. The key needs the fragment
  // somewhere inside it, in the same case, so X_NAME_Y matches where LUNG_name does not. A null
  // family is accepted and gives false.
  struct Case {
    const OLECHAR* family;
    const OLECHAR* key;
    bool dependent;
  } cases[] = {
      {u"QXPreset", u"LUNG_NAME", true},
      {u"QXPresetID", u"X_NAME_Y", true},
      {u"QXPreset", u"LUNG_name", false},
      {u"QXPresets", u"LUNG_NAME", false},
      {u"UXE", u"Tool.Description.Tooltip", true},
      {u"QXViewer", u"WQSD.QUIT_LABEL", true},
      {u"QXTextOverlays", u"TEXT.FORMAT.ZOOM", true},
      {u"QXTextOverlays", u"TEXT.FORMAT.ES_LOCATION_DISTANCE.2", true},
      {u"QXTextOverlays", u"ZOOM", false},
      {u"diskrw", u"WQS.VIEWER_PATH", false},
      {nullptr, u"_NAME", false},
  };
  for (const Case& c : cases) EXPECT_EQ(framework::IsLanguageDependentConfigKey(c.family, c.key), c.dependent) << static_cast<int>(&c - cases);
}

TEST_F(ConfigSupportHelperBase, PlainKeyAsksNoLanguage) {
  manager.values[u"WQS.VIEWER_PATH"] = u"/opt/viewer";
  TestHelper helper(&manager, u"diskrw", &localization);  // strict mock: no language call allowed
  EXPECT_EQ(helper.GetConfigString(u"WQS.VIEWER_PATH", buffer, 16, u"dflt"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"/opt/viewer");
  EXPECT_EQ(helper.serverAsks, 0);
}

TEST_F(ConfigSupportHelperBase, ValueFillingTheBufferIsRefusedAndTheDefaultCut) {
  // Sixteen characters need seventeen units with the terminator, so this value is refused and the
  // caller gets E_FAIL with the default, itself cut from 20 characters to the 15 that fit.
  manager.values[u"exact"] = std::u16string(16, u'x');
  manager.values[u"fits"] = std::u16string(15, u'y');
  TestHelper helper(&manager, u"diskrw", nullptr);
  EXPECT_EQ(helper.GetConfigString(u"exact", buffer, 16, u"0123456789abcdefghij"), E_FAIL);
  EXPECT_EQ(std::u16string(buffer), u"0123456789abcde");
  EXPECT_EQ(helper.GetConfigString(u"fits", buffer, 16, u"d"), S_OK);
  EXPECT_EQ(std::u16string(buffer), std::u16string(15, u'y'));
  EXPECT_EQ(helper.GetConfigString(u"missing", buffer, 16, u"d"), S_FALSE);
  EXPECT_EQ(std::u16string(buffer), u"d");
}

TEST_F(ConfigSupportHelperBase, LocalizedKeyFallsBackToThePlainKey) {
  // User language 1031 differs from primary 1033, so the key first gets the suffix .de. The
  // manager has no such value, and the plain key is asked next. WillOnce also covers the second
  // lookup below: a repeated language call would fail the test.
  EXPECT_CALL(localization, GetUserPreferredLanguage(_, _)).WillOnce(Invoke(Language(1031, u"de")));
  EXPECT_CALL(localization, GetSystemPrimaryLanguage(_, _)).WillOnce(Invoke(Language(1033, nullptr)));
  manager.values[u"TEXT.FORMAT.ZOOM"] = u"plain";
  TestHelper helper(&manager, u"QXTextOverlays", &localization);
  EXPECT_EQ(helper.GetConfigString(u"TEXT.FORMAT.ZOOM", buffer, 16, u""), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"plain");
  EXPECT_EQ(manager.asked, (std::vector<std::u16string>{u"TEXT.FORMAT.ZOOM.de", u"TEXT.FORMAT.ZOOM"}));

  // Both caches hold now: the localized value is taken without asking again.
  manager.asked.clear();
  manager.values[u"TEXT.FORMAT.ZOOM.de"] = u"lokal";
  EXPECT_EQ(helper.GetConfigString(u"TEXT.FORMAT.ZOOM", buffer, 16, u""), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"lokal");
  EXPECT_EQ(manager.asked, std::vector<std::u16string>{u"TEXT.FORMAT.ZOOM.de"});
}

TEST_F(ConfigSupportHelperBase, PrimaryLanguageUserAndUnknownPrimaryAskWithoutSuffix) {
  // The user speaks the primary language; a 0 primary counts as 1033 and is asked again.
  EXPECT_CALL(localization, GetUserPreferredLanguage(_, _)).WillOnce(Invoke(Language(1033, u"en")));
  // Two calls for two keys: the primary language 0 is not kept, whereas the user language is asked
  // for just once.
  EXPECT_CALL(localization, GetSystemPrimaryLanguage(_, _)).Times(2).WillRepeatedly(Invoke(Language(0, nullptr)));
  TestHelper helper(&manager, u"QXPreset", &localization);
  EXPECT_EQ(helper.LocalizedConfigKey(u"A_NAME", nullptr), u"A_NAME");
  // Starts as true so that the false checked below must come from the call.
  bool localized = true;
  EXPECT_EQ(helper.LocalizedConfigKey(u"B_NAME", &localized), u"B_NAME");
  EXPECT_FALSE(localized);
}

TEST_F(ConfigSupportHelperBase, FailedLanguageLookupsAreNotCached) {
  EXPECT_CALL(localization, GetUserPreferredLanguage(_, _))
      .WillOnce(Return(E_FAIL))
      .WillOnce(Invoke(Language(1036, u"fr")));
  EXPECT_CALL(localization, GetSystemPrimaryLanguage(_, _)).WillRepeatedly(Invoke(Language(1033, nullptr)));
  TestHelper helper(&manager, u"QXViewer", &localization);
  // Uses up the failing answer. As the failure is not cached, the next lookup asks again, gets
  // 1036 and, since that differs from 1033, appends .fr.
  EXPECT_EQ(helper.GetCurrentLanguage(), nullptr);
  // Taking the error object also clears it from the thread, so a later check cannot pass on this
  // one.
  EXPECT_EQ(TakeErrorInfo().description, u"Failed to get current user preferred language");
  EXPECT_EQ(helper.LocalizedConfigKey(u"WQSD.QUIT_LABEL", nullptr), u"WQSD.QUIT_LABEL.fr");
}

TEST_F(ConfigSupportHelperBase, WithoutManagerOrFamilyTheDefaultAndAnError) {
  TestHelper noManager(nullptr, u"diskrw", nullptr);
  TestHelper noFamily(&manager, nullptr, nullptr);
  for (TestHelper* helper : {&noManager, &noFamily}) {
    EXPECT_EQ(helper->GetConfigString(u"WQS.VIEWER_PATH", buffer, 16, u"dflt"), E_FAIL);
    EXPECT_EQ(std::u16string(buffer), u"dflt");
    ErrorSeen error = TakeErrorInfo();
    EXPECT_EQ(error.source, u"CConfigSupportHelperBase::GetConfigString");
    EXPECT_EQ(error.description, u"Config manager/family does not exist.");
  }
  // noFamily does have a manager, so the family must be checked before a value is requested.
  EXPECT_TRUE(manager.asked.empty());
}

TEST_F(ConfigSupportHelperBase, NoServerGivesNoLanguage) {
  TestHelper helper(&manager, u"QXPreset", nullptr);
  EXPECT_EQ(helper.GetCurrentLanguage(), nullptr);
  EXPECT_EQ(TakeErrorInfo().description, u"Call to GetSalServerAndSession failed.");
  EXPECT_EQ(helper.GetSystemPrimaryLanguage(), nullptr);
  EXPECT_EQ(TakeErrorInfo().description, u"Unable to get Sal Server or Sal Session.");
  // With no language known the key stays plain, so a missing localization server does not stop a
  // settings lookup.
  EXPECT_EQ(helper.LocalizedConfigKey(u"A_NAME", nullptr), u"A_NAME");
}
