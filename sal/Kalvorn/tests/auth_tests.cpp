// Authentication as clients meet it: tickets, the queued requests and their
// events, user handles bound to the ticket that asked, the verification of
// users and passwords, and the identity dialog through a scripted responder.
// Users and sessions come from a fake directory; the server is the real one
// over the disc back end.
#include <gtest/gtest.h>

#include <Kalvorn/IdentityDialog.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>
#include <Kalvorn/WorkerQueue.h>
#include <com/registrar.h>
#include <com/remoting.h>

#include <Brennick/MediaBuilder.h>
#include <ui/identity_prompt.h>
#include <ui/notice.h>
#include <ulverin/ulverin.h>
#include <win32/text.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory.h"
#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

namespace {

struct AuthOutcome {
  std::vector<BYTE> handle;
  LONG authenticated = 0, status = 0;
  GUID requestId{};
};

// A client's sink of the server's events.
class CEventSink : public IVyKSalServerEvents {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IVyKSalServerEvents>(this, riid, __uuidof(IVyKSalServerEvents), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override { return --m_ref; }  // owned by the test
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG status, GUID id) override {
    std::lock_guard<std::mutex> lock(m);
    outcomes.push_back(AuthOutcome{std::vector<BYTE>(data, data + length), authenticated, status, id});
    cv.notify_all();
    return S_OK;
  }
  // The outcomes once `n` have arrived (the worker fires them in order).
  std::vector<AuthOutcome> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() >= n; });
    return outcomes;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<AuthOutcome> outcomes;
  std::atomic<ULONG> m_ref{0};
};

GUID Request(uint32_t n) {
  GUID g{};
  g.Data1 = n;
  return g;
}

struct Ticket {
  LONG length = 0;
  BYTE* bytes = nullptr;
  ~Ticket() { CoTaskMemFree(bytes); }
};

class Authentication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(MakeTestFolder("kalvorn-auth"));
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    media::Medium m;
    media::Study a;
    a.id = 12;
    a.patient.id = 40;
    m.studies = {a};
    m.session = media::Session{};
    ASSERT_TRUE(RegisterDiscServers(*root_, m));
  }
  static void TearDownTestSuite() {
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_REGISTRY_PATH", "ZEK_HOOK_SESSION_TYPE", "ZEK_ULVERIN_STORE",
                          "ZEK_TEST_ULVERIN_CODE"})
      unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  void SetUp() override { previous_ = PublishSalUserDirectory(&directory_); }
  void TearDown() override {
    PublishSalUserDirectory(previous_);
    unsetenv("ZEK_HOOK_SESSION_TYPE");
    SetUlverinLibraryNameForTesting(u"ulverin.dll");
  }
  // Starts a server with the session type; false when it could not.
  bool Start(const char* sessionType) {
    setenv("ZEK_HOOK_SESSION_TYPE", sessionType, 1);
    return factory_.Activate(server_) == S_OK;
  }
  HRESULT NewTicket(Ticket& t) { return server_->GetSecureTicket(&t.length, &t.bytes); }
  DWORD Advise(CEventSink& sink) {
    CComQIPtr<IConnectionPointContainer> container(server_);
    CComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
    DWORD cookie = 0;
    point->Advise(&sink, &cookie);
    return cookie;
  }
  void Unadvise(DWORD cookie) {
    CComQIPtr<IConnectionPointContainer> container(server_);
    CComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point);
    point->Unadvise(cookie);
  }
  HRESULT Ask(const Ticket& t, const char16_t* login, GUID id, ULONG flags = 0) {
    CComBSTR l(login);
    return server_->AuthenticateEx(t.length, t.bytes, l, id, flags, nullptr);
  }

  static inline std::string* root_ = nullptr;
  FakeDirectory directory_;
  ISalUserDirectory* previous_ = nullptr;
  // The sinks outlive the server: its worker may still hold one after the last event.
  CEventSink sink_, otherSink_;
  ServerFactory factory_;
  CComPtr<IVyKSalAuthentication> server_;
};

}  // namespace

TEST_F(Authentication, TicketsOpenOnlyAsHandedOutAndOnce) {
  ASSERT_TRUE(Start("3"));
  Ticket a, b;
  ASSERT_EQ(NewTicket(a), S_OK);
  ASSERT_EQ(NewTicket(b), S_OK);
  EXPECT_GT(a.length, 78);
  EXPECT_NE(std::vector<BYTE>(a.bytes, a.bytes + a.length), std::vector<BYTE>(b.bytes, b.bytes + b.length));

  // A changed byte anywhere, or a length out of the table, is an unknown ticket.
  for (LONG i : {LONG{0}, LONG{12}, a.length - 1}) {
    std::vector<BYTE> changed(a.bytes, a.bytes + a.length);
    changed[i] ^= 0x40;
    EXPECT_EQ(server_->ReleaseSecureTicket(a.length, changed.data()), S_FALSE) << "byte " << i;
  }
  std::vector<BYTE> big(4097, 1);
  for (LONG length : {LONG{0}, LONG{-1}, LONG{27}, LONG{4097}})
    EXPECT_EQ(server_->ReleaseSecureTicket(length, big.data()), S_FALSE) << "length " << length;
  EXPECT_EQ(server_->ReleaseSecureTicket(a.length, nullptr), E_INVALIDARG);
  EXPECT_EQ(server_->GetSecureTicket(nullptr, nullptr), E_INVALIDARG);

  EXPECT_EQ(server_->ReleaseSecureTicket(a.length, a.bytes), S_OK);
  EXPECT_EQ(server_->ReleaseSecureTicket(a.length, a.bytes), S_FALSE);
  EXPECT_EQ(Ask(a, u"", Request(1)), S_FALSE);  // released: no request
  EXPECT_EQ(Ask(b, u"", Request(2)), S_OK);
  EXPECT_EQ(server_->Reserved1(1, 2, 3, 4), S_OK);

  // A ticket of an earlier server (another key) opens under no later one.
  server_.Release();
  ServerFactory second;
  CComPtr<IVyKSalAuthentication> next;
  ASSERT_EQ(second.Activate(next), S_OK);
  EXPECT_EQ(next->ReleaseSecureTicket(b.length, b.bytes), S_FALSE);
}

