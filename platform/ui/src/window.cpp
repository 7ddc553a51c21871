/*
 * Keeps windows, classes, hooks, focus and input in one process-wide state under a single mutex,
 * and plugs three callbacks into the message queue so that it can find a window's thread, run its
 * procedure and pass fetched mouse messages through hooks. The mutex is not recursive, and
 * procedures and hooks call back into these functions, so the code looks things up under the lock,
 * releases it, and only then calls out. Windows are held by shared pointers, so one removed during
 * a call stays valid for that caller.
 */
#include <ui/window.h>

#include <win32/lasterror.h>
#include <win32/thread.h>
#include <winerror.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The id, thread, parent, class name and procedure are set before the window enters the map and
// stay fixed, so they are read without the lock. The caption and enabled state change later and
// need it.
struct Window {
  uintptr_t id = 0;
  // Zero marks the desktop, which no thread owns.
  DWORD thread = 0;
  uintptr_t parent = 0;
  std::u16string className;
  WNDPROC proc = nullptr;
  std::u16string caption;
  bool enabled = true;
  POINT origin{0, 0};  // client origin: on the screen, or in the parent's client area
};

struct Hook {
  uintptr_t id;
  HOOKPROC proc;
  DWORD thread;
};

bool SameClassName(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

struct WindowState {
  std::mutex lock;
  // Windows copy the name and procedure from here, so removing a class leaves its existing windows
  // working.
  std::vector<std::pair<std::u16string, WNDPROC>> classes;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  std::vector<Hook> hooks;  // newest last
  // Windows and hooks draw from the same counter, so a hook handle never equals a window handle.
  // The first id given out is 0x10014.
  uintptr_t nextId = 0x10010;
  uintptr_t focus = 0;
  uintptr_t desktop = 0;
  std::bitset<256> keys;
  bool swapped = false;
  DWORD hookFailure = 0;

  // Handles are never reused, so a stale one names nothing.
  uintptr_t NewId() { return nextId += 4; }

  // The caller must hold the lock; FindWindow below is the variant that takes it itself and would
  // deadlock if called with it held.
  std::shared_ptr<Window> Find(HWND h) {
    auto it = windows.find(reinterpret_cast<uintptr_t>(h));
    return it == windows.end() ? nullptr : it->second;
  }
};

WindowState& State() {
  static auto* state = new WindowState;  // outlives every thread's last call
  return *state;
}

std::shared_ptr<Window> FindWindow(HWND h) {
  std::lock_guard g(State().lock);
  return State().Find(h);
}

HWND AsHandle(uintptr_t id) { return reinterpret_cast<HWND>(id); }

std::shared_ptr<Window> FindOrFail(HWND h) {
  auto w = FindWindow(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Call this without the lock, since a procedure may create, destroy or query windows. A class
// registered with a null procedure falls back to DefWindowProcW.
LRESULT CallProcedure(const Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
  return w.proc ? w.proc(AsHandle(w.id), message, wParam, lParam) : DefWindowProcW(AsHandle(w.id), message, wParam, lParam);
}

LRESULT DispatchHook(const MSG* msg) {
  auto w = FindWindow(msg->hwnd);
  return w ? CallProcedure(*w, msg->message, msg->wParam, msg->lParam) : 0;
}

DWORD ThreadOfWindowHook(HWND h) {
  auto w = FindWindow(h);
  return w ? w->thread : 0;
}

LRESULT CallHookFrom(size_t index, const std::vector<Hook>& chain, int code, WPARAM wParam, LPARAM lParam) {
  return index < chain.size() ? chain[index].proc(code, wParam, lParam) : 0;
}

// The calling thread's WH_MOUSE chain, newest first.
std::vector<Hook> MouseChain(DWORD thread) {
  // The chain is a copy, so a hook can install or remove hooks while it runs without upsetting the
  // walk, and no lock is held during the calls.
  std::vector<Hook> chain;
  std::lock_guard g(State().lock);
  for (auto it = State().hooks.rbegin(); it != State().hooks.rend(); ++it)
    if (it->thread == thread) chain.push_back(*it);
  return chain;
}

// A mouse message the thread fetches goes through its hooks first, with the
// screen point of the message's client coordinates.
bool FetchedHook(MSG* msg, bool removed) {
  if (msg->message < WM_MOUSEFIRST || msg->message > WM_MOUSELAST) return false;
  // The coordinates are signed 16-bit halves: an lParam of 0xFFFE0005 is x 5, y -2, which in a
  // window with its origin at (100, 50) becomes screen point (105, 48).
  POINT pt{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
  if (!ClientToScreen(msg->hwnd, &pt)) return false;
  msg->pt = pt;
  auto chain = MouseChain(GetCurrentThreadId());
  if (chain.empty()) return false;
  // This record lives on the stack, so a hook may use the pointer only until it returns.
  MOUSEHOOKSTRUCT record{pt, msg->hwnd, HTCLIENT, 0};
  // Only the newest hook is called here; older ones run if it passes the message on with
  // CallNextHookEx. A nonzero result from it makes this function return true.
  return CallHookFrom(0, chain, removed ? HC_ACTION : HC_NOREMOVE, msg->message,
                      reinterpret_cast<LPARAM>(&record)) != 0;
}

const zek::WindowMessageHooks kHooks{&ThreadOfWindowHook, &DispatchHook, &FetchedHook};

void InstallHooks() {
  static std::once_flag once;
  std::call_once(once, [] { zek::SetWindowMessageHooks(&kHooks); });
}

// A thread's windows and hooks go when it ends (no messages are sent then).
struct ThreadCleanup {
  DWORD thread = GetCurrentThreadId();
  ~ThreadCleanup() {
    // Declared before the guard and so destroyed after it: the last references to the windows drop
    // once the mutex is free.
    std::vector<std::shared_ptr<Window>> gone;  // let go outside the lock
    std::lock_guard g(State().lock);
    auto& s = State();
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      // Only this thread's windows go. A child owned by another thread stays, with a parent handle
      // that no longer finds anything.
      if (it->second->thread == thread) {
        if (s.focus == it->first) s.focus = 0;
        gone.push_back(std::move(it->second));
        it = s.windows.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(s.hooks, [&](const Hook& h) { return h.thread == thread; });
  }
};
thread_local std::unique_ptr<ThreadCleanup> t_cleanup;

// The thread-local object is made on first need, and its destructor then runs at the end of the
// thread that called this. It must therefore be called on the thread that is to be cleaned up.
void WatchThread() {
  if (!t_cleanup) t_cleanup = std::make_unique<ThreadCleanup>();
}

int CopyText(const std::u16string& text, LPWSTR buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  // maxCount includes the terminator: "Hello" with a maxCount of 4 copies "Hel", ends it with a
  // null and returns 3.
  const int n = std::min<int>(static_cast<int>(text.size()), maxCount - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = u'\0';
  return n;
}

void DestroyTree(uintptr_t id) {
  // Sent while the window is still in the map, so its procedure can use the handle. The children
  // are gathered afterwards, which takes in any changes the procedure made to them.
  SendMessageW(AsHandle(id), WM_DESTROY, 0, 0);
  std::vector<uintptr_t> children;
  {
    std::lock_guard g(State().lock);
    for (auto& [childId, w] : State().windows)
      if (w->parent == id) children.push_back(childId);
  }
  // The ids were copied out because each recursive call sends messages and takes the lock itself.
  // A child of another thread gets its WM_DESTROY on that thread, through SendMessageW.
  for (uintptr_t child : children) DestroyTree(child);
  std::shared_ptr<Window> gone;
  std::lock_guard g(State().lock);
  auto it = State().windows.find(id);
  // Procedures have run since the start of this call, so the entry is looked up afresh and may
  // already be gone.
  if (it == State().windows.end()) return;
  gone = std::move(it->second);
  State().windows.erase(it);
  if (State().focus == id) State().focus = 0;
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpszClassName[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name(windowClass->lpszClassName);
  std::lock_guard g(State().lock);
  auto& classes = State().classes;
  for (auto& c : classes)
    if (SameClassName(c.first, name)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  classes.emplace_back(std::move(name), windowClass->lpfnWndProc);
  return static_cast<ATOM>(0xC000 + classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  if (!className) return FALSE;
  std::lock_guard g(State().lock);
  auto& classes = State().classes;
  // Names match without regard to ASCII case here too, so a class can be removed under a different
  // spelling from the one it was registered with.
  auto it = std::find_if(classes.begin(), classes.end(), [&](auto& c) { return SameClassName(c.first, className); });
  if (it == classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  classes.erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!className) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // The callbacks, the thread cleanup and the queue are in place before the window becomes visible
  // to other threads, which may send or post to it at once.
  InstallHooks();
  WatchThread();
  zek::EnsureMessageQueue();
  auto w = std::make_shared<Window>();
  w->thread = GetCurrentThreadId();
  w->caption = windowName ? windowName : u"";
  w->enabled = (style & WS_DISABLED) == 0;
  w->origin = POINT{x == CW_USEDEFAULT ? 0 : x, y == CW_USEDEFAULT ? 0 : y};
  {
    // The class lookup, the parent check and the insertion share one lock, so neither the class
    // nor the parent can vanish between the check and the use.
    std::lock_guard g(State().lock);
    auto& s = State();
    auto it = std::find_if(s.classes.begin(), s.classes.end(),
                           [&](auto& c) { return SameClassName(c.first, className); });
    if (it == s.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent && !s.Find(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // The registered spelling is kept, not the caller's, and GetClassNameW reports it.
    w->className = it->first;
    w->proc = it->second;
    w->parent = reinterpret_cast<uintptr_t>(parent);
    w->id = s.NewId();
    s.windows.emplace(w->id, w);
  }
  // The fields follow the struct's order, with height before width and y before x. They carry the
  // caller's raw values, so CW_USEDEFAULT is still visible here although the stored origin uses 0.
  CREATESTRUCTW create{param,  instance, menu, parent,     height,           width,
                       y,      x,        static_cast<LONG>(style), windowName, className, exStyle};
  // The window is already in the map, so the procedure can use its handle during WM_CREATE. The
  // result is ignored: a procedure cannot refuse the creation by returning -1.
  CallProcedure(*w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create));
  return AsHandle(w->id);
}

BOOL DestroyWindow(HWND window) {
  auto w = FindOrFail(window);
  if (!w) return FALSE;
  if (w->thread != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DestroyTree(w->id);
  return TRUE;
}

// Uses FindWindow, not FindOrFail, so asking about a stale handle leaves the last error alone.
BOOL IsWindow(HWND window) { return window && FindWindow(window) ? TRUE : FALSE; }

HWND GetParent(HWND window) {
  auto w = FindOrFail(window);
  // Null means either a window without a parent or a bad handle; only the latter sets the last
  // error.
  return w ? AsHandle(w->parent) : nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  auto w = FindOrFail(window);
  if (!w) return 0;
  if (processId) *processId = GetCurrentProcessId();
  return w->thread;
}

int GetClassNameW(HWND window, LPWSTR buffer, int maxCount) {
  auto w = FindOrFail(window);
  return w ? CopyText(w->className, buffer, maxCount) : 0;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int maxCount) {
  // Terminated before the lookup, so a caller that ignores the return value reads an empty string
  // for a bad handle.
  if (buffer && maxCount > 0) buffer[0] = u'\0';
  auto w = FindOrFail(window);
  if (!w) return 0;
  std::lock_guard g(State().lock);
  return CopyText(w->caption, buffer, maxCount);
}

int GetWindowTextLengthW(HWND window) {
  auto w = FindOrFail(window);
  if (!w) return 0;
  std::lock_guard g(State().lock);
  return static_cast<int>(w->caption.size());
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  auto w = FindOrFail(window);
  if (!w) return FALSE;
  std::lock_guard g(State().lock);
  // The caption changes directly, with no WM_SETTEXT, so this works from any thread without
  // waiting for the owner.
  w->caption = text ? text : u"";
  return TRUE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  auto w = FindOrFail(window);
  if (!w) return FALSE;
  bool wasEnabled;
  {
    std::lock_guard g(State().lock);
    wasEnabled = w->enabled;
    w->enabled = enable != FALSE;
    // A disabled window cannot keep the focus. It is cleared silently, without WM_KILLFOCUS.
    if (!w->enabled && State().focus == w->id) State().focus = 0;
  }
  // Sent after the lock is released, because the procedure may call back in or run on another
  // thread. Enabling a disabled window sends TRUE and returns TRUE; enabling it again sends
  // nothing and returns FALSE.
  if (wasEnabled != (enable != FALSE)) SendMessageW(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasEnabled ? FALSE : TRUE;
}

BOOL IsWindowEnabled(HWND window) {
  auto w = FindWindow(window);
  if (!w) return FALSE;
  std::lock_guard g(State().lock);
  return w->enabled ? TRUE : FALSE;
}

HWND SetFocus(HWND window) {
  std::lock_guard g(State().lock);
  if (window && !State().Find(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // The exchange makes reading the old focus and setting the new one a single step. No focus
  // messages are sent, and null is returned when nothing had the focus.
  return AsHandle(std::exchange(State().focus, reinterpret_cast<uintptr_t>(window)));
}

HWND GetFocus() {
  std::lock_guard g(State().lock);
  return AsHandle(State().focus);
}

HWND GetDesktopWindow() {
  std::lock_guard g(State().lock);
  auto& s = State();
  // Made on first request and kept. Its thread stays 0, so no thread's cleanup matches it and
  // DestroyWindow refuses it.
  if (!s.desktop) {
    auto w = std::make_shared<Window>();
    w->id = s.desktop = s.NewId();
    w->className = u"#32769";
    s.windows.emplace(w->id, std::move(w));
  }
  return AsHandle(s.desktop);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = FindOrFail(window);
  if (!w) return 0;
  if (w->thread == 0) return 0;  // the desktop answers nothing
  if (w->thread == GetCurrentThreadId()) return CallProcedure(*w, message, wParam, lParam);
  // Another thread owns the window, so the message is handed to that thread's queue code. The
  // result starts at 0, which is the answer if nothing writes to it.
  MSG msg{window, message, wParam, lParam, GetTickCount(), {0, 0}};
  LRESULT result = 0;
  zek::SendToThread(w->thread, msg, &result);
  return result;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

namespace {
// The screen position of a window's client origin.
bool ScreenOrigin(HWND window, POINT* origin) {
  // One lock covers the whole walk up the parents, so the sum comes from one consistent tree. A
  // child at (10, 20) in a parent at (100, 50) gives (110, 70); if a parent is gone, the walk
  // stops with what it has added.
  std::lock_guard g(State().lock);
  auto w = State().Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  POINT at{0, 0};
  for (; w; w = State().Find(AsHandle(w->parent))) {
    at.x += w->origin.x;
    at.y += w->origin.y;
    if (!w->parent) break;
  }
  *origin = at;
  return true;
}
}  // namespace

BOOL ScreenToClient(HWND window, POINT* point) {
  POINT origin;
  // On failure the caller's point is left unchanged.
  if (!point || !ScreenOrigin(window, &origin)) return FALSE;
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

BOOL ClientToScreen(HWND window, POINT* point) {
  POINT origin;
  if (!point || !ScreenOrigin(window, &origin)) return FALSE;
  point->x += origin.x;
  point->y += origin.y;
  return TRUE;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (idHook != WH_MOUSE || !proc || threadId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InstallHooks();
  if (threadId == GetCurrentThreadId()) WatchThread();
  std::lock_guard g(State().lock);
  auto& s = State();
  // The simulated failure comes after the argument check, so bad arguments still report
  // ERROR_INVALID_PARAMETER.
  if (s.hookFailure) {
    SetLastError(s.hookFailure);
    return nullptr;
  }
  const uintptr_t id = s.NewId();
  // Appended at the end; MouseChain reads the list backwards, which puts the newest hook first.
  s.hooks.push_back(Hook{id, proc, threadId});
  return reinterpret_cast<HHOOK>(id);
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard g(State().lock);
  auto& hooks = State().hooks;
  auto it = std::find_if(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.id == reinterpret_cast<uintptr_t>(hook); });
  if (it == hooks.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  hooks.erase(it);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  DWORD thread = 0;
  {
    std::lock_guard g(State().lock);
    for (auto& h : State().hooks)
      if (h.id == reinterpret_cast<uintptr_t>(hook)) thread = h.thread;
  }
  if (!thread) return 0;
  // The chain is rebuilt from the hooks installed now. With A, B and C installed in that order it
  // is C, B, A: B sits at index 1 and passes on to index 2, A, while A passes on to index 3, past
  // the end, which yields 0.
  auto chain = MouseChain(thread);
  auto it = std::find_if(chain.begin(), chain.end(), [&](const Hook& h) { return h.id == reinterpret_cast<uintptr_t>(hook); });
  return CallHookFrom(static_cast<size_t>(it - chain.begin()) + 1, chain, code, wParam, lParam);
}

SHORT GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  std::lock_guard g(State().lock);
  // As a SHORT, 0x8000 is negative, so callers can test either the top bit or the sign. The low
  // bit is never set.
  return State().keys.test(static_cast<size_t>(virtualKey)) ? static_cast<SHORT>(0x8000) : 0;
}

namespace zek::ui {

void SetKeyDown(int virtualKey, bool down) {
  // Codes outside the 256 bits are ignored, since bitset::set would throw on them.
  if (virtualKey < 0 || virtualKey > 255) return;
  std::lock_guard g(State().lock);
  State().keys.set(static_cast<size_t>(virtualKey), down);
}

void SetMouseButtonsSwapped(bool swapped) {
  std::lock_guard g(State().lock);
  // Only the flag changes; the key bits stay tied to the physical buttons and are not exchanged.
  State().swapped = swapped;
}

bool MouseButtonsSwapped() {
  std::lock_guard g(State().lock);
  return State().swapped;
}

void ResetInputState() {
  // Clears the keys and the swap flag alone; the focus, the hooks and a set hook failure persist.
  std::lock_guard g(State().lock);
  State().keys.reset();
  State().swapped = false;
}

void SetHookFailure(DWORD error) {
  std::lock_guard g(State().lock);
  // Hooks already installed keep running; zero lets new ones be installed again.
  State().hookFailure = error;
}

}  // namespace zek::ui
