// The view builder as the viewer meets it: registered with the reference keeper
// into a private registry store, asked for apartments through COM, with
// windows made inside those apartments by a test class.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>
#include <winuser.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>
#include <zek/testing/thread_start.h>

#include <Bilwen.h>

namespace {

constexpr UINT kSync = WM_USER + 9;
constexpr UINT kAnnouncement = 0x8193;

class Bilwen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(server_.Register(ZEK_BILWEN_PATH, "bilwen-test"), S_OK);
    void* tolvar = dlopen(ZEK_TOLVAR_PATH, RTLD_NOW | RTLD_LOCAL);  // into the same store
    ASSERT_NE(tolvar, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(tolvar, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
  }
  static void TearDownTestSuite() { server_.Remove(); }

  static inline PrivateServerRegistration server_;
};

CComPtr<IZekViewBuilder> MakeBuilder() {
  CComPtr<IZekViewBuilder> builder;
  EXPECT_EQ(builder.CoCreateInstance(CLSID_ZekViewBuilder, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return builder;
}

// What the windows of an apartment saw, and how they answer.
struct WindowLog {
  std::mutex lock;
  std::vector<std::pair<HWND, MSG>> seen;
  LRESULT parentAnswer = 0;  // to the key offer 0x13FF
  LRESULT viewerAnswer = 0;  // to the key offer 0x37F
  HANDLE synced = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  std::vector<std::pair<HWND, MSG>> Take() {
    std::lock_guard g(lock);
    return std::exchange(seen, {});
  }
};
WindowLog g_log;

LRESULT PaneProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kSync) {
    SetEvent(g_log.synced);
    return 0;
  }
  if (message == WM_CREATE || message == WM_ENABLE) return 0;
  std::lock_guard g(g_log.lock);
  g_log.seen.push_back({window, MSG{window, message, wParam, lParam, 0, {}}});
  if (message == 0x13FF) return g_log.parentAnswer;
  if (message == 0x37F) return g_log.viewerAnswer;
  return 0;
}

// Windows made on the thread that creates through this class object: the
// viewer's main window, a pane in it and a child of the pane.
struct ApartmentWindows {
  HWND viewer = nullptr, pane = nullptr, child = nullptr;
  DWORD thread = 0;
};

class WindowMakerFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID, void** ppv) override {
    *ppv = nullptr;
    made.thread = GetCurrentThreadId();
    made.viewer = CreateWindowExW(0, u"Tesquel ImageViewer", u"Viewer", 0, 100, 100, 800, 600, nullptr, nullptr,
                                  nullptr, nullptr);
    made.pane = CreateWindowExW(0, u"ZekTestPane", nullptr, WS_CHILD, 10, 20, 300, 300, made.viewer, nullptr, nullptr,
                                nullptr);
    made.child = CreateWindowExW(0, u"ZekTestPane", nullptr, WS_CHILD, 5, 5, 100, 100, made.pane, nullptr, nullptr,
                                 nullptr);
    return CLASS_E_CLASSNOTAVAILABLE;  // nothing to hand back: the windows are the point
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  ApartmentWindows made;
};

const CLSID kWindowMaker = {0x5a1e0002, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 9}};

// Makes the windows inside the keeper's apartment.
ApartmentWindows MakeWindowsIn(IVyKTolvar* keeper) {
  static bool registered = [] {
    for (const char16_t* name : {u"Tesquel ImageViewer", u"ZekTestPane"}) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &PaneProc;
      wc.lpszClassName = name;
      RegisterClassW(&wc);
    }
    return true;
  }();
  (void)registered;
  WindowMakerFactory factory;
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(kWindowMaker, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  IUnknown* none = nullptr;
  EXPECT_EQ(keeper->CreateObjectExplicit(kWindowMaker, IID_IUnknown, reinterpret_cast<void**>(&none)),
            CLASS_E_CLASSNOTAVAILABLE);
  CoRevokeClassObject(cookie);
  return factory.made;
}

// Posts a message to a window of the apartment and waits until the apartment's
// loop got past it.
void Sync(HWND window) {
  PostMessageW(window, kSync, 0, 0);
  ASSERT_EQ(WaitForSingleObject(g_log.synced, 10000), WAIT_OBJECT_0);
}
void PostAndSync(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  PostMessageW(window, message, wParam, lParam);
  Sync(window);
}

