// Starting a local server: one start at a time per program, and a start still
// under way is not doubled by the clients that waited for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <com/registrar.h>
#include <com/remoting.h>
#include <ipc/socket.h>
#include <ocidl.h>
#include <win32/registry.h>
#include <win32/text.h>

#include "remote_internal.h"

namespace remote_start {
namespace {

namespace fs = std::filesystem;

constexpr CLSID kSlowClsid = MakeGuid("{3C1E5A70-9B2D-4F61-8E07-5D4A2C9B1F36}");

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

HRESULT Activate() {
  IUnknown* p = nullptr;
  HRESULT hr = CoGetClassObject(kSlowClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(&p));
  if (p) p->Release();
  return hr;
}

// A program that is slow to come up (it never does here: it records its
// start and waits for `go`). Rows: the client that started it gave up at its
// bound while another waited for the start; that client was killed while it
// started it. The waiting client must not start the program a second time
// while the first start still runs.
TEST(RemoteStart, AClientThatWaitedForAStartUnderWayStartsNoSecondServer) {
  std::string folder = (fs::temp_directory_path() / "zek-start-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  chmod(folder.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("ZEK_REGISTRY_PATH", (folder + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  const std::string server = folder + "/slow-server.sh", go = folder + "/go", starts = folder + "/starts";
  {
    FILE* f = std::fopen(server.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\necho $$ >> '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\n", starts.c_str(), go.c_str());
    std::fclose(f);
    chmod(server.c_str(), 0700);
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kSlowClsid).c_str());
    registrar.AddReplacement(u"SERVER", zek::Utf8ToUtf16(server).c_str());
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);
  }
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the starting client was killed" : "the starting client gave up at its bound");
#if defined(__SANITIZE_THREAD__)
    // The race detector cannot start threads in a child forked from a process
    // that has some; the killed starter is the other test's, with a program.
    if (killed) continue;
#endif
    fs::remove(starts);
    fs::remove(go);
    pid_t first = -1;
    std::thread starter;
    if (killed) {
      first = fork();
      ASSERT_GE(first, 0);
      if (first == 0) {
        zek::remote::SetServerStartTimeoutForTesting(60000);
        Activate();
        _exit(0);
      }
    } else {
      zek::remote::SetServerStartTimeoutForTesting(1500);
      starter = std::thread([] { Activate(); });
    }
    for (int i = 0; i < 500 && Lines(starts) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Lines(starts), 1u) << "the first start did not begin";
    // The second client comes while the first start is under way.
    zek::remote::SetServerStartTimeoutForTesting(killed ? 1500 : 3000);
    std::thread waiter([] { Activate(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (killed) {
      kill(first, SIGKILL);
      int status = 0;
      waitpid(first, &status, 0);
    }
    waiter.join();
    if (starter.joinable()) starter.join();
    EXPECT_EQ(Lines(starts), 1u) << "the program was started again while its first start still ran";
    // The started ones end, before the next row looks for a start under way.
    std::fclose(std::fopen(go.c_str(), "w"));
    std::ifstream in(starts);
    for (pid_t pid = 0; in >> pid;)
      for (int i = 0; i < 1000 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zek::remote::SetServerStartTimeoutForTesting(0);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("ZEK_REGISTRY_PATH");
  zek::RegistryResetForTesting();
  fs::remove_all(folder);
}

// A class object with nothing but IUnknown, never freed.
struct PlainObject final : IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
};

// The process's endpoint folder for the class-link tests: one for the
// process (its endpoint stays where it first listened), gone at exit.
bool UseLinksFolder() {
  static const std::string folder = [] {
    std::string made = (fs::temp_directory_path() / "zek-links-XXXXXX").string();
    if (mkdtemp(made.data()) == nullptr) return std::string();
    chmod(made.c_str(), 0700);
    static struct Gone {
      std::string folder;
      ~Gone() { fs::remove_all(folder); }
    } gone{made};
    return made;
  }();
  if (folder.empty()) return false;
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  return true;
}

// Another server of a class publishes its link (a link made aside, renamed
// over it, under the folder's lock as every server does) just as this one
// withdraws its own: the newer link, the other's, stays.
TEST(RemoteStart, AnotherServersLinkSurvivesThisOnesWithdrawal) {
  constexpr CLSID kClsid = MakeGuid("{7A2C55E1-1B3D-4C8F-9E60-0D4B1F2A3C99}");
  ASSERT_TRUE(UseLinksFolder());
  PlainObject object;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, &object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  const std::string endpoints = fs::path(zek::remote::OwnEndpointPath()).parent_path().string();
  const std::string link = endpoints + "/" + zek::Utf16ToUtf8(zek::GuidToString(kClsid));
  const std::string other = "999999.sock";
  std::atomic<int> go{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread second([&] {
    for (int seen = 0; !stop;) {
      if (go.load() == seen) continue;
      seen = go.load();
      for (int spin = 0; spin < (seen * 37) % 400; ++spin) asm volatile("");  // at every moment of the withdrawal
      zek::ipc::UnderFolderLock(endpoints, [&] {
        const std::string tmp = link + ".999999.new";
        ::unlink(tmp.c_str());
        return ::symlink(other.c_str(), tmp.c_str()) == 0 ? ::rename(tmp.c_str(), link.c_str()) : errno;
      });
      done = seen;
    }
  });
  int lost = 0;
  const int rounds = 1000;
  for (int i = 1; i <= rounds; ++i) {
    if (i > 1) {
      ASSERT_EQ(CoRegisterClassObject(kClsid, &object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    }
    go = i;  // the other server publishes now, after this one did
    CoRevokeClassObject(cookie);
    while (done.load() != i) std::this_thread::yield();
    char target[256];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, size_t(n)) != other) ++lost;
  }
  stop = true;
  second.join();
  EXPECT_EQ(lost, 0) << "of " << rounds << " withdrawals, the other server's newer link went";
}

// A server out of descriptors for a moment registers a class and revokes
// another as it would otherwise: the folder's lock is then skipped, not the step.
TEST(RemoteStart, ClassesComeAndGoWhileAServerIsShortOfDescriptors) {
  constexpr CLSID kFirst = MakeGuid("{7A2C55E2-1B3D-4C8F-9E60-0D4B1F2A3C01}");
  constexpr CLSID kSecond = MakeGuid("{7A2C55E2-1B3D-4C8F-9E60-0D4B1F2A3C02}");
  ASSERT_TRUE(UseLinksFolder());
  PlainObject object;
  DWORD first = 0, second = 0;
  ASSERT_EQ(CoRegisterClassObject(kFirst, &object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &first), S_OK);
  const std::string endpoints = fs::path(zek::remote::OwnEndpointPath()).parent_path().string();
  auto linkOf = [&](REFCLSID clsid) { return endpoints + "/" + zek::Utf16ToUtf8(zek::GuidToString(clsid)); };
  HRESULT hr = E_FAIL;
  {
    // Every descriptor under a low limit taken.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    hr = CoRegisterClassObject(kSecond, &object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second);
    CoRevokeClassObject(first);
    for (int fd : taken) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(fs::is_symlink(linkOf(kSecond)));
  EXPECT_FALSE(fs::is_symlink(linkOf(kFirst))) << "the revoked class's link stays";
  if (second) CoRevokeClassObject(second);
}

}  // namespace
}  // namespace remote_start
