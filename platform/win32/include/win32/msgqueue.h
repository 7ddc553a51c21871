#pragma once
// Per-thread message queues for the loops the system runs (server main loop,
// idle monitor, apartment threads). A thread's queue exists from its first call
// of any function here (PeekMessageW with PM_NOREMOVE is the usual way to make
// it before telling another thread it may post) until the thread ends. No
// windows are involved unless the window layer installs its hooks; with them,
// messages sent to a window of another thread wait in that thread's queue and
// run, as on Windows, when the thread fetches (GetMessageW, PeekMessageW) or
// while it waits for a reply of its own (ReplyWait).
#include <win32/thread.h>

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;
using PMSG = MSG*;

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
#define MWMO_INPUTAVAILABLE 0x0004

// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue (yet).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// A null window posts to the calling thread's queue; a window's messages go to the
// queue of the thread the window layer names for it.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for a message; 0 for WM_QUIT, -1 on a bad argument, else nonzero.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);
// WM_QUIT is delivered once no other posted message waits, as Windows does.
void PostQuitMessage(int exitCode);
BOOL WaitMessage();
// Wakes on the handles or on posted input: WAIT_OBJECT_0 + count means a message
// waits in the queue (whether or not an earlier look saw it; see the layer's notes).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags);

inline BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageW(threadId, message, wParam, lParam);
}
inline BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(window, message, wParam, lParam);
}
inline BOOL GetMessage(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  return GetMessageW(msg, window, filterMin, filterMax);
}
inline BOOL PeekMessage(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return PeekMessageW(msg, window, filterMin, filterMax, removeFlags);
}
inline LRESULT DispatchMessage(const MSG* msg) { return DispatchMessageW(msg); }

namespace zek {
// Makes the calling thread's queue now (what any queue call does first).
void EnsureMessageQueue();

// Installed by the window layer: which thread's queue a window's posted messages
// join (0: unknown window), and how a message for a window is dispatched.
// `fetched` (may be null) sees each window message a fetch takes (removed: true)
// or looks at; true discards it (the window layer runs its input hooks here).
struct WindowMessageHooks {
  DWORD (*threadOfWindow)(HWND window);
  LRESULT (*dispatch)(const MSG* msg);
  bool (*fetched)(MSG* msg, bool removed);
};
// Null removes the hooks. Returns the previous ones.
const WindowMessageHooks* SetWindowMessageHooks(const WindowMessageHooks* hooks);

// Runs `msg` on thread `tid` through the dispatch hook and waits for its result,
// running messages sent to the calling thread meanwhile. False (result 0) when
// the thread has no queue or ends before it ran the message.
bool SendToThread(DWORD tid, const MSG& msg, LRESULT* result);

// A reply the creating thread waits for and any thread gives.
class ReplyWait {
 public:
  ReplyWait();
  ~ReplyWait();
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;
  void Complete();
  // On the creating thread: returns once Complete ran, running messages sent to
  // this thread and dispatching the posted messages of `serveWindow` (null:
  // none) meanwhile; other posted messages stay queued.
  void Wait(HWND serveWindow);

 private:
  void* queue_;  // the creating thread's queue, referenced
  bool done_ = false;
};
}  // namespace zek
