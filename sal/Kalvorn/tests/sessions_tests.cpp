// Sessions, made through the class object of VyKSal.VyKSalSession as clients
// reach it, for the server's own users over the fixture medium.
#include <gtest/gtest.h>

#include <Kalvorn/Sessions.h>
#include <Kalvorn/Users.h>

#include <cstdlib>
#include <string>

#include "users_fixture.h"

using users_test::DiscServer;
using users_test::UserRow;

namespace {

class Sessions : public DiscServer {
 protected:
  void SetUp() override {
    DiscServer::SetUp();
    ASSERT_EQ(_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), S_OK);
    ASSERT_EQ(CoGetClassObject(CLSID_VyKSalSession, CLSCTX_LOCAL_SERVER, nullptr, __uuidof(IVyKSalSessionFactory),
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ATL::CComBSTR login(u"User"), domain(u"Varnor");
    ASSERT_EQ(KalvornServerUsers()->GetSalUserWithLoginName(login, domain, __uuidof(IVyKSalUser),
                                                            reinterpret_cast<void**>(&user)),
              S_OK);
  }
  void TearDown() override {
    factory.Release();
    user.Release();
    _AtlModule.RevokeClassObjects();
    unsetenv("ZEK_HOOK_SESSION_TYPE");
    DiscServer::TearDown();
  }
  void Authenticate() { ASSERT_EQ(KalvornServerUsers()->OwnUser(user)->MarkAuthenticated(nullptr), S_OK); }

  ATL::CComPtr<IVyKSalSessionFactory> factory;
  ATL::CComPtr<IVyKSalUser> user;
};

// A sink that fails the test if anything calls it.
class CSilentSink : public IVyKSalSessionEvents {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalSessionEvents>(this, riid, IID_IVyKSalSessionEvents, out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 0;
};

}  // namespace

TEST_F(Sessions, OnlyAnAuthenticatedUserOfTheServersOwnGetsOne) {
  // Not authenticated yet.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateSalSession(user, __uuidof(IVyKSalSession), &out), E_ABORT);
  EXPECT_EQ(out, nullptr);
  ErrorText e = TakeErrorText();
  EXPECT_EQ(e.source, "CVyKSalUserFactory::CreateSalSession");
  EXPECT_EQ(e.description, "Unable to properly initialize the newly created SAL Session object.");
  EXPECT_TRUE(IsEqualGUID(e.iid, __uuidof(IVyKSalSessionFactory)));

  // A user object that is not the server's, even one that says it is
  // authenticated, is refused the same way.
  auto foreign = users_test::MakeUser(UserRow{1, u"User", 1});
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(foreign->MarkAuthenticated(nullptr), S_OK);
  CHAR authenticated = 0;
  ASSERT_EQ(foreign->IsAuthenticated(&authenticated), S_OK);
  ASSERT_EQ(authenticated, 1);
  ATL::CComPtr<IVyKSalUser> impostor;
  ASSERT_EQ(foreign->QueryInterface(&impostor), S_OK);
  EXPECT_EQ(factory->CreateSalSession(impostor, __uuidof(IVyKSalSession), &out), E_ABORT);
  EXPECT_EQ(TakeErrorText().description, "Unable to properly initialize the newly created SAL Session object.");
  impostor.Release();

  Authenticate();
  ATL::CComPtr<IVyKSalSession> session;
  ASSERT_EQ(factory->CreateSalSession(user, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), S_OK);
  ATL::CComPtr<IVyKSalUser> a, b;
  EXPECT_EQ(session->GetSessionUser(&a), S_OK);
  EXPECT_EQ(session->GetSessionUser(&b), S_OK);
  EXPECT_TRUE(a.IsEqualObject(user));
  EXPECT_TRUE(b.IsEqualObject(user));

  // Asked for IUnknown: a usable session; two calls, two sessions.
  ATL::CComPtr<IUnknown> unknown;
  ASSERT_EQ(factory->CreateSalSession(user, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  ATL::CComQIPtr<IVyKSalSession> second(unknown);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second.IsEqualObject(session));
  LONG type = -1;
  EXPECT_EQ(second->GetSessionType(&type), S_OK);
  EXPECT_EQ(type, 3);

  // An interface the session lacks.
  EXPECT_EQ(factory->CreateSalSession(user, __uuidof(IZekGEEnumX), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TakeErrorText().description, "Interface not supported:\r\n{450917C0-DCA1-4829-B226-13699868BC3D}");
}

TEST_F(Sessions, SessionTypeAndArguments) {
  Authenticate();
  ATL::CComPtr<IVyKSalSession> session;
  ASSERT_EQ(factory->CreateSalSession(user, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)), S_OK);
  for (auto [hook, type] : {std::pair{"1", 0}, std::pair{"2", 0}, std::pair{"3", 3}, std::pair{"4", 0}}) {
    SCOPED_TRACE(hook);
    setenv("ZEK_HOOK_SESSION_TYPE", hook, 1);
    LONG answer = -1;
    EXPECT_EQ(session->GetSessionType(&answer), S_OK);
    EXPECT_EQ(answer, type);
  }
  struct Case {
    const char* source;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char* text;
  };
  void* out = nullptr;
  const Case cases[] = {
      {"CVyKSalUserFactory::CreateSalSession", [&] { return factory->CreateSalSession(nullptr, IID_IUnknown, &out); },
       E_POINTER, "Bad pointer parameter(s)"},
      {"CVyKSalUserFactory::CreateSalSession", [&] { return factory->CreateSalSession(user, IID_IUnknown, nullptr); },
       E_POINTER, "Bad pointer parameter(s)"},
      {"CVyKSalSession::GetSessionUser", [&] { return session->GetSessionUser(nullptr); }, E_INVALIDARG,
       "Invalid argument oppSalUser cannot be NULL."},
      {"CVyKSalSession::GetSessionType", [&] { return session->GetSessionType(nullptr); }, E_INVALIDARG,
       "Invalid argument oeSessionType cannot be NULL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(c.call(), c.hr);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.description, c.text);
  }
  ATL::CComQIPtr<ISupportErrorInfo> info(session);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IVyKSalSession)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);

  // A sink may connect; nothing ever calls it.
  ATL::CComQIPtr<IConnectionPointContainer> container(session);
  ATL::CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IVyKSalSessionEvents, &point), S_OK);
  CSilentSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(sink.refs, 0u);
}

TEST_F(Sessions, ClassObjectMakesNothingThroughIClassFactory) {
  ATL::CComPtr<IVyKSalSession> session;
  EXPECT_EQ(session.CoCreateInstance(CLSID_VyKSalSession, nullptr, CLSCTX_LOCAL_SERVER), E_FAIL);
  EXPECT_FALSE(session);
  ATL::CComQIPtr<IClassFactory> classFactory(factory);
  ASSERT_TRUE(classFactory);
  EXPECT_EQ(classFactory->CreateInstance(nullptr, __uuidof(IVyKSalSession), nullptr), E_POINTER);
  ErrorText e = TakeErrorText();
  EXPECT_EQ(e.source, "CVyKSalSessionFactory:::CreateInstance");
  EXPECT_EQ(e.description, "Bad pointer parameter: oppvObj");
  ATL::CComQIPtr<ISupportErrorInfo> info(factory);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IVyKSalSessionFactory)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IClassFactory), S_FALSE);
}
