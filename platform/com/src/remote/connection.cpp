// One connection between two processes: calls both ways, the objects each side
// holds for the other, the proxies that stand for the peer's objects, and the
// threads that serve incoming calls.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <utility>

#include <com/wait_on_others.h>

#include "../classtable_internal.h"
#include "remote_internal.h"

namespace zek::remote {

// ---- Interface descriptions --------------------------------------------------

namespace {

using IidKey = std::pair<uint64_t, uint64_t>;
IidKey KeyOf(REFIID iid) {
  uint64_t half[2];
  static_assert(sizeof half == sizeof(GUID));
  std::memcpy(half, &iid, sizeof half);
  return {half[0], half[1]};
}

// Per IID, the descriptions of the libraries loaded now, the latest last: a
// library's tables leave with it (they live in its memory), and a library
// loaded again replaces what an earlier one registered.
struct InterfaceTable {
  std::shared_mutex mu;
  std::map<IidKey, std::vector<const InterfaceDesc*>> byIid;
};
// Never destroyed: generated files register during static construction, and
// calls may still arrive while other statics are destroyed.
InterfaceTable& Interfaces() {
  static auto* table = new InterfaceTable;
  return *table;
}

}  // namespace

bool RegisterInterfaces(const InterfaceDesc* const* list, size_t count) {
  auto& t = Interfaces();
  std::unique_lock lock(t.mu);
  for (size_t i = 0; i < count; ++i) t.byIid[KeyOf(*list[i]->iid)].push_back(list[i]);
  return true;
}

void UnregisterInterfaces(const InterfaceDesc* const* list, size_t count) {
  auto& t = Interfaces();
  std::unique_lock lock(t.mu);
  for (size_t i = 0; i < count; ++i) {
    auto it = t.byIid.find(KeyOf(*list[i]->iid));
    if (it == t.byIid.end()) continue;
    auto& descs = it->second;
    auto at = std::find(descs.rbegin(), descs.rend(), list[i]);
    if (at != descs.rend()) descs.erase(std::next(at).base());
    if (descs.empty()) t.byIid.erase(it);
  }
}

const InterfaceDesc* FindInterface(REFIID iid) {
  auto& t = Interfaces();
  std::shared_lock lock(t.mu);
  auto it = t.byIid.find(KeyOf(iid));
  return it == t.byIid.end() ? nullptr : it->second.back();
}

std::vector<const InterfaceDesc*> RegisteredInterfaces() {
  auto& t = Interfaces();
  std::shared_lock lock(t.mu);
  std::vector<const InterfaceDesc*> out;
  out.reserve(t.byIid.size());
  for (const auto& [key, descs] : t.byIid) out.push_back(descs.back());  // the one FindInterface finds
  return out;
}

// ---- Threads -----------------------------------------------------------------

namespace {

static_assert(TransportLimits{}.frameDeadlineMs == ipc::kDefaultFrameDeadlineMs);
// Read on every turn of a serving thread: plain atomics, no lock.
std::atomic<int> g_frameDeadlineMs{TransportLimits{}.frameDeadlineMs};
std::atomic<int> g_idleThreadMs{TransportLimits{}.idleThreadMs};
std::atomic<int> g_callDeadlineMs{TransportLimits{}.callDeadlineMs};
// Calls CallInOrder shed from full queues of peers that were still reading.
std::atomic<uint64_t> g_shedQueuedCalls{0};
std::atomic<uint64_t> g_nextConnectionId{1};
// The bytes all connections keep between frames (see Recycle).
std::atomic<size_t> g_keptFrameBytes{0};
// Lets go of what a connection's spare counted (`counted`, then 0).
void LetKeptGo(size_t& counted) {
  g_keptFrameBytes.fetch_sub(std::exchange(counted, 0), std::memory_order_relaxed);
}
// The peer whose call this thread serves (connection 0: none), and its
// connection (kept alive by whoever runs Serve).
thread_local CallingPeer t_callingPeer;
thread_local Connection* t_callingConnection = nullptr;
thread_local bool t_failThreadStarts = false;
// Set on the transport's own threads (reactor and pools): they serve peers,
// so a call they make waits for its reply no longer than the call deadline.
thread_local bool t_servesPeers = false;
// A deadline the current thread's calls are held to besides (CallsDueBy).
thread_local uint64_t t_callsDueNs = Clock::kNoDeadline;

TransportLimits Limits() {
  return {g_frameDeadlineMs.load(std::memory_order_relaxed), g_idleThreadMs.load(std::memory_order_relaxed),
          g_callDeadlineMs.load(std::memory_order_relaxed)};
}

// Starts a detached thread; false when the system gives none (the caller
// fails what needed it, the process goes on).
bool StartThread(void (*body)()) {
  if (t_failThreadStarts) return false;
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct Pool {
  explicit Pool(void (*body)()) : thread(body) {}
  void (*const thread)();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  size_t idle = 0;
  size_t threads = 0;
  size_t waiting = 0;  // of them, waiting on a peer (PeerWait)
};
void ServingThread();
void CallingThread();
void WatchingThread();
Pool& ThePool() {
  static auto* pool = new Pool(ServingThread);
  return *pool;
}
Pool& TheCallPool() {
  static auto* pool = new Pool(CallingThread);
  return *pool;
}
Pool& TheWatchPool() {
  static auto* pool = new Pool(WatchingThread);
  return *pool;
}

// A pool thread that waits on a peer counts against kMaxPoolThreads no longer
// while it waits (as a reactor thread does), so peers that do not answer
// leave threads to the others' work; a pool's threads together stay within
// this, and one peer process holds at most kMaxWaitsOnOnePeerProcess of them.
constexpr size_t kMaxPoolThreadsWithWaits = 1024;
// With the pool's lock held.
bool PoolMayGrow(const Pool& p) {
  return p.threads - p.waiting < kMaxPoolThreads && p.threads < kMaxPoolThreadsWithWaits;
}

thread_local Pool* t_pool = nullptr;  // the pool the current thread belongs to

void PoolThread(Pool& p) {
  t_servesPeers = true;
  t_pool = &p;
  std::unique_lock lock(p.mu);
  for (;;) {
    while (p.work.empty()) {
      ++p.idle;
      auto idleFor = std::chrono::milliseconds(Limits().idleThreadMs);
      bool woken = p.cv.wait_for(lock, idleFor, [&] { return !p.work.empty(); });
      --p.idle;
      // Threads beyond the floor go once nothing has come for a while.
      if (!woken && p.threads > kPoolThreadFloor) {
        --p.threads;
        return;
      }
    }
    auto job = std::move(p.work.front());
    p.work.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the thread waits again
    lock.lock();
  }
}

// The chain of calls the current thread works for: set while it waits for a
// reply and while it serves a call, so that calls coming back for the chain
// reach the thread that waits for them.
thread_local uint64_t t_causality = 0;

uint64_t NewCausality() {
  static const uint64_t base = [] {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(getpid()) << 32;
    return v;
  }();
  static std::atomic<uint64_t> next{1};
  uint64_t id = base + next.fetch_add(1);
  return id ? id : 1;
}

struct CausalityScope {
  explicit CausalityScope(uint64_t id) : saved(t_causality) { t_causality = id; }
  ~CausalityScope() { t_causality = saved; }
  uint64_t saved;
};

void ServingThread() { PoolThread(ThePool()); }
void CallingThread() { PoolThread(TheCallPool()); }
void WatchingThread() { PoolThread(TheWatchPool()); }

bool RunOn(Pool& p, std::function<void()>& work) {
  std::lock_guard lock(p.mu);
  if (p.work.size() + 1 > p.idle && PoolMayGrow(p)) {
    if (StartThread(p.thread)) ++p.threads;
    else if (p.threads == 0) return false;  // nobody would ever take it
  }
  // Past the cap the work waits for a thread that finishes.
  p.work.push_back(std::move(work));
  p.cv.notify_one();
  return true;
}

}  // namespace

bool RunOnPool(std::function<void()> work) { return RunOn(ThePool(), work); }
bool RunOnCallPool(std::function<void()> work) { return RunOn(TheCallPool(), work); }

namespace {

// The transport's own work that calls no peer (closing a connection, the
// watches of a closed one): threads of their own, so it never waits behind
// calls into peers.
bool RunOnWatchPool(std::function<void()> work) { return RunOn(TheWatchPool(), work); }

// From a thread of the call pool: while other work waits for one of its
// threads, the work `make` gives goes behind it and true comes back (the
// thread then returns to take the front); false when nothing waits.
template <class Make>
bool YieldCallPool(const Make& make) {
  Pool& p = TheCallPool();
  std::lock_guard lock(p.mu);
  if (p.work.empty()) return false;
  p.work.push_back(make());
  return true;
}

}  // namespace

CallsDueBy::CallsDueBy(uint64_t dueNs) : saved_(t_callsDueNs) { t_callsDueNs = std::min(dueNs, saved_); }
CallsDueBy::~CallsDueBy() { t_callsDueNs = saved_; }

int ConnectTimeoutMs() { return g_frameDeadlineMs.load(std::memory_order_relaxed); }

void SetTransportLimitsForTesting(const TransportLimits& limits) {
  g_frameDeadlineMs = limits.frameDeadlineMs;
  g_idleThreadMs = limits.idleThreadMs;
  g_callDeadlineMs = limits.callDeadlineMs;
}

void FailThreadStartsForTesting(bool fail) { t_failThreadStarts = fail; }

// ---- Error objects -------------------------------------------------------------

namespace {
constexpr TypeDesc kBstrType{Kind::Bstr, 0, sizeof(BSTR), nullptr, nullptr};
}

void WriteErrorInfo(WireWriter& w) {
  IErrorInfo* info = nullptr;
  if (::GetErrorInfo(0, &info) != S_OK || info == nullptr) {
    w.Put(uint8_t{0});
    return;
  }
  w.Put(uint8_t{1});
  GUID guid = GUID_NULL;
  info->GetGUID(&guid);
  w.Put(guid);
  Codec c;
  for (auto get : {&IErrorInfo::GetSource, &IErrorInfo::GetDescription, &IErrorInfo::GetHelpFile}) {
    BSTR text = nullptr;
    (info->*get)(&text);
    c.Put(w, kBstrType, &text, nullptr);
    SysFreeString(text);
  }
  DWORD context = 0;
  info->GetHelpContext(&context);
  w.Put(context);
  info->Release();
}

bool ReadErrorInfo(WireReader& r) {
  uint8_t present = 0;
  if (!r.Get(&present) || present > 1) return r.Fail();
  if (present == 0) return true;
  GUID guid;
  BSTR texts[3] = {};
  DWORD context = 0;
  Codec c;
  bool ok = r.Get(&guid);
  for (auto& t : texts) ok = ok && c.Get(r, kBstrType, &t, nullptr);
  ok = ok && r.Get(&context);
  ICreateErrorInfo* create = nullptr;
  if (ok && SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(guid);
    create->SetSource(texts[0]);
    create->SetDescription(texts[1]);
    create->SetHelpFile(texts[2]);
    create->SetHelpContext(context);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  for (auto& t : texts) SysFreeString(t);
  return ok;
}

// ---- Proxies -----------------------------------------------------------------

ProxyManager::~ProxyManager() {
  for (auto& f : facelets_) f.desc->destroy(f.proxy);
}

IUnknown* ProxyManager::FindFacelet(REFIID riid) {
  for (auto& f : facelets_)
    if (IsEqualIID(f.iid, riid)) return f.proxy;
  return nullptr;
}

IUnknown* ProxyManager::AddFacelet(const InterfaceDesc* desc) {
  IUnknown* p = desc->make(this);
  facelets_.push_back({*desc->iid, p, desc});
  return p;
}

STDMETHODIMP ProxyManager::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_ZekProxyManager)) {
    *ppv = this;  // not counted: only the transport asks
    return S_OK;
  }
  if (IsEqualIID(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  {
    std::lock_guard lock(conn_->mutex());
    if (IUnknown* f = FindFacelet(riid)) {
      ++refs_;
      *ppv = f;
      return S_OK;
    }
  }
  const InterfaceDesc* desc = FindInterface(riid);
  if (desc == nullptr) return E_NOINTERFACE;
  HRESULT hr = conn_->RemoteQueryInterface(id_, riid);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(conn_->mutex());
  IUnknown* f = FindFacelet(riid);
  if (f == nullptr) f = AddFacelet(desc);
  ++refs_;
  *ppv = f;
  return S_OK;
}

STDMETHODIMP_(ULONG) ProxyManager::AddRef() {
  std::lock_guard lock(conn_->mutex());
  return ++refs_;
}

STDMETHODIMP_(ULONG) ProxyManager::Release() {
  ULONG left;
  {
    std::lock_guard lock(conn_->mutex());
    left = --refs_;
  }
  if (left == 0) conn_->ReleaseProxy(this);
  return left;
}

HRESULT ProxyManager::Call(const InterfaceDesc& itf, unsigned slot, void** args) {
  const MethodDesc& m = itf.methods[slot - 3];
  if (!m.remotable) return E_NOTIMPL;
  Connection& c = *conn_;
  if (!c.alive()) return RPC_E_DISCONNECTED;
  uint32_t callId = c.NextCallId();
  WireWriter w;
  PutHeader(w, {Msg::Call, callId, c.CurrentCausality()});
  w.Put(id_);
  w.Put(*itf.iid);
  w.Put(static_cast<uint16_t>(slot));
  Codec codec{&c};
  HRESULT hr = PutInArguments(codec, w, m, args);
  if (FAILED(hr)) return hr;
  ClearOutArguments(m, args);
  Frame reply;
  hr = c.Invoke(w.bytes(), callId, &reply);
  if (FAILED(hr)) return hr;
  WireReader r(reply);
  MsgHeader h;
  HRESULT result = S_OK;
  if (!GetHeader(r, &h) || !r.Get(&result) || !ReadErrorInfo(r)) return RPC_X_BAD_STUB_DATA_HR;
  if (FAILED(result)) return result;
  bool ok = GetOutArguments(codec, r, m, args);
  c.Recycle(std::move(reply));
  return ok ? result : RPC_X_BAD_STUB_DATA_HR;
}

// ---- Reactor -------------------------------------------------------------------

void ReactorThread();

// Connections no caller reads are armed, one-shot, in one epoll set; idle
// reactor threads wait on it, and the kernel wakes one of them per ready
// connection. The thread that takes a call serves it itself while the others
// keep waiting, and one more thread starts when none is left idle, up to a
// cap. A frame is taken as its bytes arrive, never waited for: a connection
// whose frame stops half-way goes back to the set with the frame's deadline
// noted, and an idle thread drops it once that has passed.
namespace {

struct Reactor {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns;
  uint64_t nextId = 1;
  std::atomic<int> idle{0};
  size_t threads = 0;                           // guarded by mu
  size_t waiting = 0;                           // of them, waiting on a peer; guarded by mu
  std::multimap<uint64_t, uint64_t> deadlines;  // half-read frames: deadline -> connection; guarded by mu
  std::atomic<size_t> noted{0};                 // deadlines.size(), read without the lock
  // Connections the frame budget broke for another peer's frame (their ids),
  // told by the transport; the eventfd in the set (event id kShedEvent)
  // wakes a reactor thread to let go of what they queued, read or not.
  int shedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex shedMu;  // a leaf: taken under the transport's budget lock
  std::vector<uint64_t> shed;  // guarded by shedMu
};
constexpr uint64_t kShedEvent = 0;  // connection ids start at 1
void NoteShed(uint64_t id);

Reactor& TheReactor() {
  static auto* r = [] {
    auto* made = new Reactor;
    epoll_event ev{EPOLLIN, {.u64 = kShedEvent}};
    // Without it a broken connection nobody reads holds its queued calls
    // until one of its calls in service ends.
    if (made->shedFd >= 0 && ::epoll_ctl(made->ep, EPOLL_CTL_ADD, made->shedFd, &ev) == 0) ipc::SetShedHook(NoteShed);
    return made;
  }();
  return *r;
}

void NoteShed(uint64_t id) {
  Reactor& rx = TheReactor();
  {
    std::lock_guard lock(rx.shedMu);
    rx.shed.push_back(id);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(rx.shedFd, &one, sizeof one);
}

// The connections the budget broke since last asked.
std::vector<std::shared_ptr<Connection>> TakeShed(Reactor& rx) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(rx.shedFd, &count, sizeof count);
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(rx.shedMu);
    ids.swap(rx.shed);
  }
  std::vector<std::shared_ptr<Connection>> conns;
  std::lock_guard lock(rx.mu);
  for (uint64_t id : ids)
    if (auto it = rx.conns.find(id); it != rx.conns.end()) conns.push_back(it->second);
  return conns;
}

constexpr uint32_t kArmed = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// A reactor thread that waits on a peer (for its answer to a call, or for it to
// take a reply) counts against kMaxReactorThreads no longer while it waits, so
// peers that do not answer cannot leave no thread to read and serve the
// others; all reactor threads together stay within this.
constexpr size_t kMaxReactorThreadsWithWaits = 1024;

// One more reactor thread unless the cap is reached; false when none runs and
// none could be started.
bool AddReactorThread(Reactor& rx) {
  std::lock_guard lock(rx.mu);
  if (rx.threads - rx.waiting >= kMaxReactorThreads || rx.threads >= kMaxReactorThreadsWithWaits) return true;
  if (!StartThread(ReactorThread)) return rx.threads > 0;
  ++rx.threads;
  return true;
}

// How long an idle reactor thread waits: until the next frame deadline, no
// longer than the idle time after which a thread beyond the floor ends, and no
// longer than a frame's deadline (a deadline noted while it waits is then
// kept late by at most that much).
int ReactorWaitMs(Reactor& rx, const TransportLimits& limits) {
  uint64_t ms = static_cast<uint64_t>(limits.idleThreadMs);
  if (limits.frameDeadlineMs >= 0) ms = std::min<uint64_t>(ms, static_cast<uint64_t>(limits.frameDeadlineMs));
  if (rx.noted.load(std::memory_order_relaxed) == 0) return static_cast<int>(ms);
  std::lock_guard lock(rx.mu);
  if (!rx.deadlines.empty()) {
    uint64_t now = CurrentClock().NowNs(), due = rx.deadlines.begin()->first;
    ms = std::min<uint64_t>(ms, due <= now ? 0 : (due - now + 999999) / 1000000);
  }
  return static_cast<int>(ms);
}

thread_local bool t_reactorThread = false;
thread_local unsigned t_peerWaits = 0;  // PeerWaits in scope on this thread, one inside the other

// Threads of the transport waiting now for each peer process (PeerKey).
struct PeerWaitCounts {
  std::mutex mu;
  std::unordered_map<uint64_t, size_t> byPeer;
};
PeerWaitCounts& ThePeerWaits() {
  static auto* w = new PeerWaitCounts;
  return *w;
}

// A thread of the transport (reactor or pool) waiting on a peer. The wait is
// counted for the process it is made for: the one whose call the thread
// serves (whatever it waits on: that process's callbacks, or a server asked
// on its behalf), else, serving no call (its queued calls, its replies'
// sender), the process waited on. A process holds at most
// kMaxWaitsOnOnePeerProcess such threads: past it a wait that may be refused
// (a call into a peer) is, before anything is sent, and only that call
// fails. An ordinary client, one connection to this process, has no more
// than kMaxPeerCallsInService calls in service, so its calls that need a
// slow server wait their turn and are never refused; a process whose calls
// wait on another that answers nothing (a subscriber stopped) holds no more
// than its share, whoever is stopped. While it waits, the thread is not
// counted among those that read (reactor) or take work (pool): one more may
// start, so the others' frames and work still find a thread. Counted once
// however the waits nest (a call's send inside the call, a call to another
// peer served meanwhile): the thread is what is held. Never made while a
// connection's lock is held (the reactor's lock is taken first). Served
// code's own waits on other processes (WaitOnOthers) are counted alike.
class PeerWait : public WaitOnOthers {
 public:
  PeerWait(uint64_t peer, bool refusable) : WaitOnOthers(peer, refusable) {}
};

// What a wait serving no call of a peer, on nothing but other processes, is
// counted under: no process's key (pids fit in 32 bits, PeerKey's own keys
// stay far below).
constexpr uint64_t kOwnWorkAccount = uint64_t{1} << 63;

}  // namespace

WaitOnOthers::WaitOnOthers() : WaitOnOthers(kOwnWorkAccount, t_callingConnection != nullptr) {}

WaitOnOthers::WaitOnOthers(uint64_t peer, bool refusable)
    : serving_(t_servesPeers), account_(t_callingConnection ? t_callingConnection->PeerKey() : peer) {
  if (!serving_ || t_peerWaits++ > 0) return;
  {
    auto& w = ThePeerWaits();
    std::lock_guard lock(w.mu);
    size_t& n = w.byPeer[account_];
    if (refusable && n >= kMaxWaitsOnOnePeerProcess) {
      refused_ = true;
      return;
    }
    ++n;
  }
  counted_ = true;
  if (t_reactorThread) {
    auto& rx = TheReactor();
    {
      std::lock_guard lock(rx.mu);
      ++rx.waiting;
    }
    if (rx.idle.load() == 0) AddReactorThread(rx);
  } else if (Pool* p = t_pool) {
    std::lock_guard lock(p->mu);
    ++p->waiting;
    // Work left waiting at the cap now has a thread to take it.
    if (p->work.size() > p->idle && PoolMayGrow(*p) && StartThread(p->thread)) ++p->threads;
  }
}

WaitOnOthers::~WaitOnOthers() {
  if (serving_) --t_peerWaits;
  if (!counted_) return;
  if (t_reactorThread) {
    auto& rx = TheReactor();
    std::lock_guard lock(rx.mu);
    --rx.waiting;
  } else if (Pool* p = t_pool) {
    std::lock_guard lock(p->mu);
    --p->waiting;
  }
  auto& w = ThePeerWaits();
  std::lock_guard lock(w.mu);
  if (auto it = w.byPeer.find(account_); it != w.byPeer.end() && --it->second == 0) w.byPeer.erase(it);
}

void ReactorThread() {
  t_servesPeers = true;
  t_reactorThread = true;
  auto& rx = TheReactor();
  uint64_t idleFor = 0;  // ms waited since the last event
  for (;;) {
    TransportLimits limits = Limits();
    int idleMs = limits.idleThreadMs;
    rx.idle.fetch_add(1);
    epoll_event ev{};
    int waitMs = ReactorWaitMs(rx, limits);
    int n = ::epoll_wait(rx.ep, &ev, 1, waitMs);
    if (rx.idle.fetch_sub(1) == 1 && n == 1) AddReactorThread(rx);  // keep one waiting
    if (n == 1 && ev.data.u64 == kShedEvent) {
      for (auto& conn : TakeShed(rx)) conn->OnShed();  // each let go of at once
      idleFor = 0;
      continue;
    }
    if (n == 1) {
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lock(rx.mu);
        if (auto it = rx.conns.find(ev.data.u64); it != rx.conns.end()) conn = it->second;
      }
      if (conn) conn->OnReadable();
      idleFor = 0;
      continue;
    }
    if (n == 0) idleFor += static_cast<uint64_t>(waitMs);
    // Frames past their deadline: their peers are dropped.
    std::vector<std::shared_ptr<Connection>> late;
    uint64_t now = CurrentClock().NowNs();
    {
      std::lock_guard lock(rx.mu);
      while (!rx.deadlines.empty() && rx.deadlines.begin()->first <= now) {
        if (auto it = rx.conns.find(rx.deadlines.begin()->second); it != rx.conns.end()) late.push_back(it->second);
        rx.deadlines.erase(rx.deadlines.begin());
      }
      rx.noted = rx.deadlines.size();
      if (late.empty() && n == 0 && idleFor >= uint64_t(idleMs) && rx.threads > kReactorThreadFloor) {
        --rx.threads;
        return;
      }
    }
    for (auto& conn : late) conn->OnFrameDeadline();
  }
}

