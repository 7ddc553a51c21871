#include <deque>
#include <unordered_map>

#include <win32/msgqueue.h>

#include "sync_core.h"

namespace zek {
namespace {

class QueueObject final : public WaitableObject {
 public:
  QueueObject() : WaitableObject(Kind::Other) {}
  // Signalled while anything waits in the queue.
  bool IsSignalledFor(DWORD) const override { return !messages.empty() || quit; }

  void Post(const MSG& msg) {
    messages.push_back(msg);
    WakeWaiters();
  }

  std::deque<MSG> messages;
  bool quit = false;
  int quitCode = 0;
};

// Guarded by the wait lock.
std::unordered_map<DWORD, HandleRef<QueueObject>>& Queues() {
  static auto* queues = new std::unordered_map<DWORD, HandleRef<QueueObject>>;
  return *queues;
}

std::atomic<const WindowMessageHooks*> g_hooks{nullptr};

QueueObject* QueueOfLocked(DWORD tid) {
  auto it = Queues().find(tid);
  return it == Queues().end() ? nullptr : it->second.get();
}

QueueObject* OwnQueueLocked() {
  DWORD tid = CurrentThreadIdFast();
  auto& slot = Queues()[tid];
  if (!slot) slot = MakeHandleObject<QueueObject>();
  return slot.get();
}

bool Matches(const MSG& m, HWND window, UINT lo, UINT hi) {
  if (window == reinterpret_cast<HWND>(-1)) {
    if (m.hwnd) return false;
  } else if (window && m.hwnd != window) {
    return false;
  }
  return (lo == 0 && hi == 0) || (m.message >= lo && m.message <= hi);
}

// The first message the filter admits; a pending quit once no posted message the
// filter admits is left (Windows delivers the quit whatever the filter).
bool TakeLocked(QueueObject* q, LPMSG out, HWND window, UINT lo, UINT hi, bool remove) {
  for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
    if (!Matches(*it, window, lo, hi)) continue;
    *out = *it;
    if (remove) q->messages.erase(it);
    return true;
  }
  if (q->quit) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) q->quit = false;
    return true;
  }
  return false;
}

BOOL PostTo(DWORD tid, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG msg{window, message, wParam, lParam, GetTickCount(), {0, 0}};
  std::lock_guard g(WaitLock());
  OwnQueueLocked();  // a posting thread gets its own queue, as on Windows
  QueueObject* q = QueueOfLocked(tid);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  q->Post(msg);
  return TRUE;
}

}  // namespace

void DropMessageQueueLocked(DWORD tid) { Queues().erase(tid); }

void EnsureMessageQueue() {
  WatchThreadExit();
  std::lock_guard g(WaitLock());
  OwnQueueLocked();
}

const WindowMessageHooks* SetWindowMessageHooks(const WindowMessageHooks* hooks) { return g_hooks.exchange(hooks); }

}  // namespace zek

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  zek::WatchThreadExit();
  return zek::PostTo(threadId, nullptr, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  zek::WatchThreadExit();
  if (!window) return zek::PostTo(zek::CurrentThreadIdFast(), nullptr, message, wParam, lParam);
  const zek::WindowMessageHooks* hooks = zek::g_hooks.load();
  DWORD tid = hooks && hooks->threadOfWindow ? hooks->threadOfWindow(window) : 0;
  if (!tid) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return zek::PostTo(tid, window, message, wParam, lParam);
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  zek::WatchThreadExit();
  zek::Clock& clock = zek::CurrentClock();
  std::unique_lock lock(zek::WaitLock());
  zek::WaitableObject* q = zek::OwnQueueLocked();
  zek::ParkScope scope(std::span<zek::WaitableObject* const>(&q, 1));
  while (!zek::TakeLocked(static_cast<zek::QueueObject*>(q), msg, window, filterMin, filterMax, true))
    scope.Park(lock, clock, zek::Clock::kNoDeadline);
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  zek::WatchThreadExit();
  std::lock_guard g(zek::WaitLock());
  zek::QueueObject* q = zek::OwnQueueLocked();
  MSG scratch;
  return zek::TakeLocked(q, msg ? msg : &scratch, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;  // thread messages have no window procedure
  const zek::WindowMessageHooks* hooks = zek::g_hooks.load();
  return hooks && hooks->dispatch ? hooks->dispatch(msg) : 0;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

void PostQuitMessage(int exitCode) {
  zek::WatchThreadExit();
  std::lock_guard g(zek::WaitLock());
  zek::QueueObject* q = zek::OwnQueueLocked();
  q->quit = true;
  q->quitCode = exitCode;
  q->WakeWaiters();
}

BOOL WaitMessage() {
  return MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  zek::WatchThreadExit();
  std::vector<zek::HandleRef<zek::HandleObject>> refs;
  std::vector<zek::WaitableObject*> objects;
  if (!zek::ResolveWaitables(handles, count, &refs, &objects)) return WAIT_FAILED;
  zek::HandleRef<zek::QueueObject> queue;
  if (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) {
    std::lock_guard g(zek::WaitLock());
    queue = zek::HandleRef<zek::QueueObject>::Share(zek::OwnQueueLocked());
    objects.push_back(queue.get());
  }
  return zek::WaitForObjects(objects, (flags & MWMO_WAITALL) != 0, milliseconds);
}
