// Starting a local server: one start at a time per program, and a start still
// under way is not doubled by the clients that waited for it.
#include <gtest/gtest.h>
#include <signal.h>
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

#include <com/registrar.h>
#include <com/remoting.h>
#include <ocidl.h>
#include <win32/registry.h>
#include <win32/text.h>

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

}  // namespace
}  // namespace remote_start
