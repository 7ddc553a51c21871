#include <deque>
#include <shared_mutex>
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

// A thread's message queue. Its state is guarded by its own lock.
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
  bool closed = false;  // its thread ended: nothing more is queued
};

// The queues by thread id, in shards under locks of their own: looking one up
// never waits for a queue's work (a queue's lock is never taken with a shard's),
// and threads posting to different threads seldom share a shard.
struct QueueTable {
  std::shared_mutex lock;
  std::unordered_map<DWORD, HandleRef<QueueObject>> queues;
};
constexpr size_t kQueueShards = 16;
QueueTable& Table(DWORD tid) {
  static auto* shards = new QueueTable[kQueueShards];
  return shards[tid % kQueueShards];
}

// The calling thread's queue while the table holds it.
thread_local QueueObject* t_ownQueue = nullptr;

std::atomic<const WindowMessageHooks*> g_hooks{nullptr};

// The queue of thread `tid`, with a reference, or null.
HandleRef<QueueObject> QueueOf(DWORD tid) {
  if (QueueObject* own = t_ownQueue; own && tid == CurrentThreadIdFast()) return HandleRef<QueueObject>::Share(own);
  QueueTable& table = Table(tid);
  std::shared_lock g(table.lock);
  auto it = table.queues.find(tid);
  return it == table.queues.end() ? HandleRef<QueueObject>() : it->second;
}

// The calling thread's queue, made on first use (the table holds it until the
// thread ends).
QueueObject* OwnQueue() {
  if (QueueObject* q = t_ownQueue) [[likely]]
    return q;
  auto fresh = MakeHandleObject<QueueObject>();
  const DWORD tid = CurrentThreadIdFast();
  QueueTable& table = Table(tid);
  std::lock_guard g(table.lock);
  auto& slot = table.queues[tid];
  if (!slot) slot = std::move(fresh);
  t_ownQueue = slot.get();
  return t_ownQueue;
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

// Answers a sent message, under the sender's queue lock (no other lock held):
// the record lives on the sender's stack until it sees `done`.
void FinishSent(SentRecord* rec, LRESULT result, bool ran) {
  HandleRef<QueueObject> sender = rec->sender;  // outlives the record
  std::lock_guard g(sender->Lock());
  rec->result = result;
  rec->ran = ran;
  rec->done = true;
  sender->WakeWaiters();
}

// Runs the oldest message sent to this queue, with the queue's lock (held in
// `lock`) let go meanwhile.
bool RunOneSentLocked(std::unique_lock<std::mutex>& lock, QueueObject* q) {
  if (q->sent.empty()) return false;
  SentRecord* rec = q->sent.front();
  q->sent.pop_front();
  lock.unlock();
  LRESULT result = DispatchToWindow(&rec->msg);
  FinishSent(rec, result, true);
  lock.lock();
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
  OwnQueue();  // a posting thread gets its own queue, as on Windows
  if (HandleRef<QueueObject> q = QueueOf(tid)) {
    std::lock_guard g(q->Lock());
    if (!q->closed) {
      q->Post(msg);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_THREAD_ID);
  return FALSE;
}

}  // namespace

void DropMessageQueue(DWORD tid) {
  HandleRef<QueueObject> q;
  {
    QueueTable& table = Table(tid);
    std::lock_guard g(table.lock);
    auto it = table.queues.find(tid);
    if (it == table.queues.end()) return;
    q = std::move(it->second);
    table.queues.erase(it);
  }
  if (t_ownQueue == q.get()) t_ownQueue = nullptr;
  // Found before it left the table, the queue takes nothing more; senders
  // waiting on the thread get their answer now.
  std::deque<SentRecord*> unanswered;
  {
    std::lock_guard g(q->Lock());
    q->closed = true;
    unanswered.swap(q->sent);
  }
  for (SentRecord* rec : unanswered) FinishSent(rec, 0, false);
}

bool SendToThread(DWORD tid, const MSG& msg, LRESULT* result) {
  WatchThreadExit();
  QueueObject* own = OwnQueue();
  HandleRef<QueueObject> target = QueueOf(tid);
  SentRecord rec{msg, HandleRef<QueueObject>::Share(own)};
  bool queued = false;
  if (target) {
    std::lock_guard g(target->Lock());
    if (!target->closed) {
      target->sent.push_back(&rec);
      target->WakeWaiters();
      queued = true;
    }
  }
  if (!queued) {
    if (result) *result = 0;
    return false;
  }
  std::unique_lock lock(own->Lock());
  ServeUntilLocked(lock, own, rec.done, nullptr);
  if (result) *result = rec.result;
  return rec.ran;
}

ReplyWait::ReplyWait() {
  WatchThreadExit();
  QueueObject* q = OwnQueue();
  q->AddRef();
  queue_ = q;
}

ReplyWait::~ReplyWait() { static_cast<QueueObject*>(queue_)->Release(); }

void ReplyWait::Complete() {
  auto* q = static_cast<QueueObject*>(queue_);
  std::lock_guard g(q->Lock());
  done_ = true;
  q->WakeWaiters();
}

void ReplyWait::Wait(HWND serveWindow) {
  auto* q = static_cast<QueueObject*>(queue_);
  std::unique_lock lock(q->Lock());
  ServeUntilLocked(lock, q, done_, serveWindow);
}

void EnsureMessageQueue() {
  WatchThreadExit();
  OwnQueue();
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
  zek::QueueObject* q = zek::OwnQueue();
  std::unique_lock lock(q->Lock());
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
  zek::QueueObject* q = zek::OwnQueue();
  std::unique_lock lock(q->Lock());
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
  zek::QueueObject* q = zek::OwnQueue();
  std::lock_guard g(q->Lock());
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
    queue = zek::HandleRef<zek::QueueObject>::Share(zek::OwnQueue());
    objects.push_back(queue.get());
  }
  return zek::WaitForObjects(objects, (flags & MWMO_WAITALL) != 0, milliseconds);
}