namespace {
// Calls read meanwhile by a thread waiting for its reply, and their bytes; a
// peer that sends more is dropped.
constexpr size_t kMaxPeerBacklog = 4096;
constexpr size_t kMaxPeerBacklogBytes = ipc::kDefaultFrameLimit;
}  // namespace

void Connection::Arm() {
  if (armed_ || dead_ || reactorId_ == 0) return;
  // One the budget broke is read at once, whatever is in service: its
  // reader ends it, and what it queued goes.
  if (inService_ >= kMaxPeerCallsInService && !channel_.IsShed()) {
    armAfterService_ = true;  // ServiceDone arms it
    return;
  }
  if (sendingReplies_.load() > 0) {
    // Noted before looking again, so that either the reply's sender sees the
    // note or this sees the reply gone (SendReplyFrame).
    armDeferred_.store(true);
    if (sendingReplies_.load() > 0) return;
    armDeferred_.store(false);
  }
  epoll_event ev{kArmed, {.u64 = reactorId_}};
  ::epoll_ctl(TheReactor().ep, EPOLL_CTL_MOD, channel_.fd(), &ev);
  armed_ = true;
}

template <class F>
ipc::FrameStatus Connection::SendFrame(const F& frame, bool reply) {
  if (reply) sendingReplies_.fetch_add(1);
  // A reply the socket has no room for waits in the channel. One thread at a
  // time waits for the peer to take what waits; the others leave theirs behind
  // it and go back to serving, so a peer that does not read holds one thread.
  ipc::FrameStatus st = channel_.SendWithoutWaiting(frame);
  if (st == ipc::FrameStatus::Pending) do {
    st = ipc::FrameStatus::Ok;  // unless the wait below fails
    if (flushingReplies_.exchange(true)) break;  // the waiting thread sends it
    PeerWait waitsOnPeer(PeerKey(), false);  // one thread per connection at most
    for (;;) {
      st = channel_.Flush();
      if (st != ipc::FrameStatus::Pending) break;
      const uint64_t due = channel_.SendDeadlineNs(), now = CurrentClock().NowNs();
      const int ms = due == Clock::kNoDeadline ? 1000 : static_cast<int>(std::min<uint64_t>(due > now ? (due - now) / 1000000 + 1 : 0, 1000));
      pollfd pfd{channel_.fd(), POLLOUT, 0};
      ::poll(&pfd, 1, ms);
    }
    // Let go, then look again: a reply left behind while this one let go
    // is sent by this thread or by the one that left it.
    flushingReplies_.store(false);
  } while (st == ipc::FrameStatus::Ok && channel_.SendPending());
  if (reply) FrameSent();
  return st;
}