// Tickets never released are kept up to the cap for the server's life: past
// it a new ticket is refused (try again later) and every held one still opens.
TEST_F(Authentication, TicketsPastTheCapAreRefusedAndNoneIsForgotten) {
  ASSERT_TRUE(Start("3"));
  std::vector<Ticket> tickets(kMaxOutstandingTickets);
  for (Ticket& t : tickets) ASSERT_EQ(NewTicket(t), S_OK);
  Ticket refused;
  EXPECT_EQ(NewTicket(refused), RPC_E_SERVERCALL_RETRYLATER);
  EXPECT_EQ(refused.length, 0);
  for (size_t i : {size_t{0}, tickets.size() - 1})
    EXPECT_EQ(server_->ReleaseSecureTicket(tickets[i].length, tickets[i].bytes), S_OK) << i;
  // A released ticket makes room: the next one is handed out and forgets nothing.
  Ticket more;
  ASSERT_EQ(NewTicket(more), S_OK);
  EXPECT_EQ(server_->ReleaseSecureTicket(tickets[1].length, tickets[1].bytes), S_OK);
  EXPECT_EQ(server_->ReleaseSecureTicket(more.length, more.bytes), S_OK);
}

TEST_F(Authentication, HandlesGoToEverySinkButRedeemOnlyWithTheirTicket) {
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  CEventSink& sinkA = sink_;
  CEventSink& sinkB = otherSink_;
  DWORD cookieA = Advise(sinkA), cookieB = Advise(sinkB);
  Ticket a, b;
  ASSERT_EQ(NewTicket(a), S_OK);
  ASSERT_EQ(NewTicket(b), S_OK);
  // Whatever the client asks, a disc authenticates its own user without a dialog.
  ASSERT_EQ(Ask(a, u"Someone\\Else", Request(10), 7), S_OK);
  std::vector<AuthOutcome> seenA = sinkA.Wait(1), seenB = sinkB.Wait(1);
  ASSERT_EQ(seenA.size(), 1u);
  ASSERT_EQ(seenB.size(), 1u);
  EXPECT_EQ(seenA[0].authenticated, 1);
  EXPECT_EQ(seenA[0].status, 3);
  EXPECT_EQ(seenA[0].requestId.Data1, 10u);
  EXPECT_EQ(seenA[0].handle, seenB[0].handle);
  EXPECT_EQ(directory_.Lookups(), std::vector<std::u16string>{u"Varnor\\User"});

  std::vector<BYTE> handle = seenA[0].handle;
  LONG n = static_cast<LONG>(handle.size());
  CComPtr<IUnknown> user, session;
  EXPECT_EQ(server_->GetSalUser(b.length, b.bytes, n, handle.data(), IID_IUnknown, reinterpret_cast<void**>(&user)),
            S_FALSE);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(server_->GetSalSession(b.length, b.bytes, n, handle.data(), IID_IUnknown,
                                   reinterpret_cast<void**>(&session)),
            S_FALSE);
  EXPECT_EQ(server_->GetSalUser(a.length, a.bytes, n, handle.data(), IID_IUnknown, reinterpret_cast<void**>(&user)),
            S_OK);
  EXPECT_NE(user, nullptr);
  EXPECT_EQ(server_->GetSalSession(a.length, a.bytes, n, handle.data(), IID_IUnknown,
                                   reinterpret_cast<void**>(&session)),
            S_OK);
  EXPECT_NE(session, nullptr);
  // A changed handle does not open: an error, not a user.
  handle[5] ^= 1;
  CComPtr<IUnknown> none;
  EXPECT_EQ(server_->GetSalUser(a.length, a.bytes, n, handle.data(), IID_IUnknown, reinterpret_cast<void**>(&none)),
            E_FAIL);
  EXPECT_NE(TakeErrorText().description.find("Failed to decrypt user handle."), std::string::npos);
  Unadvise(cookieA);
  Unadvise(cookieB);
}

