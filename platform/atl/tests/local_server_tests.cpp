// A toy local server runs the program module: registers its class objects
// suspended, resumes them, activates its own class, serves, and ends by itself
// after the idle time-out once the last reference is gone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_interfaces.h"
#include "toy/toy_local.h"

namespace {

constexpr CLSID CLSID_ZekToyLocal = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0501}");

struct ToyLocal {
  void* lib = dlopen(ZEK_TOY_LOCAL_PATH, RTLD_NOW | RTLD_LOCAL);
  int (*main)(const char16_t*) = reinterpret_cast<int (*)(const char16_t*)>(dlsym(lib, "ZekToyLocalMain"));
  ZekToyLocalState* state =
      reinterpret_cast<ZekToyLocalState* (*)()>(dlsym(lib, "ZekToyLocalGetState"))();
  void (*releaseOwn)() = reinterpret_cast<void (*)()>(dlsym(lib, "ZekToyLocalReleaseOwn"));
  bool (*parse)(const char16_t*, HRESULT*) =
      reinterpret_cast<bool (*)(const char16_t*, HRESULT*)>(dlsym(lib, "ZekToyLocalParse"));
  ~ToyLocal() { dlclose(lib); }
};

HRESULT ActivateAndUse(LONG* value) {
  CComPtr<IZekTestFoo> foo;
  HRESULT hr = foo.CoCreateInstance(CLSID_ZekToyLocal, nullptr, CLSCTX_LOCAL_SERVER);
  if (SUCCEEDED(hr)) foo->Foo(value);
  return hr;
}

TEST(LocalServer, ServesUntilIdleThenEndsByItself) {
  zek::ManualClock clock;
  zek::ScopedClock useClock(clock);
  ToyLocal toy;
  ASSERT_NE(toy.main, nullptr);
  std::atomic<int> exitCode{-1};
  std::thread server([&] { exitCode = toy.main(u"/opt/zek/ZekToyLocal -Embedding"); });
  while (!toy.state->resumed) std::this_thread::yield();

  EXPECT_EQ(toy.state->whileSuspended.load(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(toy.state->ownActivation.load(), S_OK);
  // Its queue exists before the loop starts: the monitor's quit cannot be lost.
  EXPECT_TRUE(toy.state->postedBeforeLoop.load());

  // Nobody has unlocked the module yet: the monitor waits without a limit.
  EXPECT_EQ(clock.TimedWaiters(), 0u);
  clock.Advance(60000);
  LONG v = 0;
  EXPECT_EQ(ActivateAndUse(&v), S_OK);  // a client comes and goes; the server's own object remains
  EXPECT_EQ(v, 77);
  EXPECT_EQ(clock.TimedWaiters(), 0u);

  // The last reference goes: the idle time-out starts.
  toy.releaseOwn();
  clock.WaitForTimedWaiters(1);
  clock.Advance(4999);
  clock.Advance(1);
  while (!toy.state->loopEnded) std::this_thread::yield();
  // Class objects revoked, then the pause before the program returns.
  EXPECT_EQ(ActivateAndUse(&v), REGDB_E_CLASSNOTREG);
  clock.WaitForTimedWaiters(1);
  EXPECT_EQ(exitCode.load(), -1);
  clock.Advance(1000);
  server.join();
  EXPECT_EQ(exitCode.load(), S_OK);
}

class LocalServerCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-local-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("ZEK_REGISTRY_PATH", dir_.c_str(), 1);
    zek::RegistryResetForTesting();
  }
  void TearDown() override {
    unsetenv("ZEK_REGISTRY_PATH");
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

bool Registered() {
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(u"ZekToy.Local", &clsid));
}

TEST_F(LocalServerCommandLine, RegServerAndUnregServerWords) {
  ToyLocal toy;
  struct Case {
    const char16_t* commandLine;
    bool serves;
    bool registeredAfter;
  };
  const Case cases[] = {
      {u"/opt/zek/ZekToyLocal /RegServer", false, true},
      {u"/opt/zek/ZekToyLocal /UNREGSERVER", false, false},
      {u"/opt/zek/ZekToyLocal -regserver", false, true},
      {u"/opt/zek/ZekToyLocal -Embedding", true, true},
      {u"/opt/zek/ZekToyLocal /RegServerNow", true, true},
      {u"/opt/zek/ZekToyLocal unregserver", true, true},
      {u"/opt/zek/ZekToyLocal -Embedding -UnregServer", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.commandLine));
    HRESULT hr = E_FAIL;
    EXPECT_EQ(toy.parse(c.commandLine, &hr), c.serves);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Registered(), c.registeredAfter);
  }
}

}  // namespace
