// The single-user proxy over a SAL server in a process of its own that takes
// the log-on's authentication request and never answers it: the log-on ends
// when that process dies, and meanwhile the proxy's other calls answer (also
// when it is served to other processes); once another such process runs, the
// proxy uses that one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <VyKSalServer.h>
#include <com/function_factory.h>
#include <com/remoting.h>
#include <win32/registry.h>
#include <com/registrar.h>
#include <salproxy/salproxy.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/silent_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The stand-in, started with its stdout on a pipe; killed and reaped at the end.
struct SilentServer {
  SilentServer() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(ZEK_SILENT_SERVER), nullptr};
    if (posix_spawn(&pid, ZEK_SILENT_SERVER, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    from = out[0];
  }
  ~SilentServer() {
    Kill();
    if (from >= 0) close(from);
  }
  // The next byte it writes ('r' ready, 'a' a request taken); 0 once it ended
  // or wrote nothing for long (a hang is a failure).
  char Next() {
    pollfd pfd{from, POLLIN, 0};
    char c = 0;
    return poll(&pfd, 1, 30000) == 1 && read(from, &c, 1) == 1 ? c : 0;
  }
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
  int from = -1;
};

class SalProxyOverAProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zek-salproxy-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // the stand-in's class is found there only
    setenv("ZEK_REGISTRY_PATH", (dir + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    // A local-server class is activated only when registered as one.
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kSilentServerClsid).c_str());
    registrar.AddReplacement(u"SERVER", ZEK_SILENT_SERVER_W);
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    fs::remove_all(dir);
  }
  std::string dir;
};

}  // namespace

TEST_F(SalProxyOverAProcess, LogOnEndsWhenTheServerDiesAndHoldsNoOtherCall) {
  SilentServer process;
  ASSERT_GT(process.pid, 0);
  ASSERT_EQ(process.Next(), 'r');
  IUnknown* server = nullptr;
  ASSERT_EQ(CoCreateInstance(kSilentServerClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&server)),
            S_OK);
  {
    zek::salproxy::Registration registration(server);
    ASSERT_EQ(registration.Register(), S_OK);
    IVyKSalSingleUserProxy* proxy = nullptr;
    ASSERT_EQ(CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_INPROC_SERVER,
                               __uuidof(IVyKSalSingleUserProxy), reinterpret_cast<void**>(&proxy)),
              S_OK);
    auto logOn = std::async(std::launch::async, [proxy] { return proxy->LogOn(0, 0, 0); });
    ASSERT_EQ(process.Next(), 'a');  // the log-on waits for the answer now

    // The other calls answer meanwhile (the bound only catches a hang).
    auto others = std::async(std::launch::async, [proxy] {
      IUnknown* user = nullptr;
      IUnknown* same = nullptr;
      HRESULT u = proxy->GetUser(IID_IUnknown, reinterpret_cast<void**>(&user));
      HRESULT s = proxy->GetSalServer(IID_IUnknown, reinterpret_cast<void**>(&same));
      if (same) same->Release();
      return u == S_OK && user == nullptr && s == S_OK && same != nullptr;
    });
    ASSERT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(others.get());

    process.Kill();
    EXPECT_EQ(logOn.get(), RPC_E_DISCONNECTED);
    proxy->Release();
  }
  server->Release();
}

