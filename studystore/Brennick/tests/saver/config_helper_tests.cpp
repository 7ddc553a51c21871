/*
 * Drives CConfigSupportHelper through real COM activation with mocks behind it. Register() puts
 * ProxyFactory in place of the proxy class; the proxy then hands out the session and the user, and
 * the user hands out the configuration manager that loads, reads and saves. Register() has to run
 * before the helper asks for its proxy, and a test that skips it sees the helper without one.
 * Failures are checked by result code and by the COM error info, which TakeErrorInfo fetches.
 */
#include <Brennick/ConfigSupportHelper.h>
#include <framework/testing/com_checks.h>

#include <com/activation.h>

#include "saver_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

class MockProxy : public CComMock<IVyKSalSingleUserProxy> {
 public:
  MOCK_METHOD(HRESULT, LogOn, (LONG, LONG, LONG), (override));
  MOCK_METHOD(HRESULT, Reserved2, (), (override));
  MOCK_METHOD(HRESULT, GetUser, (REFIID, void**), (override));
  MOCK_METHOD(HRESULT, GetSession, (LONG, REFIID, void**), (override));
  MOCK_METHOD(HRESULT, GetSalServer, (REFIID, void**), (override));
};

class MockManager : public CComMock<ISalConfigSupportManager> {
 public:
  MOCK_METHOD(HRESULT, LoadConfiguration, (BSTR, IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, SaveConfiguration, (LONG, BSTR, IVyKSalSession*), (override));
  MOCK_METHOD(HRESULT, Reserved5, (), (override));
  MOCK_METHOD(HRESULT, GetValue, (BSTR, BSTR, LONG, VARIANT*), (override));
  MOCK_METHOD(HRESULT, Reserved7, (), (override));
  MOCK_METHOD(HRESULT, SetComputerName, (BSTR), (override));
};

// Hands out the test's proxy as the in-process class VyKSalSingleUserProxy.
class ProxyFactory : public CComMock<IClassFactory> {
 public:
  // The pointer is borrowed without a reference, so the proxy must outlive the factory; the
  // fixture declares the proxy first and thus destroys it last.
  explicit ProxyFactory(IUnknown* proxy) : proxy_(proxy) {}
  // Every activation gets the same proxy object, with the reference QueryInterface adds, so
  // expectations on it cover all helpers a test builds.
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** out) override { return proxy_->QueryInterface(riid, out); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }

 private:
  IUnknown* proxy_;
};

// Builds one action for methods of different length: the last argument is taken as the
// out-pointer, index 1 for GetUser and index 2 for GetSession. The cast to Itf comes before the
// store because the caller reads the void* back as exactly that interface.
template <class Itf, class T>
auto HandOutAs(T* object) {
  return [object](auto&&... args) {
    void** out = std::get<sizeof...(args) - 1>(std::forward_as_tuple(args...));
    *out = static_cast<Itf*>(object);
    // The caller releases what it receives, so the reference is added on its behalf.
    object->AddRef();
    return S_OK;
  };
}