void Connection::FrameSent() {
  sendingReplies_.fetch_sub(1);
  if (armDeferred_.load()) {
    std::lock_guard lock(mu_);
    if (armDeferred_.load() && sendingReplies_.load() == 0) {
      armDeferred_.store(false);
      if (!reading_) Arm();
    }
  }
}

ipc::FrameStatus Connection::SendOwnRequest(std::span<const std::byte> request, uint64_t beginBy) {
  // A caller held to a bound of its own gives up only before any of its frame
  // has gone (nothing waits ahead of it and the socket has room): a frame cut
  // part-way would cut the stream every other call shares.
  if (beginBy != Clock::kNoDeadline)
    for (;;) {
      pollfd pfd{channel_.fd(), POLLOUT, 0};
      if (!channel_.SendPending() && ::poll(&pfd, 1, 0) > 0) break;
      const uint64_t now = CurrentClock().NowNs();
      if (now >= beginBy) return ipc::FrameStatus::Pending;  // not begun
      ::poll(&pfd, 1, static_cast<int>(std::min<uint64_t>((beginBy - now + 999999) / 1000000, 20)));
    }
  // The server is read on meanwhile: it may be sending a frame of its own,
  // and would take this one only once that one is read.
  ipc::FrameStatus st = channel_.SendWithoutWaiting(request);
  // Once begun it waits as long as its reply would: a busy or stopped server
  // takes it later. Its deadline is renewed while its bytes wait, so neither
  // this thread nor one sending replies behind it drops the peer for them.
  while (st == ipc::FrameStatus::Pending) {
    channel_.RenewSendDeadline();
    st = channel_.Flush();
    if (st != ipc::FrameStatus::Pending) break;
    pollfd pfd{channel_.fd(), POLLOUT, 0};
    ::poll(&pfd, 1, 20);  // a Unix socket raises POLLOUT late: look again soon
  }
  return st;
}

void Connection::SendFailed(ipc::FrameStatus st) {
  // A peer gone is noticed by its reader; one that does not read is not.
  if (st == ipc::FrameStatus::TimedOut) Closed();
}

