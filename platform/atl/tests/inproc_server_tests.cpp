// A toy in-process server library: registered into a temporary registry store,
// activated by CLSID and by ProgID, refused once unregistered, unloaded when
// DllCanUnloadNow allows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_interfaces.h"

#include <win32/env.h>

namespace {

constexpr CLSID CLSID_ZekToyThing = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0401}");

std::u16string ReadDefault(const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
  char16_t buf[1024] = {};
  DWORD cb = sizeof buf - 2;
  LSTATUS st = RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

class InprocServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-inproc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("ZEK_REGISTRY_PATH", dir_.c_str(), 1);
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  // Runs one of the library's registration exports, as a registration tool would.
  static HRESULT CallExport(const char* name) {
    void* lib = dlopen(ZEK_TOY_INPROC_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
    HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(lib);
    return hr;
  }
  std::string dir_;
};

TEST_F(InprocServerTest, RegisteredActivatedUnloadedUnregistered) {
  CComPtr<IZekTestFoo> foo;
  EXPECT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  std::u16string clsidKey = u"CLSID\\" + zek::GuidToString(CLSID_ZekToyThing);
  // %MODULE% is the library's own full path.
  EXPECT_EQ(ReadDefault(clsidKey + u"\\InprocServer32"),
            zek::Utf8ToUtf16(std::filesystem::canonical(ZEK_TOY_INPROC_PATH).string()));
  EXPECT_EQ(ReadDefault(u"AppID\\{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A04A0}"), u"ZekToy");

  CLSID clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(u"ZekToy.Thing", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZekToyThing);
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_ZekToyThing, &progid), S_OK);
  EXPECT_EQ(std::u16string(progid), u"ZekToy.Thing.1");
  CoTaskMemFree(progid);

  // By CLSID and by ProgID: one library, loaded once.
  ASSERT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  CComPtr<IZekTestFoo> byProgId;
  ASSERT_EQ(byProgId.CoCreateInstance(u"ZekToy.Thing", nullptr, CLSCTX_ALL), S_OK);
  LONG v = 0;
  foo->Foo(&v);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(zek::LoadedInprocServerCount(), 1u);
  EXPECT_EQ(zek::GetEnvironmentString("ZEK_TOY_INPROC_CLASS"), "started");

  // Not aggregatable.
  CComPtr<IUnknown> inner;
  EXPECT_EQ(CoCreateInstance(CLSID_ZekToyThing, foo, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);

  // Objects alive: the library stays, even when unloading is forced.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(zek::LoadedInprocServerCount(), 1u);
  foo.Release();
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(zek::LoadedInprocServerCount(), 1u);
  byProgId.Release();
  // Unloaded once it has stayed unused over two passes, and then really unmapped.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(zek::LoadedInprocServerCount(), 1u);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(zek::LoadedInprocServerCount(), 0u);
  EXPECT_EQ(zek::GetEnvironmentString("ZEK_TOY_INPROC_CLASS"), "ended");  // class term ran at unload
  EXPECT_EQ(dlopen(ZEK_TOY_INPROC_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);

  ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
  EXPECT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromProgID(u"ZekToy.Thing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(ReadDefault(u"AppID\\{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A04A0}"), u"<no key>");
}

// Without a delay of its own, a library is unloaded only after it has stayed
// unused for ten minutes: a thread whose last Release unlocked the module may
// still be returning through the library's code.
TEST_F(InprocServerTest, AnUnusedLibraryStaysForTheUnloadDelay) {
  zek::ManualClock clock;
  zek::ScopedClock useClock(clock);
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  {
    CComPtr<IZekTestFoo> foo;
    ASSERT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  }
  CoFreeUnusedLibraries();
  CoFreeUnusedLibraries();
  clock.Advance(10 * 60 * 1000 - 1);
  CoFreeUnusedLibraries();
  EXPECT_EQ(zek::LoadedInprocServerCount(), 1u);
  clock.Advance(1);
  CoFreeUnusedLibraries();
  EXPECT_EQ(zek::LoadedInprocServerCount(), 0u);
}

// Threads activating while another frees unused libraries: no call may run in a
// library unloaded under it. A crash or hang kills the child.
TEST_F(InprocServerTest, ActivationsRacingUnloadsNeverRunUnloadedCode) {
#if defined(__SANITIZE_THREAD__)
  // It cannot see the loader's own lock, which orders a library's teardown at
  // unload before its construction when loaded again at the same address.
  GTEST_SKIP() << "ThreadSanitizer reports unload and reload of a library as a race";
#endif
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  EXPECT_EXIT(
      {
        alarm(120);
        std::atomic<int> running{3};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
          threads.emplace_back([&] {
            for (int n = 0; n < 1500; ++n) {
              CComPtr<IZekTestFoo> foo;
              if (foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER) != S_OK) _exit(2);
              LONG v = 0;
              if (foo->Foo(&v) != S_OK || v != 42) _exit(3);
            }
            --running;
          });
        }
        threads.emplace_back([&] {
          while (running > 0) CoFreeUnusedLibraries();
        });
        for (auto& t : threads) t.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A library path registered as an expandable string names the library through
// the environment.
TEST_F(InprocServerTest, ExpandableLibraryPathIsExpanded) {
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  std::filesystem::path library = std::filesystem::canonical(ZEK_TOY_INPROC_PATH);
  setenv("ZEK_TOY_FOLDER", library.parent_path().c_str(), 1);
  std::u16string path = u"%ZEK_TOY_FOLDER%/" + zek::Utf8ToUtf16(library.filename().string());
  HKEY k = nullptr;
  std::u16string key = u"CLSID\\" + zek::GuidToString(CLSID_ZekToyThing) + u"\\InprocServer32";
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
  CComPtr<IZekTestFoo> foo;
  EXPECT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  unsetenv("ZEK_TOY_FOLDER");
}

TEST_F(InprocServerTest, MissingLibraryIsReported) {
  HKEY k = nullptr;
  std::u16string path = u"CLSID\\" + zek::GuidToString(CLSID_ZekToyThing) + u"\\InprocServer32";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const char16_t missing[] = u"/nonexistent/libNothing.so";
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing);
  RegCloseKey(k);
  CComPtr<IZekTestFoo> foo;
  EXPECT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_INPROC_SERVER), CO_E_DLLNOTFOUND);
  // A local-server-only request does not load libraries.
  EXPECT_EQ(foo.CoCreateInstance(CLSID_ZekToyThing, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
}

}  // namespace
