// The road a client walks through the server in the program's process, over
// a fixture disc: a ticket, authentication of the disc's user (type 3), the
// event with the user handle, a session, then studies, collections, persons,
// id look-ups, the event log and languages.
#include <gtest/gtest.h>

#include <Kalvorn/Module.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>

#include <Brennick/MediaBuilder.h>
#include <VyKSalUsers.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

// Records the authentication event and wakes the waiting test. It lives on the test's stack, so
// Release only counts and the test must disconnect it before it goes out of scope.
class CRoadSink : public IVyKSalServerEvents {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalServerEvents>(this, riid, __uuidof(IVyKSalServerEvents), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++ref; }
  STDMETHOD_(ULONG, Release)() override { return --ref; }
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG status, GUID) override {
    std::lock_guard<std::mutex> lock(m);
    // Copied because the test needs the bytes after this call has returned, when the sender's
    // buffer may be gone.
    handle.assign(data, data + length);
    this->authenticated = authenticated;
    this->status = status;
    // Set under the lock and left set, so an event that arrives before the test starts waiting is
    // not lost.
    done = true;
    cv.notify_all();
    return S_OK;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<BYTE> handle;
  // Minus one means that no event has come yet, which keeps it apart from the real answers.
  LONG authenticated = -1, status = -1;
  bool done = false;
  std::atomic<ULONG> ref{0};
};

}  // namespace

TEST(MainRoad, TicketAuthenticationSessionAndTheServersAnswers) {
  std::string root = MakeTestFolder("kalvorn-road");
  // The path has to be in place before the registry is reset and before RegisterDiscServers writes
  // its entries.
  setenv("ZEK_REGISTRY_PATH", (root + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  unsetenv("ZEK_HOOK_SESSION_TYPE");  // type 3, a disc
  media::Medium m;
  media::Study a;
  // This is the study id that GetStudyWithId asks for further down.
  a.id = 3;
  a.patient.id = 9;
  m.studies = {a};
  m.session = media::Session{};
  // The 1033 given here for ENU is the value the preferred language is expected to report as
  // dwLcid.
  m.localeTxt = "LANG_SUPPORTED ENU\nLANG_CRT 1\nENU.LANG_LCID 1033\nENU.LANG_ID 1\n";
  ASSERT_TRUE(RegisterDiscServers(root, m));

  // The class objects the road reaches, as the program registers them.
  CComPtr<IClassFactory> serverClass = new ATL::CComObjectNoLock<ATL::CComClassFactorySingleton<CVyKSalServer>>(nullptr);
  CComPtr<IClassFactory> sessionClass = new ATL::CComObjectNoLock<CVyKSalSessionFactory>(nullptr);
  DWORD serverCookie = 0, sessionCookie = 0;
  // Registered for the local server context, which the CoCreateInstance below also asks for, so
  // the call is served from this process.
  ASSERT_EQ(CoRegisterClassObject(CLSID_VyKSalServer, serverClass, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &serverCookie),
            S_OK);
  ASSERT_EQ(CoRegisterClassObject(CLSID_VyKSalSession, sessionClass, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &sessionCookie),
            S_OK);
  // Declared outside the inner block so that it outlives the connection point and the server
  // pointers.
  CRoadSink sink;
  {
    // The block drops every client pointer at its end, before the classes are revoked and the
    // server is expected to be gone.
    CComPtr<IVyKSalServer> server;
    ASSERT_EQ(server.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    CComQIPtr<IVyKSalAuthentication> auth(server);
    CComQIPtr<IConnectionPointContainer> container(server);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point), S_OK);
    DWORD cookie = 0;
    // Connected before Authenticate is called, so the event can't slip past the sink.
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    LONG n = 0;
    BYTE* ticket = nullptr;
    ASSERT_EQ(auth->GetSecureTicket(&n, &ticket), S_OK);
    CComBSTR login(u"whoever");
    // S_OK only says that the request was taken; the outcome comes through the sink. The login
    // given here is not the one the session ends up with, which is "User".
    ASSERT_EQ(auth->Authenticate(n, ticket, login, 0, GUID{}, nullptr, 0), S_OK);
    {
      std::unique_lock<std::mutex> lock(sink.m);
      // The predicate covers early events and spurious wake-ups, and the limit turns a missing
      // event into a failure instead of a hang.
      ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink.done; }));
    }
    EXPECT_EQ(sink.authenticated, 1);
    EXPECT_EQ(sink.status, 3);
    CComPtr<IVyKSalSession> session;
    // The session takes both halves: the ticket from the first call and the user handle delivered
    // by the event.
    ASSERT_EQ(auth->GetSalSession(n, ticket, static_cast<LONG>(sink.handle.size()), sink.handle.data(),
                                  __uuidof(IVyKSalSession), reinterpret_cast<void**>(&session)),
              S_OK);
    CComPtr<IVyKSalUser> user;
    ASSERT_EQ(session->GetSessionUser(&user), S_OK);
    CComBSTR userLogin;
    user->GetUserLoginName(&userLogin);
    EXPECT_EQ(std::u16string(userLogin), u"User");

    // The server's answers for that session.
    CComPtr<IUnknown> study, person;
    EXPECT_EQ(server->GetStudyWithId(session, 3, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study)), S_OK);
    CComPtr<IVyKSalUserCollection> users;
    CComPtr<IVyKSalContextCollection> contexts;
    EXPECT_EQ(server->GetUserCollection(session, &users), S_OK);
    EXPECT_EQ(server->GetContextCollection(session, &contexts), S_OK);
    EXPECT_TRUE(SUCCEEDED(server->GetPersonWithId(session, 1, IID_IUnknown, reinterpret_cast<void**>(&person))));
    CComBSTR text(u"x");
    LONG id = 0;
    // The text "x" is refused as an argument, so this checks validation and not a look-up that
    // finds nothing.
    EXPECT_EQ(server->GetStudyIDFromUid(session, text, &id), E_INVALIDARG);
    CComVariant context(LONG{1});
    EXPECT_EQ(server->LogEvent(session, text, 1, context), S_OK);
    CComQIPtr<IVyKSalLocalizationServer> languages(server);
    tagSLangType lang{};
    EXPECT_EQ(languages->GetUserPreferredLanguage(session, &lang), S_OK);
    EXPECT_EQ(lang.dwLcid, 1033u);
    // The strings in the structure belong to the caller, so the test frees them one by one.
    SysFreeString(lang.bsCfgExt);
    SysFreeString(lang.bsLangDesc);
    SysFreeString(lang.bsLangLocale);

    // Ends the server's hold on the stack-based sink while the connection point is still there.
    point->Unadvise(cookie);
    CoTaskMemFree(ticket);
  }
  // Revoking gives up the references held by the registrations, leaving serverClass as the last
  // one on the singleton's factory. Releasing it ends the server, which the null SalServer()
  // confirms.
  CoRevokeClassObject(sessionCookie);
  CoRevokeClassObject(serverCookie);
  serverClass.Release();  // the server's final release
  EXPECT_EQ(SalServer(), nullptr);
  // Environment variables last for the whole process, so they are cleared, and the registry reset,
  // before the folder they point to is deleted.
  unsetenv("ZEK_HOOK_DATA_PATH");
  unsetenv("ZEK_REGISTRY_PATH");
  zek::RegistryResetForTesting();
  std::filesystem::remove_all(root);
}
