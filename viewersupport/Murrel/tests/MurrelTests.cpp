// Modal dialog support as the viewer's components meet it: windows on their
// own threads, whose procedures call the service back while it changes them.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>
#include <winuser.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <framework/testing/com_checks.h>

#include <Murrel.h>

namespace {

constexpr UINT kStop = WM_USER + 1;
IVykMurrel* g_murrel = nullptr;  // what the window procedures call

LRESULT OwnedProc(HWND, UINT message, WPARAM, LPARAM) {
  // An owner that asks the service while its window is being enabled or
  // disabled: the service must not hold its lock then.
  if (message == WM_ENABLE && g_murrel) {
    HWND parent = nullptr;
    g_murrel->GetDialogParent(&parent);
  }
  if (message == kStop) PostQuitMessage(0);
  return 0;
}

void RegisterOwnedClass() {
  static bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &OwnedProc;
    wc.lpszClassName = u"ZekTestOwned";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
}

// A thread owning windows (a caption each; a dialog names its parent's index),
// pumping until it is destroyed; its windows go with it.
class Owner {
 public:
  struct Spec {
    const char16_t* caption;
    int parent = -1;
  };
  explicit Owner(std::vector<Spec> specs) {
    RegisterOwnedClass();
    std::promise<std::vector<HWND>> made;
    auto future = made.get_future();
    thread_ = std::thread([&made, specs] {
      std::vector<HWND> windows;
      for (const Spec& s : specs)
        windows.push_back(CreateWindowExW(0, u"ZekTestOwned", s.caption, 0, 0, 0, 10, 10,
                                          s.parent < 0 ? nullptr : windows[s.parent], nullptr, nullptr, nullptr));
      made.set_value(windows);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    windows_ = future.get();
  }
  ~Owner() {
    PostMessageW(windows_[0], kStop, 0, 0);
    thread_.join();
  }
  HWND operator[](size_t i) const { return windows_[i]; }

 private:
  std::thread thread_;
  std::vector<HWND> windows_;
};

class Murrel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(server_.Register(ZEK_MURREL_PATH, "murrel-test"), S_OK); }
  static void TearDownTestSuite() { server_.Remove(); }

