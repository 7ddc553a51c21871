#pragma once
// Headless windows: each has an owner thread (the one that created it), a
// parent, a class with its procedure, a caption, an enabled state and a client
// origin on a virtual screen; nothing is drawn. Posted messages join the owner's
// queue (<win32/msgqueue.h>); SendMessageW runs the procedure on the owner
// thread, which takes sent messages while it fetches or waits in a send of its
// own. Thread-local WH_MOUSE hooks see every mouse message a thread fetches.
// The keys and buttons that are down, and whether the buttons are swapped, come
// from an input state that tests set. A thread's windows and hooks go when it
// ends. The keyboard focus is one window per process.
#include <win32/msgqueue.h>
#include <win32/types.h>

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);
using HHOOK = void*;

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

struct MOUSEHOOKSTRUCT {
  POINT pt;  // screen coordinates
  HWND hwnd;
  UINT wHitTestCode;
  ULONG_PTR dwExtraInfo;
};

#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_KEYLAST 0x0108
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSELAST 0x020D

#define WS_CHILD 0x40000000L
#define WS_DISABLED 0x08000000L
#define CW_USEDEFAULT (static_cast<int>(0x80000000))

#define WH_MOUSE 7
#define HC_ACTION 0
#define HC_NOREMOVE 3
#define HTCLIENT 1

#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_MBUTTON 0x04
#define VK_XBUTTON1 0x05
#define VK_XBUTTON2 0x06
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11

#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008
#define MK_MBUTTON 0x0010
#define MK_XBUTTON1 0x0020
#define MK_XBUTTON2 0x0040

#define SM_SWAPBUTTON 23

#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>((static_cast<WORD>(l)) | (static_cast<DWORD>(static_cast<WORD>(h)) << 16))))
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<short>(static_cast<WORD>(static_cast<DWORD_PTR>(lp) & 0xffff))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<short>(static_cast<WORD>((static_cast<DWORD_PTR>(lp) >> 16) & 0xffff))))

// Class names compare without regard to ASCII case; a second registration of a
// name fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// The calling thread owns the window; the procedure gets WM_CREATE (a
// CREATESTRUCTW) before this returns. x and y place the client origin (on the
// screen, or in the parent's client area for a child); CW_USEDEFAULT is 0.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Owner thread only (else ERROR_ACCESS_DENIED): WM_DESTROY, then the children go.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetParent(HWND window);
// The owner thread's id (0 for no window); the process id when asked.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
int GetClassNameW(HWND window, LPWSTR buffer, int maxCount);
// The caption is read directly, from any thread (no WM_GETTEXT).
int GetWindowTextW(HWND window, LPWSTR buffer, int maxCount);
int GetWindowTextLengthW(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
// Sends WM_ENABLE when the state changes; answers whether it was disabled.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// The previous focus window; a null window clears the focus.
HWND SetFocus(HWND window);
HWND GetFocus();
HWND GetDesktopWindow();
// On the owner thread the procedure runs at once; otherwise the owner runs it
// (see the header's note) and this waits, running messages sent to the caller.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL ScreenToClient(HWND window, POINT* point);
BOOL ClientToScreen(HWND window, POINT* point);
// WH_MOUSE for one thread (a thread id of 0 fails with ERROR_INVALID_PARAMETER:
// there are no global hooks); the latest hook is called first.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// The most significant bit is set while the key or physical button is down.
SHORT GetAsyncKeyState(int virtualKey);

inline LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(window, message, wParam, lParam);
}

namespace zek::ui {
// The injectable input state (process-wide).
void SetKeyDown(int virtualKey, bool down);
void SetMouseButtonsSwapped(bool swapped);
bool MouseButtonsSwapped();
void ResetInputState();
// Test seam: while `error` is nonzero every SetWindowsHookExW fails with it.
void SetHookFailure(DWORD error);
}  // namespace zek::ui