void Connection::Disarm() {
  if (!armed_) return;
  epoll_event ev{EPOLLONESHOT, {.u64 = reactorId_}};
  ::epoll_ctl(TheReactor().ep, EPOLL_CTL_MOD, channel_.fd(), &ev);
  armed_ = false;
}

bool Connection::TakeQueueRoom(size_t bytes) {
  // Bounded for this peer, and for all peers together (the process's frame
  // budget, which frames under way share).
  return backlog_.size() + inboxFrames_ < kMaxPeerBacklog &&
         backlogBytes_ + inboxBytes_ + bytes <= kMaxPeerBacklogBytes && channel_.TakeQueued(bytes);
}

void Connection::TakeFromInbox(const Frame& f) {
  --inboxFrames_;
  inboxBytes_ -= f.size();
  channel_.GiveQueued(f.size());
}

void Connection::ReleaseReading() {
  // To a waiter that will read at once: one with calls in its inbox serves
  // them first. The read side is its own from here (it stays taken), so it
  // passes it on whichever way it goes: read, or leave at its deadline.
  for (Waiter* w : waiters_)
    if (w->parked && !w->handed && !w->done && w->inbox.empty()) {
      w->handed = true;
      reading_ = true;
      w->cv.notify_one();
      return;
    }
  reading_ = false;
  Arm();
}

Connection::Read Connection::ReadFrame(std::unique_lock<std::mutex>& lock, Waiter* me, bool wait, Frame* toServe,
                                       bool* serve, int waitMs, bool lateBreaks) {
  *serve = false;
  // Pages already mapped: large results fault no memory in. Not under a frame
  // whose body has begun: its bytes so far lie in inbound_.
  // Its memory stays counted among what connections keep until the frame
  // read into it is whole, however small that frame.
  if (inbound_.empty() && inbound_.capacity() < spare_.capacity()) {
    inbound_ = std::move(spare_);
    spare_ = Frame();
    LetKeptGo(inboundCounted_);
    inboundCounted_ = std::exchange(spareCounted_, 0);
  }
  lock.unlock();
  ipc::FrameStatus st = channel_.TryReceive(&inbound_);
  // Waiting: for a frame to begin, until the caller's wait ends; for one under
  // way, until its deadline where frames have one (else the caller's wait).
  const uint64_t callerDue =
      waitMs < 0 ? Clock::kNoDeadline : CurrentClock().NowNs() + static_cast<uint64_t>(waitMs) * 1000000u;
  while (wait && st == ipc::FrameStatus::Pending) {
    uint64_t due = channel_.FrameDeadlineNs();  // past it, TryReceive gives TimedOut
    if (due == Clock::kNoDeadline) due = callerDue;
    const uint64_t now = CurrentClock().NowNs();
    if (now >= due) {
      // The caller's wait is over. Held to it, the peer is dropped; else only
      // the caller stops waiting, and a frame under way stays with the read
      // side for whoever reads next (the peer has broken no rule: a server
      // stopped part-way through a reply is waited for as one stopped before).
      if (lateBreaks) st = ipc::FrameStatus::TimedOut;
      break;
    }
    pollfd pfd{channel_.fd(), POLLIN, 0};
    const int ms = due == Clock::kNoDeadline ? -1 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 60000));
    if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) st = ipc::FrameStatus::Error;
    else st = channel_.TryReceive(&inbound_);
  }
  lock.lock();
  if (st == ipc::FrameStatus::Pending) return Read::Pending;
  Frame f = std::move(inbound_);
  inbound_ = Frame();
  LetKeptGo(inboundCounted_);
  MsgHeader h;
  WireReader r(f);
  if (st != ipc::FrameStatus::Ok || !GetHeader(r, &h)) return Read::Broken;  // gone, late, or not our protocol
  if (h.kind == Msg::Reply) {
    for (Waiter* w : waiters_)
      if (w->callId == h.callId && !w->done) {
        w->reply = std::move(f);
        w->done = true;
        if (w != me) w->cv.notify_one();
        return Read::Frame;
      }
    // Nobody waits for it: a call given up at its caller's deadline gives
    // back what its reply carries; any other is dropped.
    if (std::any_of(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& a) { return a.callId == h.callId; })) {
      *toServe = std::move(f);
      *serve = true;
    }
    return Read::Frame;
  }
  // A call of a chain whose thread waits here is served by that thread.
  Waiter* target = nullptr;
  for (Waiter* w : waiters_)
    if (w->causality == h.causality && !w->done) target = w;  // the innermost
  if (target) {
    // Held to the bounds of the backlog: the thread may be busy for long.
    // None is queued once the connection has ended (nothing would let it go).
    if (dead_ || !TakeQueueRoom(f.size())) return Read::Broken;
    ++inboxFrames_;
    inboxBytes_ += f.size();
    target->inbox.push_back(std::move(f));
    if (target != me) target->cv.notify_one();
    return Read::Frame;
  }
  *toServe = std::move(f);
  *serve = true;
  return Read::Frame;
}

void Connection::OnReadable() {
  std::unique_lock lock(mu_);
  armed_ = false;  // the one-shot event fired
  if (dead_ || reading_) return;
  reading_ = true;
  Frame f;
  bool serve = false;
  Read got = ReadFrame(lock, nullptr, false, &f, &serve);
  if (got == Read::Broken) {
    lock.unlock();
    Closed();
    return;
  }
  uint64_t note = Clock::kNoDeadline;
  if (got == Read::Pending) {
    // The rest of the frame comes later, by its deadline: noted once per
    // frame, however it trickles.
    uint64_t due = channel_.FrameDeadlineNs();
    if (due != Clock::kNoDeadline && due != notedDeadline_) note = notedDeadline_ = due;
  }
  uint64_t id = reactorId_;
  if (serve) ++inService_;  // before arming again
  ReleaseReading();
  lock.unlock();
  if (note != Clock::kNoDeadline) {
    auto& rx = TheReactor();
    std::lock_guard rlock(rx.mu);  // never while holding the connection's lock (Start takes them the other way)
    rx.deadlines.emplace(note, id);
    rx.noted = rx.deadlines.size();
  }
  if (serve) {
    Serve(f);
    Recycle(std::move(f));
    ServiceDone();
  }
}

void Connection::OnShed() {
  {
    std::lock_guard lock(mu_);
    // A reader at work sees the channel broken itself (and one about to let
    // go of the reading arms it: Arm).
    if (dead_ || reading_) return;
    reading_ = true;  // nobody reads a dropped connection
    Disarm();
  }
  Closed();
}

void Connection::OnFrameDeadline() {
  {
    std::lock_guard lock(mu_);
    // A reader holds the frame to its deadline itself.
    if (dead_ || reading_ || CurrentClock().NowNs() < channel_.FrameDeadlineNs()) return;
    reading_ = true;  // nobody reads a dropped connection
    Disarm();
  }
  Closed();
}

// ---- Connection ----------------------------------------------------------------

