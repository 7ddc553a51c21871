#pragma once
// Headless mouse cursors: the system arrow, cursor resource 202 (a 32 by 32
// cursor with every pixel transparent, whatever module asks), the calling
// thread's cursor shape and display count, a process-wide pointer position and
// whether the session is remote.
#include <win32/types.h>

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x0000
#define SM_REMOTESESSION 0x1000

// The shared arrow for a null instance and IDC_ARROW; null otherwise.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// IMAGE_CURSOR of resource 202 gives a new cursor the caller destroys; anything
// else is null with ERROR_RESOURCE_NAME_NOT_FOUND.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// Shared cursors (the arrow) stay; an unknown handle fails with ERROR_INVALID_CURSOR_HANDLE.
BOOL DestroyCursor(HCURSOR cursor);
// The calling thread's cursor shape; the previous one comes back.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
// The calling thread's display count (0 at start); answers the new count.
int ShowCursor(BOOL show);
BOOL SetCursorPos(int x, int y);
BOOL GetCursorPos(POINT* point);
// SM_REMOTESESSION: nonzero when ZEK_UI_REMOTE_SESSION is set to anything but
// empty or "0" (unset: a local session). SM_SWAPBUTTON: the input state's
// swapped buttons (<ui/window.h>). Other metrics answer 0.
int GetSystemMetrics(int index);