// The server the proxy uses dies and another is started: the proxy hands out,
// and logs on with, the one that runs now, and not the user of the gone one;
// whether it was logged on (the user and session stand for objects of the
// gone server; only their IUnknown is ever asked of them here) or not, and
// whether it is asked for the user or to log on first.
TEST_F(SalProxyOverAProcess, AfterTheServerIsRestartedTheProxyUsesTheNewOne) {
  {
    zek::Registrar registrar;  // the stand-in serves the SAL server's class too
    registrar.AddReplacement(u"CLSID", zek::GuidToString(__uuidof(VyKSalServer)).c_str());
    registrar.AddReplacement(u"SERVER", ZEK_SILENT_SERVER_W);
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);
  }
  auto serverPid = [](IUnknown* server) {
    DWORD pid = 0;
    zek::remote::ServerProcessId(server, &pid);
    return static_cast<pid_t>(pid);
  };
  struct Row {
    const char* name;
    bool loggedOn, userFirst;
  };
  for (const Row& row : {Row{"not logged on", false, false}, Row{"logged on, log-on asked first", true, false},
                         Row{"logged on, user asked first", true, true}}) {
    SCOPED_TRACE(row.name);
    SilentServer first;
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(first.Next(), 'r');
    IUnknown* gone = nullptr;
    ASSERT_EQ(CoCreateInstance(__uuidof(VyKSalServer), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&gone)),
              S_OK);
    ASSERT_EQ(serverPid(gone), first.pid);
    std::optional<zek::salproxy::Registration> registration;
    if (row.loggedOn)
      registration.emplace(nullptr, reinterpret_cast<IVyKSalUser*>(gone), reinterpret_cast<IVyKSalSession*>(gone));
    else
      registration.emplace(nullptr);
    ASSERT_EQ(registration->Register(), S_OK);
    IVyKSalSingleUserProxy* proxy = nullptr;
    ASSERT_EQ(CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_INPROC_SERVER,
                               __uuidof(IVyKSalSingleUserProxy), reinterpret_cast<void**>(&proxy)),
              S_OK);
    IUnknown* server = nullptr;
    ASSERT_EQ(proxy->GetSalServer(IID_IUnknown, reinterpret_cast<void**>(&server)), S_OK);
    EXPECT_EQ(serverPid(server), first.pid);
    server->Release();
    first.Kill();
    // Until this process has seen it go (a generous bound: a hang is a failure).
    for (int i = 0; i < 3000 && !zek::remote::IsDisconnected(gone); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(zek::remote::IsDisconnected(gone));
    gone->Release();

    SilentServer second;
    ASSERT_GT(second.pid, 0);
    ASSERT_EQ(second.Next(), 'r');
    auto noUser = [&] {
      IUnknown* user = nullptr;
      const HRESULT hr = proxy->GetUser(IID_IUnknown, reinterpret_cast<void**>(&user));
      if (user) user->Release();
      return hr == S_OK && user == nullptr;
    };
    if (row.userFirst) {
      EXPECT_TRUE(noUser()) << "the user of the gone server was handed out";
    }
    // The log-on's request reaches the server that runs now (which never answers).
    auto logOn = std::async(std::launch::async, [proxy] { return proxy->LogOn(0, 0, 0); });
    EXPECT_EQ(second.Next(), 'a') << "the log-on did not reach the new server";
    EXPECT_TRUE(noUser()) << "the user of the gone server was handed out";
    ASSERT_EQ(proxy->GetSalServer(IID_IUnknown, reinterpret_cast<void**>(&server)), S_OK);
    EXPECT_EQ(serverPid(server), second.pid) << "the proxy handed out the server that died";
    server->Release();
    second.Kill();
    EXPECT_EQ(logOn.get(), RPC_E_DISCONNECTED);
    proxy->Release();
  }
}

namespace {

// A process of the test's, forked while the test has no threads yet: waits
// for a byte, runs `body` (which reports by writing to `up`), then waits to be
// killed.
struct Forked {
  template <class Body>
  explicit Forked(const Body& body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      char go = 0;
      if (read(down[0], &go, 1) == 1) body(up[1]);
      for (;;) ::pause();
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
  }
  ~Forked() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(toChild);
    close(fromChild);
  }
  void Go() const { EXPECT_EQ(write(toChild, "g", 1), 1); }
  // Its next byte, or 0 after `ms` (a hang is a failure).
  char Next(int ms) const {
    pollfd pfd{fromChild, POLLIN, 0};
    char c = 0;
    return poll(&pfd, 1, ms) == 1 && read(fromChild, &c, 1) == 1 ? c : 0;
  }
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
};

// This process's class that hands other processes the proxy (counting the
// log-ons that reach it).
constexpr CLSID kProxyHostClsid = MakeGuid("{8B4F2D17-3E6A-4C95-B0D8-5A1E7C9F2B63}");

class CountingProxy final : public IVyKSalSingleUserProxy {
 public:
  explicit CountingProxy(IVyKSalSingleUserProxy* real) : real_(real) { real_->AddRef(); }
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, __uuidof(IVyKSalSingleUserProxy)))
      return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IVyKSalSingleUserProxy*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(LogOn)(LONG a, LONG b, LONG c) override {
    ++logOns;
    return real_->LogOn(a, b, c);
  }
  STDMETHOD(Reserved2)() override { return E_NOTIMPL; }
  STDMETHOD(GetUser)(REFIID riid, void** out) override { return real_->GetUser(riid, out); }
  STDMETHOD(GetSession)(LONG n, REFIID riid, void** out) override { return real_->GetSession(n, riid, out); }
  STDMETHOD(GetSalServer)(REFIID riid, void** out) override { return real_->GetSalServer(riid, out); }
  std::atomic<size_t> logOns{0};

 private:
  ~CountingProxy() { real_->Release(); }
  std::atomic<ULONG> refs_{1};
  IVyKSalSingleUserProxy* real_;
};