Connection::Connection(ipc::Socket socket, std::string key)
    // A frame from a server this process connected to has no deadline of its
    // own: the client waits for a server stopped part-way through a frame as
    // long as for one stopped before it (its calls' own bounds still hold).
    // Peers that connected here are held to it. Sends are held to it both ways.
    : channel_(std::move(socket), ipc::FramePolicy{ipc::kDefaultFrameLimit, key.empty() ? Limits().frameDeadlineMs : -1}),
      key_(std::move(key)),
      id_(g_nextConnectionId.fetch_add(1)) {
  // The kernel's word on who connected, taken once: it does not change while
  // the connection stays (a process that reuses a gone peer's id makes a
  // connection of its own).
  ipc::PeerIsSameUser(channel_.fd(), &peerPid_);
  channel_.SetSendTimeout(Limits().frameDeadlineMs);
  // Room for large results in flight, so a sender rarely waits for the reader
  // to drain the socket (the kernel caps it at its maximum).
  int bytes = 4 << 20;
  ::setsockopt(channel_.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Connection::~Connection() {
  LetKeptGo(spareCounted_);
  LetKeptGo(inboundCounted_);
}

HRESULT Connection::Start() {
  auto& rx = TheReactor();
  {
    std::lock_guard rlock(rx.mu);
    if (rx.threads == 0) {
      if (!StartThread(ReactorThread)) return E_OUTOFMEMORY;
      ++rx.threads;
    }
  }
  std::lock_guard rlock(rx.mu);
  std::lock_guard lock(mu_);
  reactorId_ = rx.nextId++;
  channel_.SetShedTag(reactorId_);
  rx.conns.emplace(reactorId_, shared_from_this());
  epoll_event ev{kArmed, {.u64 = reactorId_}};
  if (::epoll_ctl(rx.ep, EPOLL_CTL_ADD, channel_.fd(), &ev) != 0) {
    // Out of kernel memory or watches: never read, the connection would hold
    // its peer with nothing to end it. The caller lets it go (the caller
    // holds it, so it is not destroyed under these locks).
    rx.conns.erase(reactorId_);
    reactorId_ = 0;
    channel_.SetShedTag(0);
    return E_OUTOFMEMORY;
  }
  armed_ = true;
  return S_OK;
}

bool Connection::alive() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

uint64_t Connection::PeerKey() const {
  // Process ids fit in 32 bits; a connection whose peer is unknown stands alone.
  return peerPid_ > 0 ? static_cast<uint64_t>(peerPid_) : (uint64_t{1} << 32) + id_;
}

uint32_t Connection::NextCallId() { return nextCallId_.fetch_add(1); }

uint64_t Connection::CurrentCausality() { return t_causality ? t_causality : NewCausality(); }

HRESULT Connection::Invoke(std::span<const std::byte> request, uint32_t callId, Frame* reply) {
  // A call whose time has gone before it starts fails as one past its
  // deadline does, but is not sent: the peer has not failed it, so it stays.
  if (t_callsDueNs != Clock::kNoDeadline && CurrentClock().NowNs() >= t_callsDueNs) return RPC_E_DISCONNECTED;
  // A thread serving peers waits for the process it serves only within that
  // process's share; past it the call fails at once (nothing is sent: the
  // peer stays).
  PeerWait waitsOnPeer(PeerKey(), true);
  if (waitsOnPeer.refused()) return RPC_E_CALL_REJECTED;
  Waiter wt;
  wt.callId = callId;
  std::memcpy(&wt.causality, request.data() + 5, sizeof wt.causality);
  // While this thread waits, it works for the call's chain.
  CausalityScope scope(wt.causality);
  {
    std::lock_guard lock(mu_);
    if (dead_) return RPC_E_DISCONNECTED;
    waiters_.push_back(&wt);
  }
  bool reader = false;  // this thread owns the read side
  std::deque<Frame> late;  // calls that reached this thread too late
  auto leave = [&] {
    if (reader) ReleaseReading();
    std::erase(waiters_, &wt);
    for (const Frame& f : wt.inbox) TakeFromInbox(f);
    late = std::move(wt.inbox);
  };
  // A server's call into its client, and any call a thread serving peers
  // makes: the peer answers by the call deadline or is dropped (a stopped
  // peer holds this thread, and whoever waits on it, no longer). A client
  // program's own threads wait for their servers as long as it takes, unless
  // a CallsDueBy holds them to less.
  const int deadlineMs = key_.empty() || t_servesPeers ? g_callDeadlineMs.load(std::memory_order_relaxed) : -1;
  const uint64_t due = std::min(
      deadlineMs > 0 ? CurrentClock().NowNs() + uint64_t(deadlineMs) * 1000000u : Clock::kNoDeadline, t_callsDueNs);
  // Held only to its caller's own bound (an activation by a client program's
  // thread), the call alone is given up there: the peer may be busy with this
  // process's other calls or stopped for a while, and what others hold on
  // this connection must outlive this caller's patience.
  const bool drops = deadlineMs > 0;
  bool givenUp = false;
  // What is left of the wait (-1: no deadline); 0 once it has passed.
  auto leftMs = [&]() -> int {
    if (due == Clock::kNoDeadline) return -1;
    const uint64_t now = CurrentClock().NowNs();
    return now >= due ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 60000));
  };
  // A thread serving peers sends by the frame deadline and drops a peer that
  // does not take its call; a client program's own thread waits to send as
  // long as it would wait for the reply.
  ipc::FrameStatus st = drops ? SendFrame(request, false) : SendOwnRequest(request, due);
  std::unique_lock lock(mu_);
  if (st != ipc::FrameStatus::Ok) {
    leave();
    if (st == ipc::FrameStatus::TooLarge) return RPC_S_CALL_FAILED_HR;
    // Given up before any of it went: the call alone fails, as one whose
    // time went before it started.
    if (st == ipc::FrameStatus::Pending) return RPC_E_DISCONNECTED;
    // The peer is gone: the connection ends now, not when a reader notices.
    lock.unlock();
    Closed();
    return RPC_E_DISCONNECTED;
  }
  for (;;) {
    if (wt.done || dead_) break;
    if (due != Clock::kNoDeadline && leftMs() == 0) {
      if (!drops) {
        givenUp = true;
        break;
      }
      // Past the deadline: the peer is dropped, which wakes every waiter.
      lock.unlock();
      Closed();
      lock.lock();
      continue;
    }
    if (!wt.inbox.empty()) {
      // Serving may call back and need the read side: give it up first. It
      // may also take long, so someone else must read meanwhile (the read
      // side may have been handed to this thread, woken for its inbox).
      if (reader || !reading_) ReleaseReading();
      reader = false;
      Frame f = std::move(wt.inbox.front());
      wt.inbox.pop_front();
      TakeFromInbox(f);
      lock.unlock();
      Serve(f);
      lock.lock();
      continue;
    }
    if (!reader && !reading_) {
      reading_ = reader = true;
      Disarm();
    }
    if (reader) {
      Frame f;
      bool serve = false;
      Read got = ReadFrame(lock, &wt, true, &f, &serve, leftMs(), drops);
      if (got == Read::Pending) continue;  // nothing began by the caller's deadline
      if (got != Read::Frame) {
        reader = false;  // kept owned: nobody reads a broken connection
        lock.unlock();
        Closed();
        lock.lock();
        continue;
      }
      if (!serve) continue;
      if (f.size() > 0 && (f[0] == std::byte(Msg::Release) || f[0] == std::byte(Msg::Reply))) {
        // References given back are dropped here, in the order they came:
        // before this call returns, the objects it let go of are gone (a
        // late reply's too). The release may call out, so the reading goes
        // first.
        ReleaseReading();
        reader = false;
        lock.unlock();
        Serve(f);
        lock.lock();
        continue;
      }
      lock.unlock();
      ServeOnPool(std::move(f));
      lock.lock();
      continue;
    }
    wt.parked = true;
    if (int ms = leftMs(); ms < 0) wt.cv.wait(lock);
    else wt.cv.wait_for(lock, std::chrono::milliseconds(ms));
    wt.parked = false;
    if (std::exchange(wt.handed, false)) reader = true;
  }
  leave();
  if (givenUp && !wt.done && !dead_) Abandon(request, callId);
  lock.unlock();
  // They go to the pool, outside the lock: one that no thread can take is
  // answered from here, and a failed answer drops the peer.
  for (auto& f : late) ServeOnPool(std::move(f));
  if (!wt.done) return RPC_E_DISCONNECTED;
  *reply = std::move(wt.reply);
  return S_OK;
}

void Connection::Closed() {
  auto keep = weak_from_this().lock();  // what is let go below may hold the last reference
  std::vector<Export> gone;
  std::vector<Watcher> watchers;
  std::deque<QueuedCall> queued;
  std::deque<Frame> backlog;
  std::vector<std::deque<Frame>> inboxes;
  size_t queuedBytes = 0;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    for (auto& [id, e] : exports_) gone.push_back(std::move(e));
    exports_.clear();
    exportByIdentity_.clear();
    // Calls waiting for a thread of their chain go now, not when that thread
    // is done with what keeps it busy: their room is given back with them.
    for (Waiter* w : waiters_) {
      if (!w->inbox.empty()) inboxes.push_back(std::move(w->inbox));
      w->inbox.clear();
      w->cv.notify_one();
    }
    queuedBytes = inboxBytes_ + backlogBytes_;
    inboxFrames_ = inboxBytes_ = 0;
    watchers.swap(watchers_);
    queued.swap(queued_);
    sheddableQueued_ = 0;
    backlog.swap(backlog_);
    backlogBytes_ = 0;
  }
  // Their room is given back as their memory goes, by this thread, at once
  // (before anything slower is let go).
  channel_.GiveQueued(queuedBytes);
  inboxes.clear();
  backlog.clear();
  channel_.Shutdown();
  std::shared_ptr<Connection> self;  // the reactor's reference, dropped outside its lock
  {
    auto& rx = TheReactor();
    std::lock_guard lock(rx.mu);
    if (auto it = rx.conns.find(reactorId_); it != rx.conns.end()) {
      ::epoll_ctl(rx.ep, EPOLL_CTL_DEL, channel_.fd(), nullptr);
      self = std::move(it->second);
      rx.conns.erase(it);
    }
  }
  // What the peer held is released: a client that went away unlocks the server.
  for (auto& e : gone) {
    for (auto& [iid, itf] : e.itfs) itf->Release();
    e.identity->Release();
  }
  queued.clear();  // the calls a gone peer had waiting, and what they hold
  // Those who hold this peer's objects let them go. On a thread of their
  // own: whoever closes may hold locks they take.
  if (!watchers.empty()) {
    auto run = [w = std::make_shared<std::vector<Watcher>>(std::move(watchers))] {
      for (auto& x : *w) x.gone();
      w->clear();
    };
    if (!RunOnWatchPool(run)) run();
  }
  Untrack(this);
}

HRESULT Connection::Watch(const void* key, std::function<void()> gone) {
  std::function<void()> old;  // dropped outside the lock
  std::lock_guard lock(mu_);
  if (dead_) return RPC_E_DISCONNECTED;
  for (auto& w : watchers_)
    if (w.key == key) {
      ++w.count;
      old = std::exchange(w.gone, std::move(gone));
      return S_OK;
    }
  watchers_.push_back({key, 1, std::move(gone)});
  return S_OK;
}

void Connection::Unwatch(const void* key) {
  std::function<void()> old;  // dropped outside the lock
  std::lock_guard lock(mu_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it)
    if (it->key == key) {
      if (--it->count == 0) {
        old = std::move(it->gone);
        watchers_.erase(it);
      }
      return;
    }
}