TEST_F(Bilwen, RegistersProxyAppIdClassAndProgIds) {
  const std::u16string key = u"CLSID\\{5F834C1E-1F4F-45B4-99CB-4EF1508E0B4D}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"ZekViewBuilder Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Free");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"{C8572F86-1993-470b-BC85-2EE74D5019D6}");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\TypeLib", nullptr), u"{1278710F-7617-4E0D-87CB-A2D2BDC9D887}");
  EXPECT_EQ(ReadClassesRootValue(u"AppID\\{C8572F86-1993-470b-BC85-2EE74D5019D6}", nullptr), u"Bilwen");
  EXPECT_EQ(ReadClassesRootValue(u"Bilwen.ZekViewBuilder\\CurVer", nullptr), u"Bilwen.ZekViewBuilder.1");
  EXPECT_EQ(ReadClassesRootValue(u"Interface\\{962882D8-3C9F-49D0-AF12-9D8BE49BB49B}\\ProxyStubClsid32", nullptr),
            u"{962882D8-3C9F-49D0-AF12-9D8BE49BB49B}");
}

TEST_F(Bilwen, KeepersLiveOnTheirOwnThreadsAndStopEndsTheBuilder) {
  FakeTraceService service;
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  ASSERT_NE(builder, nullptr);
  CComPtr<IVyKTolvar> first, second;
  ASSERT_EQ(builder->CreateSTATolvar(&first), S_OK);
  ASSERT_EQ(builder->CreateSTATolvar(&second), S_OK);
  const ApartmentWindows a = MakeWindowsIn(first);
  const ApartmentWindows b = MakeWindowsIn(second);
  EXPECT_NE(a.thread, b.thread);
  EXPECT_NE(a.thread, GetCurrentThreadId());
  EXPECT_EQ(GetWindowThreadProcessId(a.child, nullptr), a.thread);

  first.Release();  // ends only the first apartment's loop (its thread goes back to the pool)
  HICON icon = reinterpret_cast<HICON>(1);
  EXPECT_EQ(second->GetIcon(&icon), S_OK);
  EXPECT_EQ(icon, nullptr);
  second.Release();

  // Both loops ended: the pool's threads all stop in time.
  Traces().Clear();
  EXPECT_EQ(builder->Stop(), S_OK);
  const auto lines = Traces().WideLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Unhooking STA Threads..."), std::string::npos);
  EXPECT_NE(lines[1].find("Releasing STA Thread Pool..."), std::string::npos);
  EXPECT_NE(lines[2].find("Stopping STA Threads successfully done in "), std::string::npos);

  CComPtr<IVyKTolvar> late;
  EXPECT_EQ(builder->CreateSTATolvar(&late), E_OUTOFMEMORY);
  EXPECT_EQ(TakeErrorInfo().description, u"Unable to create new STA apartment. ViewBuilder has been stopped.");
  EXPECT_EQ(builder->Stop(), S_OK);  // again: nothing left to stop
  builder.Release();

  // The next first object has a new pool.
  builder = MakeBuilder();
  ASSERT_EQ(builder->CreateSTATolvar(&late), S_OK);
}

// A job queued just before Stop, whose thread reaches the builder only after
// Stop took the hooks and the pool out: it makes no apartment, the caller hears
// of the stop, and the stop ends in time with no hook left behind.
TEST_F(Bilwen, AJobQueuedJustBeforeStopMakesNoApartment) {
  FakeTraceService service;
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  std::promise<void> jobStarted, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  Traces().onWide = [&](const std::u16string& line) {
    if (line.find(u"Bilwen: start of creation job ") != std::u16string::npos && !held.exchange(true)) {
      jobStarted.set_value();
      released.wait();
    }
  };
  auto created = std::async(std::launch::async, [&] {
    CComPtr<IVyKTolvar> keeper;
    const HRESULT hr = builder->CreateSTATolvar(&keeper);
    return std::make_tuple(hr, TakeErrorInfo().description, keeper);
  });
  jobStarted.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] {
    const HRESULT hr = builder->Stop();
    return std::make_pair(hr, TakeErrorInfo().description);
  });
  // Stop has taken the hooks and the pool out once it announces the release.
  auto announced = [] {
    for (const std::string& line : Traces().WideLines())
      if (line.find("Releasing STA Thread Pool...") != std::string::npos) return true;
    return false;
  };
  while (!announced()) std::this_thread::yield();
  release.set_value();
  auto [hr, text, keeper] = created.get();
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(text, u"Unable to create new STA apartment. ViewBuilder has been stopped.");
  EXPECT_EQ(keeper, nullptr);
  keeper.Release();  // had an apartment been made, it ends here
  auto [stopHr, stopText] = stopped.get();
  EXPECT_EQ(stopHr, S_OK);
  EXPECT_EQ(stopText, u"");
  bool done = false;
  for (const std::string& line : Traces().WideLines())
    done |= line.find("Stopping STA Threads successfully done in ") != std::string::npos;
  EXPECT_TRUE(done);
  Traces().onWide = nullptr;
}