// In a forked client: the proxy of the test process.
IVyKSalSingleUserProxy* HostedProxy() {
  IVyKSalSingleUserProxy* proxy = nullptr;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ||
      FAILED(CoCreateInstance(kProxyHostClsid, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IVyKSalSingleUserProxy),
                              reinterpret_cast<void**>(&proxy))))
    return nullptr;
  return proxy;
}

}  // namespace

// The proxy served to other processes: ordinary clients (a process each,
// making a full share of calls at once) whose log-ons wait for the server's
// answer or for the log-on under way, more of them than the transport has
// reading threads, leave another client served; once the server goes, every
// log-on ends.
TEST_F(SalProxyOverAProcess, LogOnsWaitingForTheServerLeaveAnotherClientServed) {
  {
    zek::Registrar registrar;  // found running (never started)
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kProxyHostClsid).c_str());
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '/bin/false' } } }"), S_OK);
  }
  constexpr size_t kClients = 5;
  static_assert(kClients * zek::remote::kMaxPeerCallsInService > zek::remote::kMaxReactorThreads);
  // A client: kMaxPeerCallsInService log-ons at once ('y' once they are made,
  // 'd' once all have ended).
  std::vector<std::unique_ptr<Forked>> clients;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Forked>([](int up) {
      IVyKSalSingleUserProxy* proxy = HostedProxy();
      if (write(up, proxy ? "y" : "n", 1) != 1 || !proxy) return;
      std::vector<std::thread> logOns;
      for (size_t n = 0; n < zek::remote::kMaxPeerCallsInService; ++n)
        logOns.emplace_back([proxy] {
          CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          proxy->LogOn(0, 0, 0);
        });
      for (auto& t : logOns) t.join();
      if (write(up, "d", 1) != 1) _exit(2);
    }));
  Forked other([](int up) {
    IVyKSalSingleUserProxy* proxy = HostedProxy();
    IUnknown* user = nullptr;
    const bool served = proxy && proxy->GetUser(IID_IUnknown, reinterpret_cast<void**>(&user)) == S_OK;
    if (write(up, served ? "y" : "n", 1) != 1) _exit(2);
  });

  SilentServer process;
  ASSERT_GT(process.pid, 0);
  ASSERT_EQ(process.Next(), 'r');
  IUnknown* server = nullptr;
  ASSERT_EQ(CoCreateInstance(kSilentServerClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&server)),
            S_OK);
  {
    zek::salproxy::Registration registration(server);
    ASSERT_EQ(registration.Register(), S_OK);
    IVyKSalSingleUserProxy* real = nullptr;
    ASSERT_EQ(CoCreateInstance(__uuidof(VyKSalSingleUserProxy), nullptr, CLSCTX_INPROC_SERVER,
                               __uuidof(IVyKSalSingleUserProxy), reinterpret_cast<void**>(&real)),
              S_OK);
    auto* counting = new CountingProxy(real);
    real->Release();
    IClassFactory* host = zek::com::NewClassFactory([counting](REFIID riid, void** ppv) {
      return counting->QueryInterface(riid, ppv);
    });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kProxyHostClsid, host, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

    for (auto& c : clients) c->Go();
    for (auto& c : clients) ASSERT_EQ(c->Next(60000), 'y');
    // Every log-on that will be taken is waiting: all of them, or none more for a while.
    for (size_t seen = 0, still = 0; counting->logOns < kClients * zek::remote::kMaxPeerCallsInService && still < 20;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      still = counting->logOns == seen ? still + 1 : 0;
      seen = counting->logOns;
    }
    other.Go();
    EXPECT_EQ(other.Next(30000), 'y') << "another client was not served while log-ons waited for the server";
    process.Kill();  // no answer can come now
    for (auto& c : clients) EXPECT_EQ(c->Next(120000), 'd') << "a log-on did not end when the server went";
    CoRevokeClassObject(cookie);
    host->Release();
    clients.clear();
    counting->Release();
  }
  server->Release();
}