TEST_F(Authentication, WorkerAnswersInArrivalOrderAndFinishesWhatIsQueuedAtStop) {
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  CEventSink& sink = sink_;
  Advise(sink);
  Ticket t;
  ASSERT_EQ(NewTicket(t), S_OK);
  // Queued and the server released at once: the worker answers all before it stops.
  for (uint32_t i = 1; i <= 30; ++i) ASSERT_EQ(Ask(t, u"", Request(i)), S_OK);
  server_.Release();
  factory_.factory.Release();
  std::vector<AuthOutcome> seen = sink.Wait(30);
  std::vector<uint32_t> order;
  for (const AuthOutcome& o : seen) order.push_back(o.requestId.Data1);
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 30; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// A sink that holds the worker in its first event until the gate opens.
class CGatedSink : public CEventSink {
 public:
  explicit CGatedSink(HANDLE gate) : m_gate(gate) {}
  STDMETHOD(OnAuthenticationEvent)(LONG length, BYTE* data, LONG authenticated, LONG status, GUID id) override {
    ::WaitForSingleObject(m_gate, INFINITE);
    return CEventSink::OnAuthenticationEvent(length, data, authenticated, status, id);
  }

 private:
  HANDLE m_gate;
};

TEST_F(Authentication, RequestsWaitingForTheWorkerAreHeldToTheQueuesBounds) {
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  HANDLE gate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CGatedSink sink(gate);
  DWORD cookie = Advise(sink);
  Ticket t;
  ASSERT_EQ(NewTicket(t), S_OK);
  // The worker is held in the first request's event; the queue takes what it
  // holds, and then refuses, whatever the callers go on sending.
  std::vector<HRESULT> results;
  for (uint32_t i = 1; i <= kMaxWorkerQueueItems + 3; ++i) results.push_back(Ask(t, u"", Request(i)));
  // One long login alone is past the bytes the queue holds.
  std::u16string longLogin(kMaxWorkerQueueBytes / 2 + 1, u'x');
  ::SetEvent(gate);
  EXPECT_EQ(std::count(results.begin(), results.end(), S_OK), static_cast<long>(kMaxWorkerQueueItems));
  EXPECT_EQ(std::count(results.begin(), results.end(), RPC_E_SERVERCALL_RETRYLATER), 3);
  EXPECT_EQ(sink.Wait(kMaxWorkerQueueItems).size(), kMaxWorkerQueueItems);
  EXPECT_EQ(Ask(t, longLogin.c_str(), Request(0)), RPC_E_SERVERCALL_RETRYLATER);
  // Once handled, requests are taken again.
  EXPECT_EQ(Ask(t, u"", Request(9999)), S_OK);
  EXPECT_EQ(sink.Wait(kMaxWorkerQueueItems + 1).size(), kMaxWorkerQueueItems + 1);
  Unadvise(cookie);
  server_.Release();  // the worker has stopped before the sink and the gate go
  factory_.factory.Release();
  ::CloseHandle(gate);
}

TEST_F(Authentication, WhoIsLookedUpAndWhoMustGiveAPassword) {
  ASSERT_TRUE(Start("1"));
  KalvornWindowsUser me = KalvornCurrentWindowsUser();
  ASSERT_FALSE(me.logon.empty());
  directory_.AddUser(me.domain, me.logon);
  directory_.AddUser(u"", u"Other");
  CEventSink& sink = sink_;
  DWORD cookie = Advise(sink);
  Ticket t;
  ASSERT_EQ(NewTicket(t), S_OK);
  zek::ui::ScriptedIdentityResponder cancel;  // no rounds: every dialog is cancelled
  zek::ui::ScopedIdentityPromptPort port(&cancel);
  struct Case {
    std::u16string login;
    LONG authenticated, status;
    std::u16string lookedUp;  // empty: nobody looked up (the dialog was shown and cancelled)
  };
  const Case cases[] = {
      {u"", 1, 3, me.domain + u"\\" + me.logon},
      {me.logon, 1, 3, me.domain + u"\\" + me.logon},
      {me.domain + u"\\" + me.logon, 1, 3, me.domain + u"\\" + me.logon},
      // Any other login must give its password: the dialog is shown (and here cancelled).
      {u"Other", 0, 3, u""},
      {u"\\Other", 0, 3, u""},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    size_t before = directory_.Lookups().size();
    ASSERT_EQ(Ask(t, c.login.c_str(), Request(++id)), S_OK);
    std::vector<AuthOutcome> seen = sink.Wait(id - 100);
    ASSERT_EQ(seen.size(), id - 100);
    SCOPED_TRACE(zek::Utf16ToUtf8(c.login));
    EXPECT_EQ(seen.back().authenticated, c.authenticated);
    EXPECT_EQ(seen.back().status, c.status);
    std::vector<std::u16string> lookups = directory_.Lookups();
    EXPECT_EQ(lookups.size() > before ? lookups.back() : u"", c.lookedUp);
  }
  EXPECT_EQ(cancel.Prompts().size(), 2u);
  EXPECT_TRUE(cancel.Prompts()[0].askPassword);

  std::u16string domain, login;
  int hasDomain = -1;
  EXPECT_EQ(CVyKSalServer::RetrieveUserIdFromString(u"\\Other", &domain, &login, &hasDomain), S_OK);
  EXPECT_EQ(domain, u"");
  EXPECT_EQ(login, u"Other");
  EXPECT_EQ(hasDomain, 1);
  EXPECT_EQ(CVyKSalServer::RetrieveUserIdFromString(u"Other", &domain, &login, &hasDomain), S_OK);
  EXPECT_EQ(hasDomain, 0);
  Unadvise(cookie);
}

TEST_F(Authentication, AccountLibraryAnswers) {
  directory_.AddUser(u"", u"Reader");
  TraceCapture traces;
  ASSERT_TRUE(Start("3"));
  CVyKSalServer* server = SalServer();
  ASSERT_NE(server, nullptr);
  CComPtr<IUnknown> users = directory_.collection;
  struct Case {
    const char16_t* library;
    const char* code;
    HRESULT hr;
    int status;
    const char* text;  // in the error trace
  };
  const Case cases[] = {
      {u"UlverinFixed.dll", "0", S_OK, 0, nullptr},
      {u"UlverinFixed.dll", "10001", E_FAIL, 0, "Could not establish connection to authentication sever"},
      {u"UlverinFixed.dll", "10003", E_FAIL, 2, "The user name or password is incorrect."},
      {u"UlverinFixed.dll", "1909", E_FAIL, 0, "The referenced account is currently locked out"},
      {u"NoSuchUlverin.dll", "0", E_FAIL, 0, "Can't load ulverin.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SetUlverinLibraryNameForTesting(c.library);
    setenv("ZEK_TEST_ULVERIN_CODE", c.code, 1);
    CComBSTR login(u"Reader"), domain(u""), password(u"pw");
    CComPtr<IUnknown> user;
    int status = -1;
    EXPECT_EQ(server->VerifyPACSUser(login, domain, true, password, users, &user, &status), c.hr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(user != nullptr, c.hr == S_OK);
    if (c.text) {
      bool found = false;
      for (const std::string& line : traces.Lines()) found |= line.find(c.text) != std::string::npos;
      EXPECT_TRUE(found);
    }
  }
  // Not a SAL user, another collection, a user that is not the server's.
  directory_.AddUser(u"", u"Stranger", false);
  CComBSTR none(u"Nobody"), stranger(u"Stranger"), domain(u"");
  CComPtr<IUnknown> user;
  int status = -1;
  EXPECT_EQ(server->VerifyPACSUser(none, domain, false, nullptr, users, &user, &status), E_FAIL);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(server->VerifyPACSUser(none, domain, false, nullptr, MakeIdentity(), &user, &status), E_INVALIDARG);
  EXPECT_EQ(server->VerifyPACSUser(stranger, domain, false, nullptr, users, &user, &status), E_OUTOFMEMORY);
  EXPECT_EQ(status, 3);
  unsetenv("ZEK_TEST_ULVERIN_CODE");
}

TEST_F(Authentication, DialogKeepsAskingUntilTheRightPasswordOrCancel) {
  directory_.AddUser(u"", u"Reader");
  ASSERT_TRUE(Start("3"));
  std::string store = *root_ + "/accounts";
  std::ofstream(store) << zek::ulverin::MakeStoreLine("Reader", "right", 1000) << "\n";
  chmod(store.c_str(), 0600);
  setenv("ZEK_ULVERIN_STORE", store.c_str(), 1);

  LoadResourceStrings(LoadResourceDll(SysAllocString(u"ENU")));
  CComObjectNoDelete<CVyKSalIdentityDlgCtrl> dialog;
  SalDialogScheme scheme{};
  CComBSTR caption(u"Sign in"), user(u"Reader"), domain(u"");
  scheme.bstrCaption_ = caption;
  zek::ui::RecordingNoticePort notices;
  zek::ui::ScopedNoticePort noticePort(&notices);
  {
    zek::ui::ScriptedIdentityResponder responder({{"Reader", "wrong"}, {"Nobody", "x"}, {"Reader", "right"}});
    zek::ui::ScopedIdentityPromptPort port(&responder);
    EXPECT_EQ(dialog.ShowIdentityDialog(scheme, user, domain, reinterpret_cast<IVyKSalUserCollection*>(
                                                                  directory_.collection.p), 1, 1),
              S_OK);
    CComBSTR last;
    dialog.GetLastUserName(&last);
    EXPECT_EQ(std::u16string(last), u"Reader");
    ASSERT_EQ(responder.Prompts().size(), 3u);
    EXPECT_EQ(responder.Prompts()[0].caption, "Sign in");
    EXPECT_EQ(responder.Prompts()[0].prompt, "Enter your user name and password.");
    std::vector<zek::ui::Notice> shown = notices.Notices();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, "Logon Refused");
    EXPECT_EQ(shown[0].text, "Windows refused the password for this account.");
    EXPECT_EQ(shown[1].caption, "Not a SAL User");
    EXPECT_EQ(shown[1].text, "The user Nobody is not a SAL user.");
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
  }
  {
    zek::ui::ScriptedIdentityResponder responder({{"Reader", "wrong", true}, {"", "", false}});
    zek::ui::ScopedIdentityPromptPort port(&responder);
    EXPECT_EQ(dialog.ShowIdentityDialog(scheme, user, domain, reinterpret_cast<IVyKSalUserCollection*>(
                                                                  directory_.collection.p), 1, 0),
              S_FALSE);
    CComBSTR last;
    dialog.GetLastUserName(&last);
    EXPECT_EQ(last.Length(), 0u);
    EXPECT_EQ(notices.Notices().size(), 2u);  // no box asked for
  }
  unsetenv("ZEK_ULVERIN_STORE");
}

// The password rule holds for the name that ends verified: a dialog the client
// asked for without a password still asks one for any account but the
// server's own.
TEST_F(Authentication, TheDialogAsksThePasswordOfAnyOtherAccountTyped) {
  ASSERT_TRUE(Start("1"));
  KalvornWindowsUser me = KalvornCurrentWindowsUser();
  ASSERT_FALSE(me.logon.empty());
  directory_.AddUser(me.domain, me.logon);
  directory_.AddUser(me.domain, u"Admin");
  std::string store = *root_ + "/admin-accounts";
  std::ofstream(store) << zek::ulverin::MakeStoreLine("Admin", "right", 1000) << "\n";
  chmod(store.c_str(), 0600);
  setenv("ZEK_ULVERIN_STORE", store.c_str(), 1);
  LoadResourceStrings(LoadResourceDll(SysAllocString(u"ENU")));
  CEventSink& sink = sink_;
  DWORD cookie = Advise(sink);
  Ticket t;
  ASSERT_EQ(NewTicket(t), S_OK);
  struct Case {
    std::vector<zek::ui::ScriptedIdentityResponder::Round> rounds;
    LONG authenticated;
    std::vector<bool> asked;  // whether each prompt showed the password field
  };
  const std::string own = zek::Utf16ToUtf8(me.logon);
  const Case cases[] = {
      // Another account typed without a password: asked again, here cancelled.
      {{{"Admin", ""}}, 0, {false, true}},
      {{{"Admin", ""}, {"Admin", "wrong"}, {"Admin", "right"}}, 1, {false, true, true}},
      // The server's own account goes without one, as the client asked.
      {{{own, ""}}, 1, {false}},
  };
  uint32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rounds.back().user + "/" + c.rounds.back().password);
    zek::ui::ScriptedIdentityResponder responder(c.rounds);
    zek::ui::ScopedIdentityPromptPort port(&responder);
    ASSERT_EQ(Ask(t, u"", Request(++id), 2), S_OK);  // the dialog, without verification
    std::vector<AuthOutcome> seen = sink.Wait(id - 300);
    ASSERT_EQ(seen.size(), id - 300);
    EXPECT_EQ(seen.back().authenticated, c.authenticated);
    std::vector<bool> asked;
    for (const zek::ui::IdentityPrompt& p : responder.Prompts()) asked.push_back(p.askPassword);
    EXPECT_EQ(asked, c.asked);
  }
  Unadvise(cookie);
  unsetenv("ZEK_ULVERIN_STORE");
}