TEST_F(Bilwen, KeyMessagesAreOfferedToTheParentThenToTheViewerWindow) {
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  CComPtr<IVyKTolvar> keeper;
  ASSERT_EQ(builder->CreateSTATolvar(&keeper), S_OK);
  const ApartmentWindows w = MakeWindowsIn(keeper);
  struct Case {
    LRESULT parentAnswer;
    bool viewerEnabled;
    LRESULT viewerAnswer;
    bool viewerAsked;
    bool dispatched;
  };
  const Case cases[] = {
      {1, true, 1, false, false},  // the parent took it
      {0, true, 1, true, false},   // the viewer took it
      {0, true, 0, true, true},    // nobody took it
      {0, false, 1, false, true},  // a disabled viewer is not asked
  };
  for (const Case& c : cases) {
    g_log.parentAnswer = c.parentAnswer;
    g_log.viewerAnswer = c.viewerAnswer;
    EnableWindow(w.viewer, c.viewerEnabled);
    g_log.Take();
    PostAndSync(w.child, WM_KEYDOWN, 0x41, 0);
    bool parentAsked = false, viewerAsked = false, dispatched = false;
    for (auto& [window, msg] : g_log.Take()) {
      parentAsked |= window == w.pane && msg.message == 0x13FF;
      viewerAsked |= window == w.viewer && msg.message == 0x37F;
      dispatched |= window == w.child && msg.message == WM_KEYDOWN;
      if (msg.message == 0x13FF || msg.message == 0x37F) {
        EXPECT_NE(msg.lParam, 0);  // the key message's record
      }
    }
    EXPECT_TRUE(parentAsked);
    EXPECT_EQ(viewerAsked, c.viewerAsked) << c.parentAnswer << c.viewerEnabled << c.viewerAnswer;
    EXPECT_EQ(dispatched, c.dispatched) << c.parentAnswer << c.viewerEnabled << c.viewerAnswer;
  }
  // A message that is not a key message is dispatched without offers.
  PostAndSync(w.child, WM_USER + 20, 0, 0);
  auto seen = g_log.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second.message, static_cast<UINT>(WM_USER + 20));
  g_log.parentAnswer = g_log.viewerAnswer = 0;
}

TEST_F(Bilwen, ALeftButtonReleaseIsAnnouncedWithTheKeysDownAndStillDelivered) {
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  CComPtr<IVyKTolvar> keeper;
  ASSERT_EQ(builder->CreateSTATolvar(&keeper), S_OK);
  const ApartmentWindows w = MakeWindowsIn(keeper);
  struct Case {
    std::vector<int> down;
    bool swapped;
    WPARAM flags;
  };
  const Case cases[] = {
      {{VK_SHIFT}, false, MK_SHIFT},
      {{VK_LBUTTON, VK_CONTROL}, false, MK_LBUTTON | MK_CONTROL},
      {{VK_RBUTTON}, true, MK_LBUTTON},  // swapped: the physical right button is the left
      {{VK_LBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2}, true, MK_RBUTTON | MK_MBUTTON | MK_XBUTTON1 | MK_XBUTTON2},
  };
  for (const Case& c : cases) {
    zek::ui::ResetInputState();
    for (int vk : c.down) zek::ui::SetKeyDown(vk, true);
    zek::ui::SetMouseButtonsSwapped(c.swapped);
    g_log.Take();
    PostAndSync(w.child, WM_LBUTTONUP, 0, MAKELPARAM(7, 9));
    Sync(w.child);  // the announcement was posted behind the first sync
    auto seen = g_log.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second.message, static_cast<UINT>(WM_LBUTTONUP));
    EXPECT_EQ(seen[1].second.message, kAnnouncement);
    EXPECT_EQ(seen[1].first, w.child);
    EXPECT_EQ(seen[1].second.wParam, c.flags);
    EXPECT_EQ(seen[1].second.lParam, MAKELPARAM(7, 9));  // back in the child's client coordinates
  }
  // Other mouse messages are passed on without an announcement.
  PostAndSync(w.child, WM_MOUSEMOVE, 0, 0);
  Sync(w.child);
  auto seen = g_log.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second.message, static_cast<UINT>(WM_MOUSEMOVE));
  zek::ui::ResetInputState();
}