HRESULT Connection::Queue(std::function<HRESULT()> call, bool sheddable) {
  bool start = false;
  std::function<HRESULT()> shed;  // dropped outside the lock: what it holds may call out
  {
    std::lock_guard lock(mu_);
    if (dead_) return RPC_E_DISCONNECTED;
    const uint64_t now = CurrentClock().NowNs();
    if (!calling_) queuedProgressNs_ = now;  // an idle queue starts its clock afresh
    // A full queue of a peer that takes its calls, at its own pace, loses its
    // oldest call (counted), never the peer; a peer that took none within the
    // call deadline is not reading, and goes below.
    const uint64_t deadlineNs = uint64_t(std::max(0, g_callDeadlineMs.load(std::memory_order_relaxed))) * 1000000u;
    // Calls the peer can do without go first, and never many of them wait.
    auto shedOne = [&] {
      auto it = std::find_if(queued_.begin(), queued_.end(), [](const QueuedCall& q) { return q.sheddable; });
      if (it == queued_.end()) it = queued_.begin();
      sheddableQueued_ -= it->sheddable ? 1 : 0;
      shed = std::move(it->call);
      queued_.erase(it);
      g_shedQueuedCalls.fetch_add(1, std::memory_order_relaxed);
    };
    if (sheddable && sheddableQueued_ >= kMaxSheddableQueuedCalls) shedOne();
    else if (queued_.size() >= kMaxQueuedCalls && now - std::min(now, queuedProgressNs_) <= deadlineNs) shedOne();
    if (queued_.size() < kMaxQueuedCalls) {
      queued_.push_back({std::move(call), sheddable});
      sheddableQueued_ += sheddable ? 1 : 0;
      if (calling_) return S_OK;
      start = calling_ = true;
    }
  }
  if (start) {
    if (RunOnCallPool([self = shared_from_this()] { self->MakeQueuedCalls(); })) return S_OK;
    std::lock_guard lock(mu_);
    calling_ = false;  // no thread to make them: they go with the peer below
  }
  // A peer that took none of this many waiting calls within the deadline is
  // not taking them: dropped, on another thread (the one firing may hold
  // locks that what the peer held takes when it goes).
  auto drop = [self = shared_from_this()] { self->Closed(); };
  if (!RunOnWatchPool(drop)) drop();
  return RPC_E_DISCONNECTED;
}

void Connection::MakeQueuedCalls() {
  for (;;) {
    std::function<HRESULT()> call;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty() || dead_) {
        calling_ = false;
        return;
      }
      call = std::move(queued_.front().call);
      sheddableQueued_ -= queued_.front().sheddable ? 1 : 0;
      queued_.pop_front();
    }
    const HRESULT hr = call();
    call = nullptr;  // what it held goes before the next turn
    // An answer is the peer reading; a call that ran out of time is not.
    if (hr != RPC_E_DISCONNECTED) {
      std::lock_guard lock(mu_);
      queuedProgressNs_ = CurrentClock().NowNs();
    }
    // One call a turn: while other queues wait for a thread, this one goes
    // behind them, so slow peers that always have calls waiting cannot keep
    // every thread of the pool to themselves.
    auto next = [this]() -> std::function<void()> {
      return [self = shared_from_this()] { self->MakeQueuedCalls(); };
    };
    if (YieldCallPool(next)) return;
  }
}

namespace {
// Frames larger than this give their memory back rather than keep it.
constexpr size_t kKeptFrameBytes = 16u << 20;
// What all connections keep between frames together: idle connections that
// each once had a large frame cost no more than a few of them.
constexpr size_t kKeptFramesInAll = 64u << 20;
// Result blocks this large are sent from where they lie rather than copied.
constexpr size_t kBorrowedBytes = 256u << 10;
// The replies a thread writes reuse one block.
thread_local std::vector<std::byte> t_replyRoom;
// Calls this thread serves now, one inside the other.
thread_local size_t t_nestedCalls = 0;
}  // namespace

void Connection::Recycle(Frame&& frame) {
  const size_t bytes = frame.capacity();
  if (bytes > kKeptFrameBytes) return;
  std::lock_guard lock(mu_);
  if (bytes <= spare_.capacity()) return;
  // Kept in place of the smaller spare, while all that is kept stays within
  // its bound.
  size_t kept = g_keptFrameBytes.load(std::memory_order_relaxed);
  do {
    if (kept - spareCounted_ + bytes > kKeptFramesInAll) return;
  } while (!g_keptFrameBytes.compare_exchange_weak(kept, kept - spareCounted_ + bytes, std::memory_order_relaxed));
  spare_ = std::move(frame);
  spareCounted_ = bytes;
}

size_t KeptFrameBytes() { return g_keptFrameBytes.load(std::memory_order_relaxed); }

void Connection::Serve(Frame& frame) {
  WireReader r(frame);
  MsgHeader h;
  if (!GetHeader(r, &h)) return;
  CausalityScope scope(h.causality);
  // What the served code may ask: who calls (the innermost call, where they nest).
  struct CallingScope {
    CallingPeer saved = t_callingPeer;
    Connection* savedConnection = t_callingConnection;
    ~CallingScope() {
      t_callingPeer = saved;
      t_callingConnection = savedConnection;
    }
  } calling;
  t_callingPeer = {id_, static_cast<DWORD>(std::max<pid_t>(peerPid_, 0))};
  t_callingConnection = this;
  if (h.kind == Msg::Release) {
    ServeRelease(r);
    return;
  }
  if (h.kind == Msg::Reply) {
    ServeLateReply(r, h);
    return;
  }
  // A call served while this thread waits for its peer nests on its stack.
  if (t_nestedCalls >= kMaxNestedCalls) {
    if (h.kind == Msg::Call || h.kind == Msg::QueryInterface || h.kind == Msg::GetClassObject ||
        h.kind == Msg::AddRef)
      SendFailure(h, RPC_E_CALL_REJECTED);
    return;
  }
  ++t_nestedCalls;
  struct Unnest {
    ~Unnest() { --t_nestedCalls; }
  } unnest;
  WireWriter out(std::move(t_replyRoom));
  struct KeepRoom {
    WireWriter& w;
    ~KeepRoom() {
      if (w.bytes().capacity() <= kKeptFrameBytes) t_replyRoom = std::move(w.bytes());
    }
  } keep{out};
  PutHeader(out, {Msg::Reply, h.callId, h.causality});
  try {
    switch (h.kind) {
      case Msg::Call:
        if (ServeCall(r, h, out)) return;
        break;
      case Msg::QueryInterface: ServeQueryInterface(r, out); break;
      case Msg::GetClassObject: ServeGetClassObject(r, out); break;
      case Msg::AddRef: ServeAddRef(r, out); break;
      default: return;
    }
  } catch (const std::bad_alloc&) {
    // Room a caller asked for that this process cannot have.
    out.Truncate({kHeaderSize, 0});
    out.Put(E_OUTOFMEMORY);
    out.Put(uint8_t{0});
  }
  SendReply(h, out);
}

void Connection::SendReply(const MsgHeader& h, WireWriter& out) {
  ipc::FrameStatus st = SendFrame(out, true);
  // Results beyond the frame limit: the caller hears why instead of hanging.
  if (st == ipc::FrameStatus::TooLarge) SendFailure(h, RPC_S_CALL_FAILED_HR);
  else SendFailed(st);
}

void Connection::SendFailure(const MsgHeader& h, HRESULT hr) {
  WireWriter small;
  PutHeader(small, {Msg::Reply, h.callId, h.causality});
  small.Put(hr);
  small.Put(uint8_t{0});  // no error object
  SendFailed(SendFrame(small, true));
}

void Connection::ServeOnPool(Frame&& frame) {
  bool drop = false;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    if (inService_ < kMaxPeerCallsInService) {
      ++inService_;
    } else if (TakeQueueRoom(frame.size())) {
      backlogBytes_ += frame.size();
      backlog_.push_back(std::move(frame));
      return;
    } else {
      drop = true;
    }
  }
  if (drop) {
    Closed();  // a peer that piles up calls this far is not waiting for their answers
    return;
  }
  StartOnPool(std::move(frame));
}

void Connection::StartOnPool(Frame&& frame) {
  MsgHeader h;
  WireReader r(frame);
  bool answered = GetHeader(r, &h) && h.kind != Msg::Release && h.kind != Msg::Reply;
  if (RunOnPool([self = shared_from_this(), f = std::move(frame)]() mutable {
        self->Serve(f);
        f = Frame();
        self->ServiceDone();
      }))
    return;
  ServiceDone();
  // No thread to serve it: the caller hears so rather than waiting for ever.
  if (answered) SendFailure(h, E_OUTOFMEMORY);
}

void Connection::ServiceDone() {
  Frame next;
  {
    std::lock_guard lock(mu_);
    if (backlog_.empty() || dead_) {
      --inService_;
      if (armAfterService_ && inService_ < kMaxPeerCallsInService) {
        armAfterService_ = false;
        if (!reading_) Arm();
      }
      return;
    }
    next = std::move(backlog_.front());  // takes the place of the call that ended
    backlog_.pop_front();
    backlogBytes_ -= next.size();
    channel_.GiveQueued(next.size());
  }
  StartOnPool(std::move(next));
}