namespace {

// A client in a process of its own, forked while the test has no threads: on
// the parent's word it runs `body` (which reaches the server through the
// process's registered class object), reports one byte, and then holds what it
// made until killed (stopped, with `stop`: it then reads nothing at all).
struct ClientProcess {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;

  template <class Body>
  static ClientProcess Fork(const Body& body, bool stop = false) {
    int down[2], up[2];
    ClientProcess c;
    if (pipe(down) != 0 || pipe(up) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
      close(down[1]);
      close(up[0]);
      char go = 0;
      if (read(down[0], &go, 1) != 1) _exit(2);
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      char status = body() ? 'y' : 'n';
      if (write(up[1], &status, 1) != 1) _exit(2);
      if (stop) raise(SIGSTOP);
      while (read(down[0], &go, 1) > 0) {
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    c.toChild = down[1];
    c.fromChild = up[0];
    return c;
  }
  void Go() const { EXPECT_EQ(write(toChild, "g", 1), 1); }
  // Its byte, or 0 after `ms`.
  char Report(int ms) const {
    pollfd pfd{fromChild, POLLIN, 0};
    char status = 0;
    if (poll(&pfd, 1, ms) == 1 && read(fromChild, &status, 1) != 1) status = 0;
    return status;
  }
  void End() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(toChild);
    close(fromChild);
    pid = -1;
  }
};

// A sink of a client process: takes `delay` per event (a viewer handling its
// events at its own pace) and notes when the answer to `mine` came.
class CPacedSink : public CComObjectRootEx<CComMultiThreadModel>, public IVyKSalServerEvents {
 public:
  BEGIN_COM_MAP(CPacedSink)
  COM_INTERFACE_ENTRY(IVyKSalServerEvents)
  END_COM_MAP()
  STDMETHOD(OnAuthenticationEvent)(LONG, BYTE*, LONG authenticated, LONG, GUID id) override {
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(m);
    if (IsEqualGUID(id, mine)) {
      answered = true;
      signedIn = authenticated == 1;
      cv.notify_all();
    }
    return S_OK;
  }
  std::chrono::milliseconds delay{0};
  GUID mine{};
  std::mutex m;
  std::condition_variable cv;
  bool answered = false, signedIn = false;
};

// In a client process: the server, a ticket, and a sink advised with `delay`.
struct Client {
  ATL::CComPtr<IVyKSalAuthentication> auth;
  ATL::CComPtr<IConnectionPoint> point;
  CComObject<CPacedSink>* sink = nullptr;
  ATL::CComPtr<IVyKSalServerEvents> holdSink;
  std::vector<BYTE> ticket;

