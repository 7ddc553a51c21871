/*
 * Keeps cursors as small records and hands out their addresses as handles. Loaded cursors are
 * entered in one locked set, which lets a destroy call tell a live handle from a stale one; the
 * arrow is a static object outside that set. The pointer position shares the lock, while the shape
 * and display count are per thread and need none.
 */
#include <ui/cursor.h>
#include <ui/window.h>
#include <win32/env.h>
#include <win32/lasterror.h>

#include <mutex>
#include <set>

namespace {

// Win32's codes for what these calls report.
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;

struct Cursor {
  int width;
  int height;
  int hotX;
  int hotY;
  bool transparent;
};

constexpr WORD kArrowId = 32512;
constexpr WORD kBlankId = 202;

Cursor g_arrow{32, 32, 0, 0, false};

struct CursorState {
  std::mutex lock;
  std::set<const Cursor*> loaded;
  POINT position{0, 0};
};
CursorState& State() {
  static CursorState* state = new CursorState;  // outlives every thread's last call
  return *state;
}

thread_local HCURSOR t_cursor = nullptr;
thread_local int t_displayCount = 0;

bool IsResourceId(LPCWSTR name, WORD id) {
  // A resource id is a small integer passed as a pointer, so everything above the low 16 bits must
  // be zero; a real string address is turned down without being read.
  const auto value = reinterpret_cast<ULONG_PTR>(name);
  return (value >> 16) == 0 && static_cast<WORD>(value) == id;
}

}  // namespace

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  if (instance == nullptr && IsResourceId(name, kArrowId)) return &g_arrow;
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_CURSOR || !IsResourceId(name, kBlankId)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Zero for either side means 32, so cx 0 with cy 48 gives a 32 by 48 cursor.
  auto* cursor = new Cursor{cx == 0 ? 32 : cx, cy == 0 ? 32 : cy, 16, 9, true};
  std::lock_guard<std::mutex> lock(State().lock);
  State().loaded.insert(cursor);
  return cursor;
}

BOOL DestroyCursor(HCURSOR cursor) {
  if (cursor == &g_arrow) return TRUE;
  auto* c = static_cast<const Cursor*>(cursor);
  {
    std::lock_guard<std::mutex> lock(State().lock);
    // The erase compares addresses only, so an unknown or already destroyed handle is not
    // dereferenced, and of two racing calls just one reaches the delete.
    if (State().loaded.erase(c) == 0) {
      SetLastError(ERROR_INVALID_CURSOR_HANDLE);
      return FALSE;
    }
  }
  delete c;
  return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR previous = t_cursor;
  t_cursor = cursor;
  return previous;
}

HCURSOR GetCursor() { return t_cursor; }

int ShowCursor(BOOL show) { return show ? ++t_displayCount : --t_displayCount; }

BOOL SetCursorPos(int x, int y) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().position = POINT{x, y};
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(State().lock);
  *point = State().position;
  return TRUE;
}

int GetSystemMetrics(int index) {
  if (index == SM_SWAPBUTTON) return zek::ui::MouseButtonsSwapped() ? 1 : 0;
  if (index != SM_REMOTESESSION) return 0;
  const auto value = zek::GetEnvironmentString("ZEK_UI_REMOTE_SESSION");
  return value && !value->empty() && *value != "0" ? 1 : 0;
}
