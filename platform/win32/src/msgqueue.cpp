#include <deque>
#include <unordered_map>

#include <win32/msgqueue.h>

#include "sync_core.h"

namespace zek {
namespace {

class QueueObject;

// A message sent from another thread; lives on the sender's stack until done.
struct SentRecord {
  MSG msg;
  HandleRef<QueueObject> sender;
  LRESULT result = 0;
  bool ran = false;
  bool done = false;
};

class QueueObject final : public WaitableObject {
 public:
  QueueObject() : WaitableObject(Kind::Other) {}
  // Signalled while anything waits in the queue.
  bool IsSignalledFor(DWORD) const override { return !messages.empty() || quit || !sent.empty(); }

  void Post(const MSG& msg) {
    messages.push_back(msg);
    WakeWaiters();
  }

  std::deque<MSG> messages;
  std::deque<SentRecord*> sent;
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

// Takes the first posted message for `window` (no quit).
bool TakePostedForLocked(QueueObject* q, HWND window, LPMSG out) {
  for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
    if (it->hwnd != window) continue;
    *out = *it;
    q->messages.erase(it);
    return true;
  }
  return false;
}

LRESULT DispatchToWindow(const MSG* msg) {
  const WindowMessageHooks* hooks = g_hooks.load();
  return hooks && hooks->dispatch ? hooks->dispatch(msg) : 0;
}

void FinishSentLocked(SentRecord* rec, LRESULT result, bool ran) {
  rec->result = result;
  rec->ran = ran;
  rec->done = true;
  rec->sender->WakeWaiters();
}

// Runs the oldest message sent to this queue, with the wait lock let go meanwhile.
bool RunOneSentLocked(std::unique_lock<std::mutex>& lock, QueueObject* q) {
  if (q->sent.empty()) return false;
  SentRecord* rec = q->sent.front();
  q->sent.pop_front();
  lock.unlock();
  LRESULT result = DispatchToWindow(&rec->msg);
  lock.lock();
  FinishSentLocked(rec, result, true);
  return true;
}

// The wait of a thread for a reply: sent messages run, posted messages of
// `serveWindow` are dispatched, everything else stays queued.
void ServeUntilLocked(std::unique_lock<std::mutex>& lock, QueueObject* q, const bool& done, HWND serveWindow) {
  WaitableObject* w = q;
  ParkScope scope(std::span<WaitableObject* const>(&w, 1));
  while (!done) {
    if (RunOneSentLocked(lock, q)) continue;
    MSG msg;
    if (serveWindow && TakePostedForLocked(q, serveWindow, &msg)) {
      lock.unlock();
      DispatchToWindow(&msg);
      lock.lock();
      continue;
    }
    scope.Park(lock, CurrentClock(), Clock::kNoDeadline);
  }
}

// The window layer's look at a fetched window message; true: discard it.
bool DiscardFetched(MSG* msg, bool removed) {
  if (!msg->hwnd) return false;
  const WindowMessageHooks* hooks = g_hooks.load();
  return hooks && hooks->fetched && hooks->fetched(msg, removed) && removed;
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

void DropMessageQueueLocked(DWORD tid) {
  auto it = Queues().find(tid);
  if (it == Queues().end()) return;
  // Senders waiting on a thread that ends get their answer now.
  for (SentRecord* rec : it->second->sent) FinishSentLocked(rec, 0, false);
  it->second->sent.clear();
  Queues().erase(it);
}

bool SendToThread(DWORD tid, const MSG& msg, LRESULT* result) {
  WatchThreadExit();
  std::unique_lock lock(WaitLock());
  QueueObject* own = OwnQueueLocked();
  QueueObject* target = QueueOfLocked(tid);
  if (!target) {
    if (result) *result = 0;
    return false;
  }
  SentRecord rec{msg, HandleRef<QueueObject>::Share(own)};
  target->sent.push_back(&rec);
  target->WakeWaiters();
  ServeUntilLocked(lock, own, rec.done, nullptr);
  if (result) *result = rec.result;
  return rec.ran;
}

ReplyWait::ReplyWait() {
  WatchThreadExit();
  std::lock_guard g(WaitLock());
  QueueObject* q = OwnQueueLocked();
  q->AddRef();
  queue_ = q;
}

ReplyWait::~ReplyWait() { static_cast<QueueObject*>(queue_)->Release(); }

void ReplyWait::Complete() {
  std::lock_guard g(WaitLock());
  done_ = true;
  static_cast<QueueObject*>(queue_)->WakeWaiters();
}

void ReplyWait::Wait(HWND serveWindow) {
  std::unique_lock lock(WaitLock());
  ServeUntilLocked(lock, static_cast<QueueObject*>(queue_), done_, serveWindow);
}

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
  zek::QueueObject* q = zek::OwnQueueLocked();
  zek::WaitableObject* w = q;
  zek::ParkScope scope(std::span<zek::WaitableObject* const>(&w, 1));
  for (;;) {
    if (zek::RunOneSentLocked(lock, q)) continue;
    if (!zek::TakeLocked(q, msg, window, filterMin, filterMax, true)) {
      scope.Park(lock, clock, zek::Clock::kNoDeadline);
      continue;
    }
    if (!msg->hwnd) break;
    lock.unlock();
    const bool discard = zek::DiscardFetched(msg, true);
    lock.lock();
    if (!discard) break;
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  zek::WatchThreadExit();
  const bool remove = (removeFlags & PM_REMOVE) != 0;
  MSG scratch;
  LPMSG out = msg ? msg : &scratch;
  std::unique_lock lock(zek::WaitLock());
  zek::QueueObject* q = zek::OwnQueueLocked();
  for (;;) {
    while (zek::RunOneSentLocked(lock, q)) {
    }
    if (!zek::TakeLocked(q, out, window, filterMin, filterMax, remove)) return FALSE;
    if (!out->hwnd) return TRUE;
    lock.unlock();
    const bool discard = zek::DiscardFetched(out, remove);
    lock.lock();
    if (!discard) return TRUE;
  }
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;  // thread messages have no window procedure
  return zek::DispatchToWindow(msg);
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