bool Connection::ServeCall(WireReader& r, const MsgHeader& h, WireWriter& out) {
  uint64_t id = 0;
  GUID iid;
  uint16_t slot = 0;
  size_t hrAt = out.Reserve(sizeof(HRESULT));
  HRESULT hr = S_OK;
  const InterfaceDesc* desc = nullptr;
  if (!r.Get(&id) || !r.Get(&iid) || !r.Get(&slot)) hr = RPC_X_BAD_STUB_DATA_HR;
  else if ((desc = FindInterface(iid)) == nullptr) hr = E_NOINTERFACE;
  else if (slot < 3 || slot >= desc->slotCount) hr = RPC_X_BAD_STUB_DATA_HR;
  else if (!desc->methods[slot - 3].remotable) hr = E_NOTIMPL;
  IUnknown* itf = SUCCEEDED(hr) ? ExportedInterface(id, iid) : nullptr;
  if (SUCCEEDED(hr) && itf == nullptr) hr = CO_E_OBJNOTCONNECTED;
  if (FAILED(hr)) {
    out.PutAt(hrAt, hr);
    out.Put(uint8_t{0});
    return false;
  }
  struct ReleaseItf {
    void operator()(IUnknown* p) const { p->Release(); }
  };
  std::unique_ptr<IUnknown, ReleaseItf> hold(itf);  // also when the frame cannot be had
  {
    StubFrame frame(desc->methods[slot - 3]);
    Codec codec{this};
    if (!frame.GetInArguments(codec, r)) {
      hr = RPC_X_BAD_STUB_DATA_HR;
    } else {
      SetErrorInfo(0, nullptr);  // only what this call raises goes back
      hr = desc->invoke(itf, slot, frame.args());
    }
    if (SUCCEEDED(hr)) {
      out.Put(uint8_t{0});
      WireWriter::Mark resultsAt = out.Here();
      out.BorrowFrom(kBorrowedBytes);  // the frame's results live until sent below
      frame.PutOutArguments(codec, out);
      out.BorrowFrom(0);
      if (FAILED(codec.hr)) {
        hr = codec.hr;
        out.Truncate(resultsAt);
      }
      if (!out.borrowed().empty()) {
        out.PutAt(hrAt, hr);
        SendReply(h, out);
        return true;
      }
    } else {
      WriteErrorInfo(out);
    }
  }
  out.PutAt(hrAt, hr);
  return false;
}

void Connection::ServeQueryInterface(WireReader& r, WireWriter& out) {
  uint64_t id = 0;
  GUID iid;
  HRESULT hr = E_NOINTERFACE;
  if (!r.Get(&id) || !r.Get(&iid)) {
    hr = RPC_X_BAD_STUB_DATA_HR;
  } else if (IUnknown* itf = ExportedInterface(id, iid)) {
    itf->Release();  // the export keeps it for the calls to come
    hr = S_OK;
  }
  out.Put(hr);
}

void Connection::ServeGetClassObject(WireReader& r, WireWriter& out) {
  CLSID clsid;
  IID iid;
  if (!r.Get(&clsid) || !r.Get(&iid)) {
    out.Put(RPC_X_BAD_STUB_DATA_HR);
    return;
  }
  IUnknown* p = nullptr;
  HRESULT hr = com_detail::GetRunningClassObject(clsid, CLSCTX_LOCAL_SERVER, iid, reinterpret_cast<void**>(&p));
  size_t hrAt = out.Reserve(sizeof(HRESULT));
  if (SUCCEEDED(hr)) {
    hr = MarshalInterface(out, p, iid);
    p->Release();
  }
  out.PutAt(hrAt, hr);
}

void Connection::ServeRelease(WireReader& r) {
  uint64_t id = 0;
  uint32_t count = 0;
  if (r.Get(&id) && r.Get(&count)) DropExportRefs(id, count);
}

void Connection::Abandon(std::span<const std::byte> request, uint32_t callId) {
  // Calls given up this long ago are forgotten: their replies, should they
  // still come, are dropped with what they carry.
  constexpr size_t kMaxAbandoned = 1024;
  WireReader r(request);
  MsgHeader h;
  Abandoned a{callId, Msg::Call, 0, 0, GUID_NULL};
  if (!GetHeader(r, &h)) return;
  a.kind = h.kind;
  CLSID clsid;
  // Only these carry references back. (What a late reply to a method call
  // carries stays exported until the connection ends: no caller holds those
  // to a bound of its own.)
  if (h.kind == Msg::GetClassObject) {
    if (!r.Get(&clsid) || !r.Get(&a.iid)) return;
  } else if (h.kind == Msg::AddRef) {
    if (!r.Get(&a.id) || !r.Get(&a.count)) return;
  } else {
    return;
  }
  if (abandoned_.size() >= kMaxAbandoned) abandoned_.pop_front();
  abandoned_.push_back(a);
}

void Connection::ServeLateReply(WireReader& r, const MsgHeader& h) {
  Abandoned a{};
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& x) { return x.callId == h.callId; });
    if (it == abandoned_.end()) return;
    a = *it;
    abandoned_.erase(it);
  }
  HRESULT hr = E_FAIL;
  if (!r.Get(&hr) || hr != S_OK) return;
  if (a.kind == Msg::GetClassObject) {
    // The class object the caller no longer waits for: its proxy made and
    // let go, which gives the server its reference back.
    void* p = nullptr;
    if (UnmarshalInterface(r, a.iid, &p) && p != nullptr) static_cast<IUnknown*>(p)->Release();
  } else if (a.kind == Msg::AddRef && a.count > 0) {
    SendRelease(a.id, a.count);
  }
}

void Connection::ServeAddRef(WireReader& r, WireWriter& out) {
  uint64_t id = 0;
  uint32_t count = 0;
  HRESULT hr = CO_E_OBJNOTCONNECTED;
  if (!r.Get(&id) || !r.Get(&count) || count == 0 || count > 1024) {
    hr = RPC_X_BAD_STUB_DATA_HR;
  } else {
    std::lock_guard lock(mu_);
    if (auto it = exports_.find(id); it != exports_.end()) {
      it->second.wireRefs += count;
      hr = S_OK;
    }
  }
  out.Put(hr);
}

void Connection::DropExportRefs(uint64_t id, uint32_t count) {
  Export gone{};
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    it->second.wireRefs -= std::min(count, it->second.wireRefs);
    if (it->second.wireRefs > 0) return;
    gone = std::move(it->second);
    exportByIdentity_.erase(gone.identity);
    exports_.erase(it);
  }
  for (auto& [iid, itf] : gone.itfs) itf->Release();
  gone.identity->Release();
}

IUnknown* Connection::ExportedInterface(uint64_t id, REFIID iid) {
  IUnknown* identity = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return nullptr;
    for (auto& [i, itf] : it->second.itfs)
      if (IsEqualIID(i, iid)) {
        itf->AddRef();
        return itf;
      }
    identity = it->second.identity;
    identity->AddRef();
  }
  IUnknown* itf = nullptr;
  identity->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  identity->Release();
  if (itf == nullptr) return nullptr;
  std::lock_guard lock(mu_);
  auto it = exports_.find(id);
  if (it != exports_.end()) {
    itf->AddRef();
    it->second.itfs.emplace_back(iid, itf);
  }
  return itf;
}

size_t Connection::ExportCount() {
  std::lock_guard lock(mu_);
  return exports_.size();
}

HRESULT Connection::MarshalInterface(WireWriter& w, IUnknown* p, REFIID iid) {
  if (p == nullptr) {
    w.Put(uint8_t{0});
    return S_OK;
  }
  // Our proxy for this peer's object goes back as the peer's own object.
  void* raw = nullptr;
  if (SUCCEEDED(p->QueryInterface(IID_ZekProxyManager, &raw)) && raw != nullptr &&
      static_cast<ProxyManager*>(raw)->connection() == this) {
    // The message carries one reference back, so the owner's object stays
    // exported until the owner has read it, whatever the proxy does meanwhile.
    if (HRESULT hr = TakeWireRef(static_cast<ProxyManager*>(raw)); FAILED(hr)) return hr;
    w.Put(uint8_t{2});
    w.Put(static_cast<ProxyManager*>(raw)->id());
    w.Put(iid);
    return S_OK;
  }
  IUnknown* identity = nullptr;
  HRESULT hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  IUnknown* itf = nullptr;
  hr = p->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) {
    identity->Release();
    return hr;
  }
  uint64_t id = 0;
  IUnknown* extra[2] = {};
  {
    std::lock_guard lock(mu_);
    if (dead_) {
      extra[0] = identity;
      extra[1] = itf;
      hr = RPC_E_DISCONNECTED;
    } else if (auto found = exportByIdentity_.find(identity); found != exportByIdentity_.end()) {
      id = found->second;
      Export& e = exports_[id];
      ++e.wireRefs;
      extra[0] = identity;
      bool known = std::any_of(e.itfs.begin(), e.itfs.end(), [&](auto& x) { return IsEqualIID(x.first, iid); });
      if (known) extra[1] = itf;
      else e.itfs.emplace_back(iid, itf);
    } else {
      id = nextExportId_++;
      exports_[id] = Export{identity, 1, {{iid, itf}}};
      exportByIdentity_[identity] = id;
    }
  }
  for (IUnknown* x : extra)
    if (x) x->Release();
  if (FAILED(hr)) return hr;
  w.Put(uint8_t{1});
  w.Put(id);
  w.Put(iid);
  return S_OK;
}

bool Connection::UnmarshalInterface(WireReader& r, REFIID expected, void** ppv) {
  *ppv = nullptr;
  uint8_t tag = 0;
  if (!r.Get(&tag)) return false;
  if (tag == 0) return true;
  uint64_t id = 0;
  GUID iid;
  if (tag > 2 || !r.Get(&id) || !r.Get(&iid)) return r.Fail();
  if (!IsEqualIID(iid, expected)) return r.Fail();
  if (tag == 2) {
    *ppv = ExportedInterface(id, iid);
    DropExportRefs(id, 1);  // the reference the message carried back
    return *ppv != nullptr || r.Fail();
  }
  const InterfaceDesc* desc = IsEqualIID(iid, IID_IUnknown) ? nullptr : FindInterface(iid);
  std::unique_lock lock(mu_);
  ProxyManager* mgr = nullptr;
  if (auto it = imports_.find(id); it != imports_.end() && it->second->refs_ > 0) {
    mgr = it->second;
    ++mgr->refs_;
    ++mgr->wireRefs_;
  } else {
    mgr = new ProxyManager(shared_from_this(), id);
    mgr->wireRefs_ = 1;
    imports_[id] = mgr;
  }
  if (desc == nullptr && !IsEqualIID(iid, IID_IUnknown)) {
    // No proxy for this interface here: the reference goes back at once.
    lock.unlock();
    mgr->Release();
    return r.Fail();
  }
  *ppv = desc ? (mgr->FindFacelet(iid) ? mgr->FindFacelet(iid) : mgr->AddFacelet(desc)) : static_cast<IUnknown*>(mgr);
  return true;
}