  bool Open(std::chrono::milliseconds delay) {
    if (FAILED(auth.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER))) return false;
    LONG n = 0;
    BYTE* bytes = nullptr;
    if (auth->GetSecureTicket(&n, &bytes) != S_OK) return false;
    ticket.assign(bytes, bytes + n);
    CoTaskMemFree(bytes);
    CComQIPtr<IConnectionPointContainer> container(auth);
    if (!container || FAILED(container->FindConnectionPoint(__uuidof(IVyKSalServerEvents), &point))) return false;
    if (FAILED(CComObject<CPacedSink>::CreateInstance(&sink))) return false;
    holdSink = sink;
    sink->delay = delay;
    DWORD cookie = 0;
    return SUCCEEDED(point->Advise(holdSink, &cookie));
  }
  HRESULT Ask(GUID id) {
    return auth->AuthenticateEx(static_cast<LONG>(ticket.size()), ticket.data(), nullptr, id, 0, nullptr);
  }
};

// The server class as client processes find it: running in this process
// (a short endpoint folder of its own; a socket's path has little room), its
// program never started. Made before the clients are forked.
class ServedHere {
 public:
  ServedHere() {
    folder_ = (std::filesystem::temp_directory_path() / "zek-auth-XXXXXX").string();
    EXPECT_NE(mkdtemp(folder_.data()), nullptr);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(CLSID_VyKSalServer).c_str());
    EXPECT_EQ(registrar.StringRegister(kScript), S_OK);
  }
  ~ServedHere() {
    if (cookie_) CoRevokeClassObject(cookie_);
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(CLSID_VyKSalServer).c_str());
    registrar.StringUnregister(kScript);
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(folder_);
  }
  HRESULT Register(IClassFactory* factory) {
    return CoRegisterClassObject(CLSID_VyKSalServer, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
  }

 private:
  static constexpr const char16_t* kScript =
      u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '/nonexistent/never-started' } } }";
  std::string folder_;
  DWORD cookie_ = 0;
};

}  // namespace