TEST_F(Bilwen, AFailingHookInstallGivesAnErrorNotAHang) {
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  zek::ui::SetHookFailure(ERROR_NOT_ENOUGH_MEMORY);
  CComPtr<IVyKTolvar> keeper;
  EXPECT_EQ(builder->CreateSTATolvar(&keeper), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(TakeErrorInfo().description,
            u"Failed to create an sequence viewport and all its controls and image viewports");
  EXPECT_EQ(keeper, nullptr);
  zek::ui::SetHookFailure(0);
  EXPECT_EQ(builder->CreateSTATolvar(&keeper), S_OK);  // the pool thread went back to the pool
  EXPECT_EQ(builder->CreateSTATolvar(nullptr), E_POINTER);
}

// A pool that cannot start the thread a job needs refuses the job: the caller
// gets the error at once instead of waiting for a job that never runs.
TEST_F(Bilwen, ARefusedJobGivesAnErrorNotAHang) {
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  struct NoThreads {
    NoThreads() { zek::testing::FailCreateThread(ERROR_NOT_ENOUGH_MEMORY); }
    ~NoThreads() { zek::testing::FailCreateThread(0); }
  };
  {
    NoThreads noThreads;
    CComPtr<IVyKTolvar> keeper;
    EXPECT_EQ(builder->CreateSTATolvar(&keeper), E_OUTOFMEMORY);
    EXPECT_EQ(TakeErrorInfo().description, u"Not enough memory for create a new ThreadHandler");
    EXPECT_EQ(keeper, nullptr);
  }
  CComPtr<IVyKTolvar> keeper;
  EXPECT_EQ(builder->CreateSTATolvar(&keeper), S_OK);  // threads start again
}

// The last stop used to run under the view builder lock, which the apartment's
// mouse hook needs on every click, and abandoned threads then used the freed pool.
TEST_F(Bilwen, StopGivesUpOnAPumpingApartmentAndThatApartmentEndsSafelyLater) {
  CComPtr<IZekViewBuilder> builder = MakeBuilder();
  CComPtr<IVyKTolvar> keeper;
  ASSERT_EQ(builder->CreateSTATolvar(&keeper), S_OK);
  const ApartmentWindows w = MakeWindowsIn(keeper);
  std::atomic<bool> clicking{true};
  std::thread clicker([&] {
    while (clicking) {
      PostMessageW(w.child, WM_LBUTTONUP, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // off the test clock
    }
  });

  zek::ManualClock clock;
  std::future<std::pair<HRESULT, std::u16string>> stopped;
  {
    zek::ScopedClock scoped{clock};
    stopped = std::async(std::launch::async, [&] {
      HRESULT hr = builder->Stop();
      return std::make_pair(hr, TakeErrorInfo().description);
    });
    clock.WaitForTimedWaiters(1);  // the stop's wait for its threads (or an idle worker's)
    clock.Advance(5000);
    while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.Advance(5000);
    auto [hr, text] = stopped.get();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(text, u"One Thread from thread-pool still alive, exit anyways...");
  }
  Sleep(20);  // clicks keep arriving at the apartment, which pumps on
  clicking = false;
  clicker.join();
  PostAndSync(w.child, WM_USER + 21, 0, 0);
  keeper.Release();  // the apartment ends now, long after its pool was given up
  for (int i = 0; i < 1000 && IsWindow(w.viewer); ++i) Sleep(5);
  EXPECT_FALSE(IsWindow(w.viewer));
  g_log.Take();
}

}  // namespace
