// The single-user SAL proxy over the real server on a fixture medium: log-on
// through the server's authentication, one user and session for every proxy
// object, the server's interfaces, a refused log-on, and revocation.
#include <gtest/gtest.h>

#include <Kalvorn/Sessions.h>
#include <Kalvorn/Users.h>
#include <Kalvorn/Server.h>
#include <salproxy/salproxy.h>

#include <cstdlib>
#include <optional>

#include "users_fixture.h"

using users_test::DiscServer;

namespace {

class SalProxy : public DiscServer {
 protected:
  void SetUp() override {
    DiscServer::SetUp();
    // Sessions are made by the session class object, as in the server's process.
    ASSERT_EQ(_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
    ASSERT_NE(SalServer(), nullptr);
    server = static_cast<IVyKSalServer*>(SalServer());
    registration.emplace(server);
    ASSERT_EQ(registration->Register(), S_OK);
  }
  void TearDown() override {
    registration.reset();
    server.Release();
    _AtlModule.RevokeClassObjects();
    unsetenv("ZEK_HOOK_SESSION_TYPE");
    DiscServer::TearDown();
  }
  static HRESULT NewProxy(ATL::CComPtr<IVyKSalSingleUserProxy>& proxy) {
    proxy.Release();
    // Context 23: every server kind, as the proxy's users ask.
    return CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, 23, __uuidof(IVyKSalSingleUserProxy),
                            reinterpret_cast<void**>(&proxy));
  }

  ATL::CComPtr<IVyKSalServer> server;
  std::optional<zek::salproxy::Registration> registration;
};

}  // namespace

TEST_F(SalProxy, LogsTheDiscUserOnOnceForEveryProxyObject) {
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy, other;
  ASSERT_EQ(NewProxy(proxy), S_OK);
  ATL::CComPtr<IVyKSalUser> user;
  EXPECT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user)), S_OK);
  EXPECT_EQ(user, nullptr);  // nobody logged on yet

  // The session logs the user on first; the disc's own user, a disc session.
  ATL::CComPtr<IVyKSalSession> session;
  ASSERT_EQ(proxy->GetSession(1, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), S_OK);
  ASSERT_NE(session, nullptr);
  LONG type = 0;
  EXPECT_EQ(session->GetSessionType(&type), S_OK);
  EXPECT_EQ(type, 3);
  ASSERT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user)), S_OK);
  ASSERT_NE(user, nullptr);
  ATL::CComBSTR login, domain;
  EXPECT_EQ(user->GetUserLoginName(&login), S_OK);
  EXPECT_EQ(user->GetUserDomain(&domain), S_OK);
  EXPECT_EQ(Text(domain) + "\\" + Text(login), "Varnor\\User");
  ATL::CComPtr<IVyKSalUser> sessionUser;
  EXPECT_EQ(session->GetSessionUser(&sessionUser), S_OK);
  EXPECT_TRUE(sessionUser.IsEqualObject(user));

  // Another proxy object answers the same user and session; log-on again is a no-op.
  ASSERT_EQ(NewProxy(other), S_OK);
  EXPECT_EQ(other->LogOn(0, 0, 0), S_OK);
  ATL::CComPtr<IVyKSalSession> again;
  ASSERT_EQ(other->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_TRUE(again.IsEqualObject(session));

  // The server's interfaces, whatever the caller asks for.
  ATL::CComPtr<IVyKSalLocalizationServer> localization;
  ASSERT_EQ(other->GetSalServer(__uuidof(IVyKSalLocalizationServer), reinterpret_cast<void**>(&localization)), S_OK);
  EXPECT_TRUE(localization.IsEqualObject(server));
  EXPECT_EQ(other->GetUser(__uuidof(IVyKSalUser), nullptr), E_POINTER);

  // Revoked: no new proxy; a held one answers that nobody is on and no server runs.
  registration->Revoke();
  EXPECT_EQ(NewProxy(other), REGDB_E_CLASSNOTREG);
  user.Release();
  EXPECT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user)), S_OK);
  EXPECT_EQ(user, nullptr);
  again.Release();
  EXPECT_EQ(proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&again)), CO_E_OBJNOTCONNECTED);
  ATL::CComPtr<IUnknown> none;
  EXPECT_EQ(proxy->GetSalServer(IID_IUnknown, reinterpret_cast<void**>(&none)), CO_E_OBJNOTCONNECTED);
}

TEST_F(SalProxy, RefusedLogOnLeavesNobodyOn) {
  // Not a disc: the primary user is the account the process runs for, which
  // the disc's users do not hold.
  setenv("ZEK_HOOK_SESSION_TYPE", "0", 1);
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy;
  ASSERT_EQ(NewProxy(proxy), S_OK);
  EXPECT_EQ(proxy->LogOn(0, 0, 0), E_ACCESSDENIED);
  ATL::CComPtr<IVyKSalSession> session;
  EXPECT_EQ(proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), E_ACCESSDENIED);
  EXPECT_EQ(session, nullptr);
  ATL::CComPtr<IVyKSalUser> user;
  EXPECT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&user)), S_OK);
  EXPECT_EQ(user, nullptr);
}

TEST_F(SalProxy, GivenUserAndSessionAnswerWithoutALogOn) {
  ATL::CComPtr<IVyKSalSingleUserProxy> proxy;
  ASSERT_EQ(NewProxy(proxy), S_OK);
  ATL::CComPtr<IVyKSalSession> session;
  ASSERT_EQ(proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), S_OK);
  ATL::CComPtr<IVyKSalUser> user;
  ASSERT_EQ(session->GetSessionUser(&user), S_OK);
  proxy.Release();
  registration.reset();

  registration.emplace(server, user, session);
  ASSERT_EQ(registration->Register(), S_OK);
  ASSERT_EQ(NewProxy(proxy), S_OK);
  ATL::CComPtr<IVyKSalUser> given;
  ASSERT_EQ(proxy->GetUser(__uuidof(IVyKSalUser), reinterpret_cast<void**>(&given)), S_OK);
  EXPECT_TRUE(given.IsEqualObject(user));
  ATL::CComPtr<IVyKSalSession> same;
  ASSERT_EQ(proxy->GetSession(0, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_TRUE(same.IsEqualObject(session));
}