// A client that asks for sign-ins without pause, beside a viewer that handles
// its events at its own pace: the viewer's own answer reaches it, however many
// answers the other asked for (they neither bury nor push out its own), and
// its request is taken while the other is told to ask later.
TEST_F(Authentication, AnAnswerReachesTheClientThatAskedBesideOneAskingWithoutPause) {
  ServedHere here;
  ClientProcess flooder = ClientProcess::Fork([] {
    static Client c;
    if (!c.Open(std::chrono::milliseconds(0))) return false;
    // Asks on, on a thread of its own, for longer than the viewer waits.
    std::thread([] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      for (uint32_t i = 1; std::chrono::steady_clock::now() < end; ++i) c.Ask(Request(i));
    }).detach();
    return true;
  });
  ClientProcess viewer = ClientProcess::Fork([] {
    static Client c;
    if (!c.Open(std::chrono::milliseconds(100))) return false;
    // Others' answers come in while it is still getting ready to sign in.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    c.sink->mine = Request(0xF00D);
    if (c.Ask(c.sink->mine) != S_OK) return false;
    std::unique_lock<std::mutex> lock(c.sink->m);
    // Far above its own answer's time behind a few others' (a hang is a failure).
    return c.sink->cv.wait_for(lock, std::chrono::seconds(25), [&] { return c.sink->answered; }) && c.sink->signedIn;
  });
  ASSERT_GT(flooder.pid, 0);
  ASSERT_GT(viewer.pid, 0);
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  ASSERT_EQ(here.Register(factory_.factory), S_OK);
  flooder.Go();
  EXPECT_EQ(flooder.Report(30000), 'y');
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood is under way
  viewer.Go();
  EXPECT_EQ(viewer.Report(60000), 'y') << "the viewer's own answer did not reach it";
  viewer.End();
  flooder.End();
}

// More subscribers than the transport's call pool has threads, each in a
// process stopped after it advised, while a viewer signs in: the events to
// the stopped ones wait until the call deadline (here beyond the test), and the
// viewer's own answer reaches it meanwhile.
TEST_F(Authentication, StoppedSubscribersPastTheCallPoolLeaveAViewerItsAnswer) {
  ServedHere here;
  constexpr size_t kStopped = zek::remote::kMaxPoolThreads + 4;
  std::vector<ClientProcess> stopped;
  for (size_t i = 0; i < kStopped; ++i)
    stopped.push_back(ClientProcess::Fork(
        [] {
          static Client c;
          return c.Open(std::chrono::milliseconds(0));
        },
        true));
  ClientProcess viewer = ClientProcess::Fork([] {
    static Client c;
    if (!c.Open(std::chrono::milliseconds(0))) return false;
    c.sink->mine = Request(0xBEEF);
    if (c.Ask(c.sink->mine) != S_OK) return false;
    std::unique_lock<std::mutex> lock(c.sink->m);
    return c.sink->cv.wait_for(lock, std::chrono::seconds(25), [&] { return c.sink->answered; }) && c.sink->signedIn;
  });
  for (auto& c : stopped) ASSERT_GT(c.pid, 0);
  ASSERT_GT(viewer.pid, 0);
  zek::remote::TransportLimits limits;
  limits.callDeadlineMs = 600000;
  zek::remote::SetTransportLimitsForTesting(limits);
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  ASSERT_EQ(here.Register(factory_.factory), S_OK);
  for (auto& c : stopped) c.Go();
  size_t advised = 0;
  for (auto& c : stopped) advised += c.Report(60000) == 'y';
  EXPECT_EQ(advised, kStopped);
  viewer.Go();
  EXPECT_EQ(viewer.Report(60000), 'y') << "the viewer's answer waited behind the stopped subscribers";
  viewer.End();
  for (auto& c : stopped) c.End();
  zek::remote::SetTransportLimitsForTesting({});
}

