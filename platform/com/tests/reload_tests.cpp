// A proxy/stub library's tables are the transport's while the library is
// loaded: they leave with it, and a library loaded again is the one used.
// The proxy is made in this process, the stub in a child's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <ComReload.h>
#include <com/remoting.h>
#include <com/registrar.h>
#include <win32/env.h>
#include <win32/registry.h>
#include <win32/text.h>

namespace reload {
namespace {

namespace fs = std::filesystem;
namespace zr = zek::remote;

constexpr CLSID kClsid = MakeGuid("{0E8C7D51-4A2B-4C6F-B3E9-75D1A0F2C846}");

class Doubler final : public IComReload, public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IComReload)) *ppv = static_cast<IComReload*>(this);
    else if (IsEqualIID(riid, IID_IClassFactory)) *ppv = static_cast<IClassFactory*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Twice)(LONG n, LONG* r) override { return *r = 2 * n, S_OK; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** ppv) override { return QueryInterface(riid, ppv); }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  std::atomic<ULONG> refs{0};
};

// A runtime folder and registry of its own, and a child process (forked while
// this one has no other thread) that serves the object as a local server with
// the library loaded until its socket to this process closes.
class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zek-reload-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    savedRun_ = zek::GetEnvironmentString("XDG_RUNTIME_DIR").value_or("");
    savedRegistry_ = zek::GetEnvironmentString("ZEK_REGISTRY_PATH").value_or("");
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(dir_ + "/run").c_str());
    SetEnvironmentVariableW(u"ZEK_REGISTRY_PATH", zek::Utf8ToUtf16(dir_ + "/registry").c_str());
    zek::RegistryResetForTesting();
    zek::Registrar registrar;
    registrar.AddReplacement(u"CLSID", zek::GuidToString(kClsid).c_str());
    registrar.AddReplacement(u"SERVER", u"/nonexistent/never-started");  // found running, never started
    ASSERT_EQ(registrar.StringRegister(u"HKCR { NoRemove CLSID { %CLSID% { LocalServer32 = s '%SERVER%' } } }"), S_OK);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(pair[0]);  // else the child never sees this end close
      Serve(pair[1]);
    }
    close(pair[1]);
    link_ = pair[0];
    char ready = 0;
    ASSERT_EQ(read(link_, &ready, 1), 1) << "the serving process did not start";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  [[noreturn]] static void Serve(int parent) {
    Doubler object;
    DWORD cookie = 0;
    bool ok = dlopen(ZEK_COM_RELOAD_PS, RTLD_NOW | RTLD_LOCAL) != nullptr &&
              CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK &&
              CoRegisterClassObject(kClsid, static_cast<IClassFactory*>(&object), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie) == S_OK &&
              write(parent, "r", 1) == 1;
    char c = 0;
    while (ok && read(parent, &c, 1) > 0) {
    }
    _exit(ok ? 0 : 1);
  }
  void TearDown() override {
    CoUninitialize();
    if (link_ >= 0) close(link_);
    if (child_ > 0) {
      int status = -1;
      waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    SetEnvironmentVariableW(u"XDG_RUNTIME_DIR", zek::Utf8ToUtf16(savedRun_).c_str());
    SetEnvironmentVariableW(u"ZEK_REGISTRY_PATH", zek::Utf8ToUtf16(savedRegistry_).c_str());
    zek::RegistryResetForTesting();
    fs::remove_all(dir_);
  }

  // Twice(21) through a proxy of the object: its result, or the failure.
  HRESULT CallAcross(LONG* r) {
    IComReload* proxy = nullptr;
    HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IComReload,
                                  reinterpret_cast<void**>(&proxy));
    if (FAILED(hr)) return hr;
    hr = proxy->Twice(21, r);
    proxy->Release();
    return hr;
  }

  pid_t child_ = -1;
  int link_ = -1;
  std::string dir_, savedRun_, savedRegistry_;
};

TEST_F(Reload, TablesLeaveWithTheirLibraryAndComeBackWithIt) {
  EXPECT_EQ(zr::FindInterface(IID_IComReload), nullptr);
  LONG r = 0;
  EXPECT_TRUE(FAILED(CallAcross(&r)));  // no proxy without the library

  void* lib = dlopen(ZEK_COM_RELOAD_PS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_NE(zr::FindInterface(IID_IComReload), nullptr);
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_EQ(zr::FindInterface(IID_IComReload), nullptr);  // not the unmapped tables

  lib = dlopen(ZEK_COM_RELOAD_PS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const zr::InterfaceDesc* desc = zr::FindInterface(IID_IComReload);
  ASSERT_NE(desc, nullptr);
  EXPECT_STREQ(desc->name, "IComReload");
  EXPECT_EQ(CallAcross(&r), S_OK);
  EXPECT_EQ(r, 42);
  dlclose(lib);
}

// Two libraries with the same interface: the one loaded last is used, and the
// other again once that one leaves; the listing of every interface shows the
// same one.
TEST(ReloadTable, TheLatestRegistrationIsFoundUntilItLeaves) {
  static constexpr IID kIid = MakeGuid("{5D2F8E17-6C0A-4B93-9E41-0A7B3C5D2E98}");
  const zr::MethodDesc none[] = {{nullptr, 0, false}};
  const zr::InterfaceDesc first{&kIid, "first", 3, none, nullptr, nullptr, nullptr};
  const zr::InterfaceDesc second{&kIid, "second", 3, none, nullptr, nullptr, nullptr};
  const zr::InterfaceDesc* a[] = {&first};
  const zr::InterfaceDesc* b[] = {&second};
  zr::RegisterInterfaces(a, 1);
  zr::RegisterInterfaces(b, 1);
  // The description listed for kIid: null when none is, and null too if it
  // is listed twice.
  auto listed = [] {
    const zr::InterfaceDesc* found = nullptr;
    int times = 0;
    for (const zr::InterfaceDesc* d : zr::RegisteredInterfaces())
      if (IsEqualIID(*d->iid, kIid)) found = d, ++times;
    return times == 1 ? found : nullptr;
  };
  EXPECT_EQ(zr::FindInterface(kIid), &second);
  EXPECT_EQ(listed(), &second);
  zr::UnregisterInterfaces(b, 1);
  EXPECT_EQ(zr::FindInterface(kIid), &first);
  EXPECT_EQ(listed(), &first);
  zr::UnregisterInterfaces(b, 1);  // what is not registered is left alone
  EXPECT_EQ(zr::FindInterface(kIid), &first);
  zr::UnregisterInterfaces(a, 1);
  EXPECT_EQ(zr::FindInterface(kIid), nullptr);
  EXPECT_EQ(listed(), nullptr);
}

}  // namespace
}  // namespace reload