  void SetUp() override {
    ASSERT_EQ(murrel_.CoCreateInstance(CLSID_VykMurrel, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    g_murrel = murrel_;
    TakeErrorInfo();  // nothing left over from an earlier test
  }
  void TearDown() override { g_murrel = nullptr; }

  // The report of the last call on this thread (empty: none).
  static std::u16string Reported() { return TakeErrorInfo().description; }

  static inline PrivateServerRegistration server_;
  CComPtr<IVykMurrel> murrel_;
};

TEST_F(Murrel, RegistersProxyAppIdClassAndProgIds) {
  const std::u16string key = u"CLSID\\{C80E90B7-5479-4653-B8D6-6FFE680CB16E}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"VykMurrel Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Free");
  EXPECT_EQ(ReadClassesRootValue(key, u"AppID"), u"{D66EF56A-F5A2-46B8-B246-5F289297A675}");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\TypeLib", nullptr), u"{6AB0D7EB-6296-45D0-ACB1-FC7DAB1793FF}");
  EXPECT_EQ(ReadClassesRootValue(u"AppID\\{D66EF56A-F5A2-46B8-B246-5F289297A675}", nullptr), u"Murrel");
  EXPECT_EQ(ReadClassesRootValue(u"Murrel.VykMurrel\\CurVer", nullptr), u"Murrel.VykMurrel.1");
  EXPECT_EQ(ReadClassesRootValue(u"Interface\\{62EE4106-E360-45B0-B4E4-5B0F52F77867}\\ProxyStubClsid32", nullptr),
            u"{62EE4106-E360-45B0-B4E4-5B0F52F77867}");
}

TEST_F(Murrel, DialogsMakeTheRegisteredWindowsOfOtherThreadsModal) {
  Owner first({{u"Main"}, {u"Dialog", 0}, {u"Second dialog", 0}});
  Owner second({{u"Other main"}});
  const HWND a = first[0], b = second[0], dialog = first[1], inner = first[2];
  EXPECT_EQ(murrel_->AddWindowHandle(a), S_OK);
  EXPECT_EQ(murrel_->AddWindowHandle(b), S_OK);

  EXPECT_EQ(murrel_->AddDialogAsModal(dialog), S_OK);
  EXPECT_FALSE(IsWindowEnabled(a));
  EXPECT_FALSE(IsWindowEnabled(b));
  EXPECT_TRUE(IsWindowEnabled(dialog));

  EXPECT_EQ(murrel_->AddDialogAsModal(inner), S_OK);  // stacked: the first dialog is disabled
  EXPECT_FALSE(IsWindowEnabled(dialog));
  EXPECT_TRUE(IsWindowEnabled(inner));
  EXPECT_EQ(murrel_->RemoveDialogAsModal(), S_OK);
  EXPECT_TRUE(IsWindowEnabled(dialog));
  EXPECT_FALSE(IsWindowEnabled(a));
  EXPECT_FALSE(IsWindowEnabled(b));

  SetFocus(nullptr);
  EXPECT_EQ(murrel_->RemoveDialogAsModal(), S_OK);  // the last: everything enabled, the parent focused
  EXPECT_TRUE(IsWindowEnabled(a));
  EXPECT_TRUE(IsWindowEnabled(b));
  EXPECT_EQ(GetFocus(), a);
  EXPECT_EQ(Reported(), u"");

  EXPECT_EQ(murrel_->RemoveDialogAsModal(), S_OK);
  EXPECT_EQ(Reported(), u"Dialog handle not present in the modal dialogs collection");
  murrel_->RemoveWindowHandle(a);
  murrel_->RemoveWindowHandle(b);
}

// A window whose thread is busy: it takes no sent message until Pump.
class BusyOwner {
 public:
  BusyOwner() {
    RegisterOwnedClass();
    std::promise<HWND> made;
    auto future = made.get_future();
    thread_ = std::thread([this, &made] {
      HWND w = CreateWindowExW(0, u"ZekTestOwned", u"Busy main", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      made.set_value(w);
      pump_.get_future().wait();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    window_ = future.get();
  }
  ~BusyOwner() {
    Pump();
    PostMessageW(window_, kStop, 0, 0);
    thread_.join();
  }
  void Pump() {
    if (!pumping_) pump_.set_value();
    pumping_ = true;
  }
  HWND window() const { return window_; }

 private:
  std::promise<void> pump_;
  bool pumping_ = false;
  std::thread thread_;
  HWND window_ = nullptr;
};

// Main window M busy; thread A adds d1 (disable M, enable d1) and is held in
// disabling M; this thread adds d2 (disable d1, enable d2), done at once; then M
// pumps and A goes on with "enable d1". The stack [d1, d2] must end with only
// d2 enabled.
TEST_F(Murrel, OverlappingCallsEndInTheStateOfTheLastDecision) {
  Owner dialogs({{u"Dialog one"}, {u"Dialog two"}});
  BusyOwner main;
  const HWND m = main.window(), d1 = dialogs[0], d2 = dialogs[1];
  ASSERT_EQ(murrel_->AddWindowHandle(m), S_OK);
  IVykMurrel* service = murrel_;
  std::thread a([service, d1] { service->AddDialogAsModal(d1); });
  while (IsWindowEnabled(m)) std::this_thread::yield();  // A is sending WM_ENABLE to the busy thread
  ASSERT_EQ(murrel_->AddDialogAsModal(d2), S_OK);
  EXPECT_FALSE(IsWindowEnabled(d1));
  EXPECT_TRUE(IsWindowEnabled(d2));
  main.Pump();
  a.join();
  EXPECT_FALSE(IsWindowEnabled(m));
  EXPECT_FALSE(IsWindowEnabled(d1));
  EXPECT_TRUE(IsWindowEnabled(d2));

  EXPECT_EQ(murrel_->RemoveDialogAsModal(), S_OK);
  EXPECT_TRUE(IsWindowEnabled(d1));
  EXPECT_EQ(murrel_->RemoveDialogAsModal(), S_OK);
  EXPECT_TRUE(IsWindowEnabled(m));
  murrel_->RemoveWindowHandle(m);
}

TEST_F(Murrel, ADialogDestroyedUnremovedIsPurgedAndTheWindowsComeBack) {
  for (bool byAdding : {true, false}) {
    Owner owner({{u"Main"}});
    {
      Owner dialogs({{u"Dialog"}});
      murrel_->AddWindowHandle(owner[0]);
      murrel_->AddDialogAsModal(dialogs[0]);
      EXPECT_FALSE(IsWindowEnabled(owner[0]));
    }  // the dialog's thread ends: the dialog is gone, still on the stack
    EXPECT_FALSE(IsWindowEnabled(owner[0]));
    if (byAdding)
      murrel_->AddWindowHandle(owner[0]);
    else
      murrel_->RemoveWindowHandle(owner[0]);
    EXPECT_TRUE(IsWindowEnabled(owner[0])) << byAdding;
    murrel_->RemoveWindowHandle(owner[0]);
  }
}

TEST_F(Murrel, WindowsAreListedOnceAndUnknownOnesAreReported) {
  const std::u16string longCaption(1100, u'x');
  Owner owner({{u"Main"}, {u""}, {longCaption.c_str()}});
  murrel_->AddWindowHandle(owner[0]);
  murrel_->AddWindowHandle(owner[0]);
  murrel_->RemoveWindowHandle(owner[0]);
  EXPECT_EQ(Reported(), u"");

  const std::u16string prefix = u"Window handle not present in top level windows collection, the window caption is: ";
  struct Case {
    HWND window;
    std::u16string report;
  };
  const Case cases[] = {
      {owner[0], prefix + u"Main"},  // listed once: the second removal finds nothing
      {owner[1], u"Unknown window handle not present in top level windows collection"},
      {owner[2], prefix + longCaption},  // cut: the trace line of the report holds 1024 units
      {reinterpret_cast<HWND>(0x7777), u"Unknown window handle not present in top level windows collection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murrel_->RemoveWindowHandle(c.window), S_OK);
    const std::u16string got = Reported();
    if (c.report.size() < 1024) {
      EXPECT_EQ(got, c.report);
    } else {
      EXPECT_GT(got.size(), prefix.size() + 100);
      EXPECT_LT(got.size(), 1024u);
      EXPECT_EQ(got, c.report.substr(0, got.size()));
    }
  }

  EXPECT_EQ(murrel_->AddWindowHandle(reinterpret_cast<HWND>(0x7777)), S_OK);
  EXPECT_EQ(Reported(), u"Invalid window handle");
  EXPECT_EQ(murrel_->AddDialogAsModal(nullptr), S_OK);
  const ErrorSeen seen = TakeErrorInfo();
  EXPECT_EQ(seen.description, u"Invalid dialog handle");
  EXPECT_EQ(seen.source, u"CVykMurrel::AddDialogAsModal");
}

TEST_F(Murrel, TheDialogParentIsTheDesktopUntilOneIsSet) {
  Owner owner({{u"Main"}});
  HWND parent = nullptr;
  EXPECT_EQ(murrel_->GetDialogParent(&parent), S_OK);
  EXPECT_EQ(parent, GetDesktopWindow());
  murrel_->SetDialogParent(owner[0]);
  CComPtr<IVykMurrel> other;  // every object shares the one state
  ASSERT_EQ(other.CoCreateInstance(CLSID_VykMurrel, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  EXPECT_EQ(other->GetDialogParent(&parent), S_OK);
  EXPECT_EQ(parent, owner[0]);
  murrel_->SetDialogParent(nullptr);
  EXPECT_EQ(murrel_->GetDialogParent(&parent), S_OK);
  EXPECT_EQ(parent, GetDesktopWindow());
  EXPECT_EQ(murrel_->GetDialogParent(nullptr), E_POINTER);
}

}  // namespace