namespace {

// The tickets the server holds, as a caller of its own process finds them
// (held to the whole cap alone): what it can still take before the whole is
// full, each given back at once. Only while no client takes any.
size_t HeldTickets(IVyKSalAuthentication* auth) {
  std::vector<std::vector<BYTE>> taken;
  for (size_t i = 0; i <= kMaxOutstandingTickets; ++i) {
    LONG n = 0;
    BYTE* bytes = nullptr;
    const HRESULT hr = auth->GetSecureTicket(&n, &bytes);
    if (hr == S_OK) taken.emplace_back(bytes, bytes + n);
    CoTaskMemFree(bytes);
    if (hr != S_OK) break;
  }
  for (std::vector<BYTE>& t : taken) EXPECT_EQ(auth->ReleaseSecureTicket(static_cast<LONG>(t.size()), t.data()), S_OK);
  return taken.size() >= kMaxOutstandingTickets ? 0 : kMaxOutstandingTickets - taken.size();
}

// Whether the server comes to hold `n` tickets (a generous bound: a hang is a
// failure, not a wait without end).
bool ComesToHold(IVyKSalAuthentication* auth, size_t n) {
  for (int i = 0; i < 300; ++i) {
    if (HeldTickets(auth) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// In a client process: signs in (a ticket, the request, its answer), then lets
// its ticket go, once.
bool SignIn(GUID id) {
  static Client c;
  if (!c.Open(std::chrono::milliseconds(0))) return false;
  c.sink->mine = id;
  if (c.Ask(id) != S_OK) return false;
  {
    std::unique_lock<std::mutex> lock(c.sink->m);
    if (!c.sink->cv.wait_for(lock, std::chrono::seconds(25), [&] { return c.sink->answered; }) || !c.sink->signedIn)
      return false;
  }
  const LONG n = static_cast<LONG>(c.ticket.size());
  return c.auth->ReleaseSecureTicket(n, c.ticket.data()) == S_OK &&
         c.auth->ReleaseSecureTicket(n, c.ticket.data()) == S_FALSE;
}

}  // namespace

// Tickets belong to the client process that took them: one that takes them
// without end is told to try again once it holds its share, while another
// signs in; its tickets go with it when it is killed, as do those of a client
// killed while its calls for tickets are in service; a client started after
// them signs in, the server still running.
TEST_F(Authentication, TicketsBelongToTheClientThatTookThem) {
  ServedHere here;
  ClientProcess flooder = ClientProcess::Fork([] {
    static ATL::CComPtr<IVyKSalAuthentication> auth;
    static std::vector<std::vector<BYTE>> kept;  // held, never released
    if (FAILED(auth.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER))) return false;
    HRESULT hr = S_OK;
    while (hr == S_OK && kept.size() <= kMaxOutstandingTickets) {
      LONG n = 0;
      BYTE* bytes = nullptr;
      hr = auth->GetSecureTicket(&n, &bytes);
      if (hr == S_OK) kept.emplace_back(bytes, bytes + n);
      CoTaskMemFree(bytes);
    }
    return hr == RPC_E_SERVERCALL_RETRYLATER && kept.size() < kMaxOutstandingTickets;
  });
  ClientProcess during = ClientProcess::Fork([] { return SignIn(Request(0xD1)); });
  // Takes and lets go on several threads until killed, calls in service.
  ClientProcess churner = ClientProcess::Fork([] {
    static ATL::CComPtr<IVyKSalAuthentication> auth;
    if (FAILED(auth.CoCreateInstance(CLSID_VyKSalServer, nullptr, CLSCTX_LOCAL_SERVER))) return false;
    for (int i = 0; i < 4; ++i)
      std::thread([] {
        for (;;) {
          LONG n = 0;
          BYTE* bytes = nullptr;
          if (auth->GetSecureTicket(&n, &bytes) == S_OK) auth->ReleaseSecureTicket(n, bytes);
          CoTaskMemFree(bytes);
        }
      }).detach();
    return true;
  });
  ClientProcess after = ClientProcess::Fork([] { return SignIn(Request(0xA1)); });
  for (const ClientProcess* c : {&flooder, &during, &churner, &after}) ASSERT_GT(c->pid, 0);
  directory_.AddUser(u"Varnor", u"User");
  ASSERT_TRUE(Start("3"));
  ASSERT_EQ(here.Register(factory_.factory), S_OK);

  flooder.Go();
  EXPECT_EQ(flooder.Report(60000), 'y') << "the client taking tickets without end was not held to its share";
  EXPECT_EQ(HeldTickets(server_), kMaxOutstandingTicketsPerClient);
  during.Go();
  EXPECT_EQ(during.Report(60000), 'y') << "a client could not sign in beside one holding its share of tickets";
  EXPECT_EQ(HeldTickets(server_), kMaxOutstandingTicketsPerClient) << "the released ticket stayed";

  churner.Go();
  EXPECT_EQ(churner.Report(60000), 'y');
  std::this_thread::sleep_for(std::chrono::seconds(1));
  churner.End();
  flooder.End();
  EXPECT_TRUE(ComesToHold(server_, 0)) << "tickets of killed clients stayed";
  after.Go();
  EXPECT_EQ(after.Report(60000), 'y') << "a client started after the killed ones could not sign in";
  after.End();
  during.End();
}

// A password or login that does not convert whole is refused, never checked as
// another text (here: as the empty password of the account).
TEST_F(Authentication, TextThatDoesNotConvertWholeIsRefused) {
  directory_.AddUser(u"", u"Reader");
  ASSERT_TRUE(Start("3"));
  CVyKSalServer* server = SalServer();
  ASSERT_NE(server, nullptr);
  std::string store = *root_ + "/empty-password";
  std::ofstream(store) << zek::ulverin::MakeStoreLine("Reader", "", 1000) << "\n";
  chmod(store.c_str(), 0600);
  setenv("ZEK_ULVERIN_STORE", store.c_str(), 1);
  CComPtr<IUnknown> users = directory_.collection;
  struct Case {
    const char* what;
    std::u16string password;
    HRESULT hr;
    int status;
  };
  const Case cases[] = {
      {"the empty password", u"", S_OK, 0},
      {"511 bytes", std::u16string(511, u'x'), E_FAIL, 2},
      {"600 bytes", std::u16string(600, u'x'), E_FAIL, 2},
      {"a NUL first", std::u16string(u"\0anything", 9), E_FAIL, 2},
      {"a lone surrogate", std::u16string(1, char16_t(0xD800)), E_FAIL, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComBSTR login(u"Reader"), domain(u"");
    CComBSTR password(static_cast<int>(c.password.size()), c.password.data());
    CComPtr<IUnknown> user;
    int status = -1;
    EXPECT_EQ(server->VerifyPACSUser(login, domain, true, password, users, &user, &status), c.hr);
    EXPECT_EQ(status, c.status);
  }
  unsetenv("ZEK_ULVERIN_STORE");
}

TEST(IdentityDialogRules, LookOfTheDialogAndItsMessageBox) {
  using namespace kalvorn::dialog;
  struct Colour {
    COLORREF text;
    COLORREF caption;
  };
  const Colour colours[] = {{RGB(0, 0, 128), RGB(255, 255, 255)},      // dark blue: lightness 60
                            {RGB(255, 255, 160), RGB(255, 255, 160)},  // light yellow keeps its colour
                            {RGB(0, 0, 0), RGB(255, 255, 255)},
                            {RGB(190, 0, 0), RGB(255, 255, 255)},       // lightness 89
                            {RGB(191, 0, 0), RGB(191, 0, 0)}};         // lightness 90: kept
  for (const Colour& c : colours) EXPECT_EQ(CaptionTextColor(c.text, true, 7), c.caption) << std::hex << c.text;
  EXPECT_EQ(CaptionTextColor(RGB(0, 0, 128), false, 7), 7u);
  EXPECT_EQ(HlsLightness(RGB(191, 0, 0)), 90);

  struct Centre {
    int x, y, w, h, ox, oy;
  };
  const Centre centres[] = {{400, 300, 200, 101, 300, 250}, {-10, -20, 5, 7, -12, -23}, {0, 0, 0, 0, 0, 0}};
  for (const Centre& c : centres) {
    LONG packed = static_cast<LONG>((static_cast<uint32_t>(static_cast<uint16_t>(c.y)) << 16) |
                                    static_cast<uint16_t>(c.x));
    Point p = CentredOrigin(packed, c.w, c.h);
    EXPECT_EQ(p.x, c.ox);
    EXPECT_EQ(p.y, c.oy);
  }
  EXPECT_EQ(ButtonShift(120, 90), 30);

  const std::pair<int, UINT> labels[] = {{1, 209}, {2, 210}, {6, 211}, {7, 212}, {3, 213},
                                         {4, 214}, {10, 215}, {11, 216}, {5, 0}, {99, 0}};
  for (auto [id, string] : labels) EXPECT_EQ(ButtonLabelId(id), string) << id;

  EXPECT_EQ(MarkCaption(u"Error@"), u"Error@@");
  EXPECT_EQ(UnmarkCaption(MarkCaption(u"Error@")), u"Error@");
  EXPECT_EQ(UnmarkCaption(MarkCaption(nullptr)), u"");
  EXPECT_EQ(InitialFocus(true, true), FocusField::Password);
  EXPECT_EQ(InitialFocus(false, true), FocusField::UserName);
  EXPECT_EQ(InitialFocus(true, false), FocusField::UserName);

  SalDialogScheme scheme{};
  DialogFont system{u"System", -11, 700};
  MessageLook look = MessageBoxLook(scheme, system, 1, 2);
  EXPECT_EQ(look.font.faceName, u"System");
  EXPECT_EQ(look.text, 1u);
  EXPECT_EQ(look.background, 2u);
  std::u16string longFace(40, u'F');
  std::copy(longFace.begin(), longFace.begin() + 31, scheme.wsFaceName_);
  scheme.nFontHeight_ = -14;
  scheme.crText_ = RGB(1, 2, 3);
  look = MessageBoxLook(scheme, system, 1, 2);
  EXPECT_EQ(look.font.faceName, std::u16string(31, u'F'));
  EXPECT_EQ(look.font.height, -14);
  EXPECT_EQ(look.text, RGB(1, 2, 3));
  EXPECT_EQ(look.background, 2u);  // 0 takes the button face
  DialogFont font;
  COLORREF bg = 0, text = 0;
  EXPECT_EQ(CVyKSalIdentityDlgCtrl::GetFontAndColorScheme(&scheme, nullptr, &bg, &text), E_INVALIDARG);
}
