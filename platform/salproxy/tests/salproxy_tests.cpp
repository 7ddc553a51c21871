// The single-user proxy over a SAL server in a process of its own that takes
// the log-on's authentication request and never answers it: the log-on ends
// when that process dies, and meanwhile the proxy's other calls answer; once
// another such process runs, the proxy uses that one.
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
#include <com/remoting.h>
#include <win32/registry.h>
#include <com/registrar.h>
#include <salproxy/salproxy.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <string>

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