void Connection::ReleaseProxy(ProxyManager* mgr) {
  uint32_t wireRefs = 0;
  bool send = false;
  {
    std::lock_guard lock(mu_);
    if (mgr->refs_ > 0) return;  // taken up again by an unmarshal meanwhile
    auto it = imports_.find(mgr->id_);
    if (it != imports_.end() && it->second == mgr) imports_.erase(it);
    wireRefs = mgr->wireRefs_;
    send = !dead_ && wireRefs > 0;
  }
  if (send) SendRelease(mgr->id_, wireRefs);
  delete mgr;
}

void Connection::SendRelease(uint64_t id, uint32_t count) {
  WireWriter w;
  PutHeader(w, {Msg::Release, 0, 0});
  w.Put(id);
  w.Put(count);
  // As a call from this thread would be held (Invoke).
  if (key_.empty() || t_servesPeers) {
    SendFailed(SendFrame(w, false));
    return;
  }
  // Nothing waits for its answer: what the socket has no room for waits in
  // the channel, and one thread of the connection's own sends it once the
  // server reads again. Never a reason to drop the server.
  if (channel_.SendWithoutWaiting(w) != ipc::FrameStatus::Pending) return;  // sent, or the server is gone
  if (flushingReplies_.exchange(true)) return;  // the thread that waits sends it
  try {
    std::thread([self = shared_from_this()] { self->FlushWithoutDeadline(); }).detach();
  } catch (const std::system_error&) {
    FlushWithoutDeadline();  // no thread to leave it to: this one waits
  }
}

void Connection::FlushWithoutDeadline() {
  do {
    for (;;) {
      channel_.RenewSendDeadline();
      if (channel_.Flush() != ipc::FrameStatus::Pending) break;  // sent, or the connection ended
      pollfd pfd{channel_.fd(), POLLOUT, 0};
      ::poll(&pfd, 1, 20);  // a Unix socket raises POLLOUT late: look again soon
    }
    // Let go, then look again: what was left behind while this let go is
    // sent by this thread or by the one that left it.
    flushingReplies_.store(false);
  } while (channel_.SendPending() && !flushingReplies_.exchange(true));
}

HRESULT Connection::Request(Msg kind, const std::function<void(WireWriter&)>& body, Frame* reply,
                            WireReader* results) {
  uint32_t callId = NextCallId();
  WireWriter w;
  PutHeader(w, {kind, callId, CurrentCausality()});
  body(w);
  HRESULT hr = Invoke(w.bytes(), callId, reply);
  if (FAILED(hr)) return hr;
  *results = WireReader(*reply);
  MsgHeader h;
  HRESULT result = S_OK;
  if (!GetHeader(*results, &h) || !results->Get(&result)) return RPC_X_BAD_STUB_DATA_HR;
  return result;
}

HRESULT Connection::TakeWireRef(ProxyManager* mgr) {
  constexpr uint32_t kBatch = 16;
  {
    std::lock_guard lock(mu_);
    if (mgr->wireRefs_ >= 2) {
      --mgr->wireRefs_;
      return S_OK;
    }
  }
  // Down to its own last reference: ask the owner for more first.
  Frame reply;
  WireReader r;
  HRESULT hr = Request(Msg::AddRef, [&](WireWriter& w) { w.Put(mgr->id_), w.Put(kBatch); }, &reply, &r);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(mu_);
  mgr->wireRefs_ += kBatch - 1;
  return S_OK;
}

HRESULT Connection::RemoteQueryInterface(uint64_t id, REFIID iid) {
  Frame reply;
  WireReader r;
  return Request(Msg::QueryInterface, [&](WireWriter& w) { w.Put(id), w.Put(iid); }, &reply, &r);
}

HRESULT Connection::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  Frame reply;
  WireReader r;
  HRESULT hr = Request(Msg::GetClassObject, [&](WireWriter& w) { w.Put(clsid), w.Put(riid); }, &reply, &r);
  if (FAILED(hr)) return hr;
  if (!UnmarshalInterface(r, riid, ppv) || *ppv == nullptr) return RPC_X_BAD_STUB_DATA_HR;
  return S_OK;
}

// ---- The process's connections -------------------------------------------------

namespace {
struct Connections {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> all;
};
Connections& TheConnections() {
  static auto* c = new Connections;
  return *c;
}
}  // namespace

void Track(const std::shared_ptr<Connection>& conn) {
  auto& c = TheConnections();
  std::lock_guard lock(c.mu);
  c.all.push_back(conn);
}

void Untrack(Connection* conn) {
  std::shared_ptr<Connection> last;  // destroyed outside the lock
  auto& c = TheConnections();
  std::lock_guard lock(c.mu);
  auto it = std::find_if(c.all.begin(), c.all.end(), [&](auto& p) { return p.get() == conn; });
  if (it == c.all.end()) return;
  last = std::move(*it);
  c.all.erase(it);
}

namespace {
// Only a socket that is not there, or that nobody listens on, tells that no
// server runs at a path; running out of descriptors, buffers or memory for a
// moment tells nothing about the server, and must not be taken for its
// absence (a client would start another beside it).
HRESULT ConnectFailure(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
    case ENAMETOOLONG: return RPC_S_SERVER_UNAVAILABLE_HR;
    case EPERM:
    case EACCES: return E_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return E_OUTOFMEMORY;
    default: return CO_E_SERVER_EXEC_FAILURE;
  }
}
}  // namespace

std::shared_ptr<Connection> ConnectTo(const std::string& path, HRESULT* hr, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  auto& c = TheConnections();
  {
    std::lock_guard lock(c.mu);
    for (auto& p : c.all)
      if (p->key() == path && p->alive()) return p;
  }
  ipc::Socket s;
  int e = ipc::ConnectWithin(path, std::max(timeoutMs, 1), &s);
  if (e != 0) {
    if (timedOut) *timedOut = e == ETIMEDOUT;
    *hr = ConnectFailure(e);
    return nullptr;
  }
  auto conn = std::make_shared<Connection>(std::move(s), path);
  {
    std::lock_guard lock(c.mu);
    for (auto& p : c.all)
      if (p->key() == path && p->alive()) return p;  // another thread was quicker; ours just closes
    c.all.push_back(conn);
  }
  if (HRESULT started = conn->Start(); FAILED(started)) {
    Untrack(conn.get());
    *hr = started;
    return nullptr;
  }
  return conn;
}

HRESULT ServerProcessId(IUnknown* object, DWORD* processId) {
  if (processId == nullptr) return E_INVALIDARG;
  *processId = 0;
  void* raw = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_ZekProxyManager, &raw)) || raw == nullptr)
    return E_INVALIDARG;
  Connection* conn = static_cast<ProxyManager*>(raw)->connection();
  if (!conn->alive()) return RPC_E_DISCONNECTED;
  pid_t pid = conn->PeerProcessId();
  if (pid <= 0) return RPC_E_DISCONNECTED;
  *processId = static_cast<DWORD>(pid);
  return S_OK;
}

namespace {
// The connection a proxy stands on; null for an object of this process.
Connection* ConnectionOf(IUnknown* object) {
  void* raw = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_ZekProxyManager, &raw)) || raw == nullptr) return nullptr;
  return static_cast<ProxyManager*>(raw)->connection();
}
}  // namespace

HRESULT WatchDisconnect(IUnknown* proxy, const void* key, std::function<void()> gone) {
  Connection* conn = ConnectionOf(proxy);
  return conn ? conn->Watch(key, std::move(gone)) : S_FALSE;
}

void UnwatchDisconnect(IUnknown* proxy, const void* key) {
  if (Connection* conn = ConnectionOf(proxy)) conn->Unwatch(key);
}

bool IsDisconnected(IUnknown* object) {
  Connection* conn = ConnectionOf(object);
  return conn && !conn->alive();
}

HRESULT CallInOrder(IUnknown* object, std::function<HRESULT()> call) {
  Connection* conn = ConnectionOf(object);
  return conn ? conn->Queue(std::move(call)) : call();
}

HRESULT CallInOrderSheddable(IUnknown* object, std::function<HRESULT()> call) {
  Connection* conn = ConnectionOf(object);
  return conn ? conn->Queue(std::move(call), true) : call();
}

bool CurrentCallingPeer(CallingPeer* peer) {
  *peer = t_callingPeer;
  return peer->connection != 0;
}

uint64_t ProxyConnectionId(IUnknown* object) {
  Connection* conn = ConnectionOf(object);
  return conn ? conn->id() : 0;
}

HRESULT WatchCallingConnection(const void* key, std::function<void()> gone) {
  // Watch refuses once Closed has marked the connection dead; before that,
  // the watch joins what Closed runs.
  Connection* conn = t_callingConnection;
  return conn ? conn->Watch(key, std::move(gone)) : S_FALSE;
}

uint64_t ShedQueuedCallCount() { return g_shedQueuedCalls.load(std::memory_order_relaxed); }

size_t OpenConnectionCount() {
  auto& c = TheConnections();
  std::lock_guard lock(c.mu);
  return c.all.size();
}

size_t ExportedObjectCount() {
  auto& c = TheConnections();
  std::lock_guard lock(c.mu);
  size_t n = 0;
  for (auto& p : c.all) n += p->ExportCount();
  return n;
}

}  // namespace zek::remote
