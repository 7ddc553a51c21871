/*
 * Exercises windows, messages, mouse hooks and input state through the Win32 calls, mostly across
 * threads. Windows of the recorder class log what reaches them and on which thread, and
 * WindowThread supplies a window whose owner is not the test thread, so a send has to cross over
 * and come back. The hook test keeps its own log, filled by two chained hook procedures. These
 * logs and the input state are globals that outlive a test, so the tests reset them before relying
 * on their contents.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <winuser.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPingBack = WM_USER + 2;
constexpr UINT kStop = WM_USER + 3;

// One call of RecordingProc; `thread` is the thread the procedure ran on, which shows whether a
// sent message was handled by the window's owner or by the sender.
struct Seen {
  UINT message;
  WPARAM wParam;
  DWORD thread;
};
std::mutex g_seenLock;
std::vector<Seen> g_seen;
HWND g_peer = nullptr;  // where kPingBack is sent from inside kPing

LRESULT RecordingProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  {
    // Held only for the push. With g_peer set, the send below waits while another thread runs this
    // same procedure and takes the same lock, so keeping it would deadlock.
    std::lock_guard g(g_seenLock);
    g_seen.push_back({message, wParam, GetCurrentThreadId()});
  }
  if (message == kPing && g_peer) return SendMessageW(g_peer, kPingBack, 0, 0) + 1;
  if (message == kPingBack) return 40;
  if (message == kStop) PostQuitMessage(0);
  return message == kPing ? 7 : 0;
}

// Several tests register the same name in one process, so the result of RegisterClassW is dropped:
// a name that is already there is no failure here.
void RegisterOnce(LPCWSTR name, WNDPROC proc) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClassW(&wc);
}

// A thread owning one window of `cls`, pumping until kStop.
class WindowThread {
 public:
  // Returns only once the new thread has created its window, so window() can be used at once. The
  // wait also keeps `made`, captured by reference, alive until its value is set.
  explicit WindowThread(LPCWSTR cls, HWND parent = nullptr) {
    std::promise<HWND> made;
    auto f = made.get_future();
    thread_ = std::thread([&made, cls, parent] {
      made.set_value(CreateWindowExW(0, cls, u"Owner's", 0, 100, 50, 10, 10, parent, nullptr, nullptr, nullptr));
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    window_ = f.get();
  }
  // kStop goes through the window's procedure, which must call PostQuitMessage as RecordingProc
  // does; GetMessageW then gives 0 and the loop ends. With a class that ignores kStop, the join
  // would never return.
  ~WindowThread() {
    PostMessageW(window_, kStop, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }

 private:
  std::thread thread_;
  HWND window_;
};

TEST(Windows, SentMessagesRunOnTheOwnerThreadAlsoWhileItWaitsInASendOfItsOwn) {
  RegisterOnce(u"ZekTestRecorder", &RecordingProc);
  // The class was registered in mixed case and is found in lower case: class names match without
  // regard to case.
  HWND mine = CreateWindowExW(0, u"zektestrecorder", u"Mine", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(mine, nullptr);
  WindowThread other(u"ZekTestRecorder");
  g_seen.clear();
  g_peer = mine;  // the other thread's procedure sends back to us while we wait
  // The owner handles kPing and sends kPingBack to `mine`, which this thread must run while it is
  // still waiting here, or both would wait for ever. That gives 40, and the owner answers 40 + 1 =
  // 41.
  EXPECT_EQ(SendMessageW(other.window(), kPing, 3, 0), 41);
  g_peer = nullptr;
  {
    std::lock_guard g(g_seenLock);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].message, kPing);
    EXPECT_EQ(g_seen[0].thread, GetWindowThreadProcessId(other.window(), nullptr));
    EXPECT_EQ(g_seen[1].message, kPingBack);
    EXPECT_EQ(g_seen[1].thread, GetCurrentThreadId());
  }
  DestroyWindow(mine);
}

TEST(Windows, EnableWindowSendsWmEnableOnlyOnAChangeAndAnswersTheOldState) {
  RegisterOnce(u"ZekTestRecorder", &RecordingProc);
  WindowThread owner(u"ZekTestRecorder");
  HWND w = owner.window();
  // Earlier tests leave entries behind, such as the kStop of their WindowThread, and the counts
  // below need an empty log.
  g_seen.clear();
  EXPECT_FALSE(EnableWindow(w, TRUE));  // was enabled, no change
  EXPECT_FALSE(EnableWindow(w, FALSE));
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_TRUE(EnableWindow(w, FALSE));  // was disabled already
  EXPECT_TRUE(EnableWindow(w, TRUE));
  // Four calls but two changes, so two WM_ENABLE messages: wParam 0 for disabling, then 1 for
  // enabling.
  std::lock_guard g(g_seenLock);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].message, static_cast<UINT>(WM_ENABLE));
  EXPECT_EQ(g_seen[0].wParam, 0u);
  EXPECT_EQ(g_seen[1].wParam, 1u);
  EXPECT_EQ(g_seen[1].thread, GetWindowThreadProcessId(w, nullptr));
}

TEST(Windows, WindowsKnowTheirParentClassCaptionAndGoWithTheirThread) {
  RegisterOnce(u"Tesquel ImageViewer", nullptr);
  HWND parent = CreateWindowExW(0, u"Tesquel ImageViewer", u"Viewer", 0, 100, 200, 1, 1, nullptr, nullptr, nullptr,
                                nullptr);
  HWND child = CreateWindowExW(0, u"TESQUEL IMAGEVIEWER", nullptr, WS_CHILD | WS_DISABLED, 5, 6, 1, 1, parent, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetParent(parent), nullptr);
  EXPECT_FALSE(IsWindowEnabled(child));
  WCHAR text[8];
  EXPECT_EQ(GetClassNameW(child, text, 8), 7);  // cut, with its NUL
  EXPECT_EQ(std::u16string(text), u"Tesquel");
  EXPECT_EQ(GetWindowTextLengthW(child), 0);
  EXPECT_EQ(GetWindowTextW(parent, text, 8), 6);
  // The child's origin on the screen is its parent's plus its own offset: (100 + 5, 200 + 6) =
  // (105, 206). The point (110, 210) is therefore (5, 4) in the child.
  POINT pt{110, 210};
  EXPECT_TRUE(ScreenToClient(child, &pt));
  EXPECT_EQ(pt.x, 5);
  EXPECT_EQ(pt.y, 4);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  HWND other = nullptr;
  std::thread([&] {
    other = CreateWindowExW(0, u"Tesquel ImageViewer", u"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(IsWindow(other));
    EXPECT_FALSE(DestroyWindow(parent));  // not its owner
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }).join();
  // Nothing destroyed `other`; it went when its thread ended. A send to the dead handle returns 0
  // instead of waiting.
  EXPECT_FALSE(IsWindow(other));
  EXPECT_EQ(SendMessageW(other, kPing, 0, 0), 0);
  EXPECT_TRUE(DestroyWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_TRUE(IsWindow(GetDesktopWindow()));
}

TEST(Windows, ASenderWaitingOnAThreadThatEndsGetsZero) {
  RegisterOnce(u"ZekTestRecorder", &RecordingProc);
  std::promise<HWND> made;
  std::promise<void> sent;
  std::thread owner([&] {
    made.set_value(CreateWindowExW(0, u"ZekTestRecorder", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    // Without a message loop the sent kPing is never run; the thread just ends once `sent` is set.
    // The sender must then be released with 0, not the 7 RecordingProc would have answered.
    sent.get_future().wait();  // never fetches
  });
  HWND w = made.get_future().get();
  std::thread ender([&] {
    Sleep(20);  // let the send start waiting; either order ends the same way
    sent.set_value();
  });
  EXPECT_EQ(SendMessageW(w, kPing, 0, 0), 0);
  owner.join();
  ender.join();
}

// Global because a hook procedure gets no context argument. `calls` pairs the hook's number with
// the message id, which a mouse hook receives in wParam; a nonzero `answer` makes SecondHook end
// the chain.
struct HookLog {
  std::vector<std::pair<int, UINT>> calls;
  POINT pt{};
  HHOOK first = nullptr;
  HHOOK second = nullptr;
  LRESULT answer = 0;
};
HookLog g_hooks;

LRESULT FirstHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.calls.push_back({1, static_cast<UINT>(wParam)});
  g_hooks.pt = reinterpret_cast<MOUSEHOOKSTRUCT*>(lParam)->pt;
  // Passes the next hook's result back unchanged, so a discard decided by SecondHook still reaches
  // the fetch.
  return CallNextHookEx(g_hooks.first, code, wParam, lParam);
}
LRESULT SecondHook(int code, WPARAM wParam, LPARAM lParam) {
  g_hooks.calls.push_back({2, static_cast<UINT>(wParam)});
  if (g_hooks.answer) return g_hooks.answer;
  return CallNextHookEx(g_hooks.second, code, wParam, lParam);
}

TEST(Windows, ThreadMouseHooksSeeFetchedMouseMessagesNewestFirstAndCanDiscardThem) {
  RegisterOnce(u"ZekTestRecorder", &RecordingProc);
  HWND w = CreateWindowExW(0, u"ZekTestRecorder", nullptr, 0, 30, 40, 1, 1, nullptr, nullptr, nullptr, nullptr);
  g_hooks = HookLog{};
  g_hooks.second = SetWindowsHookExW(WH_MOUSE, &SecondHook, nullptr, GetCurrentThreadId());
  g_hooks.first = SetWindowsHookExW(WH_MOUSE, &FirstHook, nullptr, GetCurrentThreadId());  // called first
  ASSERT_NE(g_hooks.first, nullptr);

  PostMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(2, 3));
  PostMessageW(w, kPing, 0, 0);  // not a mouse message: no hook
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_LBUTTONUP));
  // The hook sees screen coordinates, while the message carries client ones: 30 + 2 = 32 and 40 +
  // 3 = 43.
  EXPECT_EQ(g_hooks.pt.x, 32);
  EXPECT_EQ(g_hooks.pt.y, 43);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kPing);
  EXPECT_EQ(g_hooks.calls, (std::vector<std::pair<int, UINT>>{{1, WM_LBUTTONUP}, {2, WM_LBUTTONUP}}));

  g_hooks.answer = 1;  // the chain discards the message
  PostMessageW(w, WM_MOUSEMOVE, 0, 0);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  std::thread([&] {  // another thread's fetches do not reach our hooks
    HWND theirs = CreateWindowExW(0, u"ZekTestRecorder", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    PostMessageW(theirs, WM_LBUTTONUP, 0, 0);
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  }).join();
  // Two calls for the button message and two for the discarded move, as FirstHook logs before
  // SecondHook refuses it. The other thread's fetch adds none.
  EXPECT_EQ(g_hooks.calls.size(), 4u);

  EXPECT_TRUE(UnhookWindowsHookEx(g_hooks.first));
  EXPECT_TRUE(UnhookWindowsHookEx(g_hooks.second));
  EXPECT_FALSE(UnhookWindowsHookEx(g_hooks.second));
  zek::ui::SetHookFailure(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SetWindowsHookExW(WH_MOUSE, &FirstHook, nullptr, GetCurrentThreadId()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  zek::ui::SetHookFailure(0);
  DestroyWindow(w);
}

TEST(Windows, KeyStateAndSwappedButtonsComeFromTheInputState) {
  zek::ui::ResetInputState();
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
  zek::ui::SetKeyDown(VK_SHIFT, true);
  // Only the high bit, which means the key is down now, is tested, since the result may carry
  // other bits.
  EXPECT_NE(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  zek::ui::SetMouseButtonsSwapped(true);
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 1);
  zek::ui::ResetInputState();
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
}

}  // namespace