class ConfigHelper : public ::testing::Test {
 protected:
  ConfigHelper() {
    ON_CALL(proxy, GetUser(_, _)).WillByDefault(HandOutAs<IVyKSalUser>(&user));
    ON_CALL(proxy, GetSession(_, _, _)).WillByDefault(HandOutAs<IVyKSalSession>(&session));
    ON_CALL(user, GetConfiguration(_, _)).WillByDefault(HandOutAs<ISalConfigSupportManager>(&manager));
  }
  ~ConfigHelper() override {
    // Cookie is 0 unless Register() succeeded. Without revoking, COM would keep a pointer to this
    // destroyed factory into the next test.
    if (cookie) CoRevokeClassObject(cookie);
  }
  void Register() {
    // A failed ASSERT leaves only Register(), not the test that called it.
    ASSERT_EQ(CoRegisterClassObject(__uuidof(VyKSalSingleUserProxy), &factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
  }
  ::testing::NiceMock<MockProxy> proxy;
  ::testing::NiceMock<MockSalUser> user{MockSalUser::kNoDefaults};
  ::testing::NiceMock<MockSalSession> session;
  ::testing::NiceMock<MockManager> manager;
  ProxyFactory factory{&proxy};
  DWORD cookie = 0;
};

}  // namespace

TEST_F(ConfigHelper, WithoutProxyEveryReadAnswersTheDefault) {
  CConfigSupportHelper helper(u"diskrw", nullptr);
  // Drops any error info left by the construction, so that the one checked below comes from the
  // read.
  TakeErrorInfo();
  OLECHAR buffer[8] = {u'x'};
  EXPECT_EQ(helper.GetConfigString(u"WQS.VIEWER_PATH", buffer, 8, u"none"), E_FAIL);
  EXPECT_EQ(std::u16string(buffer), u"none");
  EXPECT_EQ(TakeErrorInfo().description, u"Config manager/family does not exist.");
  // Both pointers start as non-null so that the checks prove the call cleared them.
  IVyKSalLocalizationServer* server = reinterpret_cast<IVyKSalLocalizationServer*>(1);
  IVyKSalSession* noSession = reinterpret_cast<IVyKSalSession*>(1);
  EXPECT_EQ(helper.GetSalServerAndSession(&server, &noSession), S_OK);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(noSession, nullptr);
}

TEST_F(ConfigHelper, LoadsTheFamilyForTheProxysSessionAndReadsValues) {
  Register();
  EXPECT_CALL(manager, LoadConfiguration(_, &session)).WillOnce(Return(S_OK));
  EXPECT_CALL(manager, GetValue(_, _, 3, _)).WillOnce([](BSTR family, BSTR key, LONG, VARIANT* value) {
    EXPECT_EQ(std::u16string(family), u"diskrw");
    EXPECT_EQ(std::u16string(key), u"WQS.VIEWER_PATH");  // not language-dependent: no suffix, no language asked
    ::VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = ::SysAllocString(u"Viewer9");
    return S_OK;
  });
  // A key that does not depend on the language must be read without asking for the server.
  EXPECT_CALL(proxy, GetSalServer(_, _)).Times(0);
  CConfigSupportHelper helper(u"diskrw", nullptr);
  OLECHAR buffer[1024] = {};
  EXPECT_EQ(helper.GetConfigString(u"WQS.VIEWER_PATH", buffer, 1024, u""), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"Viewer9");
}

TEST_F(ConfigHelper, ATypeThreeSessionNeverSaves) {
  Register();
  CConfigSupportHelper helper(u"diskrw", nullptr);
  EXPECT_CALL(session, GetSessionType(_)).WillOnce(DoAll(SetArgPointee<0>(3), Return(S_OK)));
  EXPECT_CALL(manager, SaveConfiguration(_, _, _)).Times(0);
  EXPECT_EQ(helper.SaveConfiguration(), S_OK);
  ::testing::Mock::VerifyAndClearExpectations(&manager);

  // Gmock tries the newest expectation first, so this one answers instead of the used-up one
  // above. Type 0 does reach the manager, and its error comes back unchanged.
  EXPECT_CALL(session, GetSessionType(_)).WillOnce(DoAll(SetArgPointee<0>(0), Return(S_OK)));
  EXPECT_CALL(manager, SaveConfiguration(0, _, &session)).WillOnce(Return(E_ACCESSDENIED));
  EXPECT_EQ(helper.SaveConfiguration(), E_ACCESSDENIED);
  const ErrorSeen error = TakeErrorInfo();
  EXPECT_EQ(error.description, u"Failed to save configuration family diskrw.");
  EXPECT_EQ(error.source, u"CConfigSupportHelper::SaveConfiguration");
}

TEST_F(ConfigHelper, NoSessionDeniesLoadingAndNoUserMakesNoManager) {
  Register();
  ON_CALL(proxy, GetSession(_, _, _)).WillByDefault(Return(E_FAIL));
  CConfigSupportHelper noSession(nullptr, nullptr);
  EXPECT_EQ(noSession.LoadConfiguration(u"diskrw"), E_FAIL);
  EXPECT_EQ(TakeErrorInfo().description, u"Access Denied: unable to acquire SAL session.");
  // The null name is reported although there is no session either, so that check wins over the
  // session check.
  EXPECT_EQ(noSession.LoadConfiguration(nullptr), E_POINTER);
  EXPECT_EQ(TakeErrorInfo().description, u"Config family parameter must be non-null.");

  ON_CALL(proxy, GetUser(_, _)).WillByDefault(Return(E_FAIL));
  CConfigSupportHelper noUser(u"diskrw", nullptr);
  EXPECT_EQ(noUser.ConfigManager(), nullptr);
  OLECHAR buffer[4] = {};
  EXPECT_EQ(noUser.GetConfigString(u"WQS.VIEWER_PATH", buffer, 4, u"d"), E_FAIL);
  EXPECT_EQ(std::u16string(buffer), u"d");
}
