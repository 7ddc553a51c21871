// Sessions, made through the class object of VyKSal.VyKSalSession as clients
// reach it, for the server's own users over the fixture medium.
#include <gtest/gtest.h>

#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/Users.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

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

// A session of a client's own making: it names whatever user it was given
// and, while `hold` is set, keeps its caller waiting (10 s at most).
class CClientSession : public IVyKSalSession {
 public:
  explicit CClientSession(IVyKSalUser* user) : user_(user) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalSession>(this, riid, __uuidof(IVyKSalSession), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(GetSessionUser)(IVyKSalUser** out) override {
    ++calls;
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold; });
    *out = user_;
    user_->AddRef();
    return S_OK;
  }
  STDMETHOD(GetSessionType)(LONG* type) override {
    ++calls;
    *type = 3;
    return S_OK;
  }
  void LetGo() {
    {
      std::lock_guard lock(m_);
      hold = false;
    }
    cv_.notify_all();
  }
  std::atomic<ULONG> refs{0};
  std::atomic<int> calls{0};
  bool hold = false;

 private:
  IVyKSalUser* user_;
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace

TEST_F(Sessions, OnlyTheServersOwnSessionsNameAUser) {
  Authenticate();
  ATL::CComPtr<IVyKSalSession> own;
  ASSERT_EQ(factory->CreateSalSession(user, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&own)), S_OK);
  // A client's session naming the very same server user is still not one.
  CClientSession impostor(user);
  ISalUserDirectory* directory = SalUserDirectory();
  ATL::CComPtr<IUnknown> named;
  EXPECT_EQ(directory->GetSessionUser(own, &named), S_OK);
  EXPECT_TRUE(named.IsEqualObject(user));
  named.Release();
  EXPECT_TRUE(FAILED(directory->GetSessionUser(&impostor, &named)));
  EXPECT_FALSE(named);
  LONG type = -1;
  EXPECT_TRUE(FAILED(directory->GetSessionType(&impostor, &type)));
  // The server's own session for itself counts as its own.
  ATL::CComPtr<IVyKSalSession> internal;
  ASSERT_EQ(directory->CreateSession(user, true, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&internal)), S_OK);
  EXPECT_EQ(directory->GetSessionUser(internal, &named), S_OK);

  // The event log: the own session's user is logged, the client's session is refused.
  CVyKSalServer* server = SalServer();
  ASSERT_NE(server, nullptr);
  ATL::CComBSTR process(u"Viewer");
  ATL::CComVariant context(LONG{1});
  EXPECT_EQ(server->LogEvent(own, process, 1, context), S_OK);
  EXPECT_TRUE(FAILED(server->LogEvent(&impostor, process, 1, context)));
  EXPECT_TRUE(FAILED(server->LogEventEx(&impostor, process, 1, 1, &context)));
  EXPECT_EQ(impostor.calls, 0) << "the client's object is never asked";
  EXPECT_EQ(impostor.refs, 0u);
}

TEST_F(Sessions, AClientsSessionNeverHoldsOthersUp) {
  Authenticate();
  ATL::CComPtr<IVyKSalSession> own;
  ASSERT_EQ(factory->CreateSalSession(user, __uuidof(IVyKSalSession), reinterpret_cast<void**>(&own)), S_OK);
  CVyKSalServer* server = SalServer();
  ASSERT_NE(server, nullptr);
  CClientSession stuck(user);
  stuck.hold = true;
  ATL::CComBSTR process(u"Viewer");
  ATL::CComVariant context(LONG{1});
  auto logged = std::async(std::launch::async, [&] { return server->LogEvent(&stuck, process, 1, context); });
  // Until the log call has either returned or is inside the client's object.
  for (int i = 0; i < 200 && stuck.calls == 0 && logged.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
  }
  auto other = std::async(std::launch::async, [&] {
    ATL::CComPtr<IUnknown> study;
    return server->GetStudyWithId(own, 12, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study));
  });
  const bool answered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  stuck.LetGo();
  EXPECT_TRUE(answered) << "another client's call waited on a client's session";
  other.get();
  EXPECT_TRUE(FAILED(logged.get()));
}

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
