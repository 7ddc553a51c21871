// The remote notification centre: observer table, posting to observers in other
// processes, the global server's notifydata.txt, and finding a centre.
#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <Pennock/Pennock.h>
#include <druvelle/druvelle.h>
#include <pdo/coder.h>
#include <pdo/connection.h>
#include <pdo/plist.h>
#include <pdo/process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/mediafile.h>
#include <win32/sync.h>

using namespace zek::pdo;

#include "trace.h"

namespace {

struct Settings {
  std::mutex mu;
  double delay = 0.3;
  int32_t timeout = 180;
  double hold = ZEKRemoteNotificationCenter::kDefaultPosterHoldSeconds;
  uint64_t budget = ZEKRemoteNotificationCenter::kDefaultQueuedBytesBudget;
  std::shared_ptr<ZEKRemoteNotificationCenter> defaultCenter;
  std::optional<std::string> globalName, globalHost, globalTag;
};
Settings& Process() {
  static auto* s = new Settings;  // delivery threads may read it while the process ends
  return *s;
}

uint64_t Start() { return zek::CurrentClock().NowNs(); }
double Seconds(uint64_t start) { return static_cast<double>(zek::CurrentClock().NowNs() - start) / 1e9; }

std::string Utf8(const StringPtr& s) { return s ? s->utf8() : std::string("(null)"); }
unsigned Identity(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void EmptyLine() { std::fputs("\n", stderr); }

// A one-argument selector name: the only kind an observer is called with.
bool IsNotificationSelector(const StringPtr& s) {
  if (!s || s->length() < 2) return false;
  const std::u16string& t = s->text();
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    char16_t c = t[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    if (!(letter || (i > 0 && c >= u'0' && c <= u'9'))) return false;
  }
  return t.back() == u':';
}

// Observer and host names go into notifydata.txt keys as "name = host".
bool IsStorableName(const StringPtr& s) {
  if (!s) return true;
  if (s->text().find(u" = ") != std::u16string::npos) return false;
  for (char16_t c : s->text())
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The key notifydata.txt files a registration under: "observer = host".
StringPtr SavedKey(const StringPtr& observer, const StringPtr& host) {
  return String::make((observer ? observer->text() : u"") + u" = " + (host ? host->text() : u""));
}

// What a registration takes in notifydata.txt, as written (a lone surrogate
// or a control character takes six bytes): the whole file a table of it alone
// would make, so that a name's entry and the braces, counted again for each
// registration, make the sum never less than the file.
uint64_t SavedBytes(const Id& name, const StringPtr& observer, const StringPtr& host, const Id& selector) {
  // Texts (every registration the centre keeps) are measured as the writer
  // quotes them, without building the table: "{\n    N = {\n        K = S;\n
  // };\n}" and the last line end.
  auto nameText = As<String>(name);
  auto selectorText = As<String>(selector);
  if (nameText && selectorText) {
    thread_local std::string scratch;
    const StringPtr key = SavedKey(observer, host);
    uint64_t bytes = 2 + 4 + 3 + 2 + 8 + 3 + 2 + 4 + 1 + 2 + 1 + 1;
    for (std::u16string_view text : {std::u16string_view(nameText->text()), std::u16string_view(selectorText->text()),
                                     std::u16string_view(key->text())}) {
      scratch.clear();
      AppendQuotedIfNeeded(scratch, text);
      bytes += scratch.size();
    }
    return bytes;
  }
  auto perName = Dictionary::make();
  perName->adoptObject(selector, SavedKey(observer, host));
  auto table = Dictionary::make();
  table->setObject(perName, name);
  return PropertyListText(*table).size() + 1;  // and the file's last line end
}

// The most of a post's userInfo text a trace line carries.
constexpr size_t kMaxTracedContentBytes = 4096;

// Within the names' cap: what the centre keeps for a name is bounded.
bool IsShortName(const StringPtr& s) { return !s || s->length() <= ZEKRemoteNotificationCenter::kMaxNameLength; }

// The configuration library's state is one per process: a term on one thread
// between another's init and question would answer "not configured".
std::mutex& ConfigurationLock() {
  static auto* mu = new std::mutex;  // delivery threads may ask while the process ends
  return *mu;
}

// Whether a host may be called. CannotTell: the site's configuration could
// not be read (a failed open or read, no memory), which says nothing of the
// host; what depends on the answer waits or is kept, never dropped for it.
enum class HostAnswer { Yes, No, CannotTell };

// With other hosts reachable, only hosts of the site's configuration are called.
HostAnswer AllowedHost(const StringPtr& host) {
  if (!host || IsThisHost(host->utf8())) return HostAnswer::Yes;
  auto tcp = zek::GetEnvironmentString("ZEK_IPC_TCP_PORT");
  if (!tcp || tcp->empty()) return HostAnswer::Yes;  // other hosts are never reached
  std::lock_guard lock(ConfigurationLock());
  if (pcf_init() != 0) return HostAnswer::CannotTell;
  bool ok = pcf_is_host_configured(host->utf8().c_str()) == 1;
  pcf_term();
  return ok ? HostAnswer::Yes : HostAnswer::No;
}

// A host given as "" names this host as a nil one does, and notifydata.txt
// writes both as "observer = ": a registration is kept under nil, the one
// identity the file carries back.
StringPtr HostOrNil(const StringPtr& host) { return host && host->length() == 0 ? nullptr : host; }

// Why a registration is not taken, from a peer or from notifydata.txt alike.
enum class Refusal { None, NoObserver, NoName, Selector, OwnMessage, Unstorable, LongObserver, LongName, Host };

// A selector that is one of the centre's own messages would make each
// delivery to a server a new post (or registration) there: a post that a
// server observes with doPostNotification: comes back to it without end.
bool IsCenterMessage(const StringPtr& selector) {
  if (!selector) return false;
  const std::string text = selector->utf8();
  for (const char* message :
       {zek_notify::kAddObserver, zek_notify::kRemoveObserverEverywhere, zek_notify::kRemoveObserver,
        zek_notify::kPostNameSenderInfo, zek_notify::kPostNameInfo, zek_notify::kPostNotification,
        zek_notify::kPostName})
    if (text == message) return true;
  return false;
}

// `allowed` answers the configured-host question (a loader asks once a host).
template <class AllowedHost>
Refusal Admission(const StringPtr& observerName, const StringPtr& hostName, const StringPtr& selector,
                  const StringPtr& notificationName, AllowedHost&& allowed) {
  if (!observerName) return Refusal::NoObserver;
  if (!notificationName) return Refusal::NoName;
  if (!IsNotificationSelector(selector)) return Refusal::Selector;
  if (IsCenterMessage(selector)) return Refusal::OwnMessage;
  if (!IsStorableName(observerName) || !IsStorableName(hostName)) return Refusal::Unstorable;
  if (!IsShortName(observerName) || !IsShortName(hostName)) return Refusal::LongObserver;
  if (!IsShortName(notificationName) || !IsShortName(selector)) return Refusal::LongName;
  // Each entrance decides first what a host it cannot judge now is.
  return allowed(hostName) == HostAnswer::No ? Refusal::Host : Refusal::None;
}

// The warning's reason for a refusal (after "Ignoring call to
// doAddObserver:selector:name " or an entry of notifydata.txt).
std::string RefusalText(Refusal why, const StringPtr& selector, const StringPtr& hostName) {
  const std::string most = std::to_string(ZEKRemoteNotificationCenter::kMaxNameLength);
  switch (why) {
    case Refusal::None: return {};
    case Refusal::NoObserver: return "with nil observer.";
    case Refusal::NoName: return "with nil notification name.";
    case Refusal::Selector: return "with a selector that does not take one argument: " + Utf8(selector) + ".";
    case Refusal::OwnMessage:
      return "with a selector that is a notification server's own message: " + Utf8(selector) + ".";
    case Refusal::Unstorable: return "with an observer or host name holding \" = \" or a control character.";
    case Refusal::LongObserver: return "with an observer or host name longer than " + most + " characters.";
    case Refusal::LongName: return "with a notification or selector name longer than " + most + " characters.";
    case Refusal::Host: return "with host \"" + Utf8(hostName) + "\", which is not configured.";
  }
  return {};
}

std::shared_ptr<const Protocol> CenterProtocol() {
  static auto p = std::make_shared<const Protocol>(Protocol{
      "ZEKRemoteNotificationCenter",
      {zek_notify::kAddObserver, zek_notify::kRemoveObserverEverywhere, zek_notify::kRemoveObserver,
       zek_notify::kPostNameSenderInfo, zek_notify::kPostNameInfo, zek_notify::kPostNotification,
       zek_notify::kPostName}});
  return p;
}

}  // namespace

// ---- delivery to observers ----

// Deliveries leave the run loop: an observer that stops reading (a frozen
// viewer) holds neither the server nor the other observers. Each observer has
// a queue; delivery threads (at most kMaxDeliveryThreads) take turns over the
// observers with notifications waiting, one notification a turn, and each
// connect (to this host, or to another host's bridge) bounded by
// kConnectSeconds. A send never waits for room: what the socket does not take
// waits in the connection and goes on later turns, a short while apart, so an
// observer that stops reading holds no thread. What an observer reads is
// judged by its unread bytes falling (the kernel's count), never by sends that
// finished: a Unix socket wakes a blocked sender only once most of what it
// holds is read, long after a slow reader has made room.
// What an observer's delivery is in, and what moves it, is the table in
// README.md; Delivery::Move is the one place it changes:
//   Idle     nothing waits for it.
//   Sending  notifications wait and it takes them: while kMaxWaitingNotifications
//            wait (or they hold more than its share of the queued-bytes
//            budget: its bound), the poster is held back, for the hold limit
//            at most (well under a poster's own send deadline, whatever the
//            time-out), counted from when it came to its bound: past that it
//            holds no poster and loses its oldest for each new one.
//            A bridge that answers a connect late (stopped or unscheduled a
//            moment) keeps it Sending, held to this bound: it is busy, not
//            gone, and the observer behind it reads at its own pace.
//            One that answers "wait" (it serves this process's share of its
//            connections already) leaves it as it is, its notifications
//            waiting, as for a delivery thread, for one of those to end.
//   Stuck    it read nothing of a send for the message time-out, or it held a
//            poster for the hold limit and read nothing although it had its
//            turns: it holds no poster, it is sent nothing while it has not
//            read what it was sent, and once the queue is full again its
//            connection is ended and what waited discarded (counted); while
//            that connection is not read to its end (no other is made), the
//            latest kMaxWaitingNotifications are kept. It is Sending again
//            once it has read all it was sent.
//   Unreachable  a connect through its host's bridge found the bridge silent
//            for the hold, at its cap or refusing (restarting), or the
//            observer did not accept behind it (one on
//            this host that does not accept is judged as one that does not
//            read): it was offered nothing, so it is not judged and
//            holds no poster; what is posted to it waits for the message
//            time-out, the latest kMaxWaitingNotifications (within its share
//            of the budget) kept. It is Sending once a connect succeeds.
// What Stuck and Unreachable observers hold comes out of one pool of the
// budget (kPoolShare): past it, their oldest go, the latest kept.
// A connection that ends (a bridged one once idle, a stuck observer's once
// its queue is discarded) is read to its end by the observer before the next
// one is made, so what it carried comes before what the next one carries.
// A connection through another host's bridge ends once nothing waits for it
// (so a host's observers share its bridge's connections). A bridge at its cap
// is asked again after a back-off.
namespace {
constexpr size_t kMaxDeliveryThreads = 32;
constexpr size_t kMaxWaitingNotifications = 64;
// What one observer's queue may hold of the queued-bytes budget before it is
// treated as full: one frozen observer leaves the rest to everyone else.
constexpr uint64_t kObserverBudgetShare = 8;  // an eighth
// A delivery thread with nothing to do ends after this.
constexpr auto kIdleThreadLife = std::chrono::seconds(2);
// A connect to an observer on this host: one that accepts leaves room in its
// backlog at once, and a delivery thread waits for no other.
constexpr double kConnectSeconds = 0.5;
// A busy bridge, or a stuck observer that has not read yet, is looked at
// again after this, doubled each time up to the most.
constexpr auto kBusyFirstWait = std::chrono::milliseconds(100);
constexpr auto kBusyMostWait = std::chrono::seconds(5);
// The most of that wait while a poster is held for the observer (or its
// bridge is silent): well within any hold, so it is tried again before then.
constexpr auto kHeldBusyWait = std::chrono::milliseconds(250);
// What each queued entry costs besides its notification (shared by them all).
constexpr uint64_t kQueueEntryCost = 128;
// A send part-way into a full socket is tried again after this, doubled while
// the observer reads nothing, up to the most: a reader at its own pace is sent
// to at that pace, and one that stopped costs a few looks a second.
constexpr auto kRoomFirstWait = std::chrono::milliseconds(10);
constexpr auto kRoomMostWait = std::chrono::milliseconds(200);

using Steady = std::chrono::steady_clock;

// Queued notifications' memory, server-wide: a post that would take it past
// the budget is refused. Given back when the last queue lets go of it.
std::atomic<uint64_t> g_queuedBytes{0};
struct Charge {
  explicit Charge(uint64_t n) : bytes(n) {}
  ~Charge() { g_queuedBytes.fetch_sub(bytes, std::memory_order_relaxed); }
  const uint64_t bytes;
};
// What the queues of observers that take nothing now (Stuck, Unreachable)
// hold, server-wide: one pool of kPoolShare of the budget, so that however
// many of them there are, the rest of the budget is left to those that read.
constexpr uint64_t kPoolShare = 2;  // a half
std::atomic<uint64_t> g_pooledBytes{0};
uint64_t PoolBytes() { return ZEKRemoteNotificationCenter::queuedBytesBudget() / kPoolShare; }

std::shared_ptr<const void> TakeCharge(uint64_t bytes) {
  const uint64_t budget = ZEKRemoteNotificationCenter::queuedBytesBudget();
  uint64_t used = g_queuedBytes.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || used > budget - bytes) return nullptr;
  } while (!g_queuedBytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return std::make_shared<const Charge>(bytes);
}
}  // namespace

struct _ZEKRemoteObserverInfo::Delivery {
  enum class State { Idle, Sending, Stuck, Unreachable };
  enum class Event {
    Queued,      // a notification was queued
    Emptied,     // a send ended (delivered or failed) and nothing waits
    TimedOut,    // a send to it timed out
    HeldInVain,  // it held a poster for the hold limit, had its turns and took nothing
    CaughtUp,    // it has read all it was sent
    NotReached,  // a connect through its bridge found it silent for the hold or at its cap, or not accepted
    Connected,   // a connect to it succeeded
  };
  struct Waiting {
    std::shared_ptr<_ZEKRemoteObserverInfo> record;
    StringPtr name;  // the notification's
    // The notification as its frame carries it: one encoding, shared by every
    // observer's queue and connection.
    std::shared_ptr<const std::vector<std::byte>> encoded;
    std::string selector;
    uint64_t postStart;
    uint64_t drops;  // the delivery's drops when it was queued
    std::shared_ptr<const void> charge;  // its share of the queued bytes
    uint64_t cost = 0;  // what it holds of the budget: its encoding and its entry
  };
  Delivery(bool bridged, StringPtr observer, StringPtr host)
      : throughBridge(bridged), observerName(std::move(observer)), hostName(std::move(host)) {}
  ~Delivery() { g_pooledBytes.fetch_sub(pooled, std::memory_order_relaxed); }
  const bool throughBridge;  // the observer is on another host
  // The names every record of this observer shares.
  const StringPtr observerName, hostName;
  std::mutex mu;
  std::shared_ptr<Proxy> proxy;
  // Through a bridge: the last connection, whose end is on its way.
  std::shared_ptr<Proxy> ending;
  pid_t pid = 0;  // its process, once connected on this host
  std::deque<Waiting> waiting;
  // Part-way into its connection (the socket had no room for the rest): sent
  // on, before anything that waits, on its next turns.
  std::optional<Waiting> inFlight;
  uint64_t held = 0;        // the costs of what waits and what is in flight
  uint64_t share = ~uint64_t{0};  // the most it may hold before it is treated as full
  bool scheduled = false;  // taken by a delivery thread, or waiting for one
  bool sending = false;    // a send to it is under way
  bool backingOff = false; // its bridge was busy, it did not accept, or it is stuck and unread
  State state = State::Idle;
  uint64_t drops = 0;      // times its queue was discarded
  uint64_t discarded = 0;  // notifications discarded, all told
  uint64_t unreachedLost = 0;  // the oldest let go while it could not be reached, or was stuck unconnected
  uint64_t taken = 0;      // sends it took
  uint64_t pooled = 0;     // what it holds of the pool (all it holds while Stuck or Unreachable)
  uint64_t behindLost = 0; // the oldest let go since it was last within its bound
  // Since when it has been at its bound while taking its notifications: once
  // that is longer than the hold, it holds no poster and loses its oldest
  // instead of growing.
  Steady::time_point boundSince{};
  uint64_t turns = 0;      // turns a delivery thread gave it
  // Its reading, from its connection's unread bytes: the times they were
  // seen falling (or gone after a send), the last count, and when it last read.
  uint64_t reads = 0;
  int64_t unread = -1;
  bool sentSinceLook = false;
  Steady::time_point lastRead{};
  Steady::duration backOff{};  // the next wait for a busy bridge or a stuck observer
  Steady::duration roomWait{};  // the next wait for room for what is in flight
  // Since when its bridge has not answered a connect in time, while it has
  // not: none once a connect succeeds or nothing waits.
  Steady::time_point silentSince{};
  // Its bridge answered "wait": it serves as many of this process's (or
  // host's) connections as it may, so one of those is to end first. The
  // observer is neither judged nor given up for it: its notifications wait
  // as for a delivery thread, to its bound and the hold as for any reading
  // one. The message time-out of what waits counts from the last such
  // answer, not from its post.
  Steady::time_point shareWaitAt{};
  // Its last connect was answered "wait", and none has been made since: it
  // is offered nothing meanwhile, so a poster held for it does not judge it.
  bool shareWaiting = false;

  // The observer's states and their moves, as README.md's table. Under mu.
  void Move(Event e) {
    MoveOnly(e);
    Repool();
    pooledLost += Trim();
  }
  uint64_t pooledLost = 0;  // let go for the pool since it was last told
  // What it holds of the pool, again after a change. Under mu.
  void Repool() {
    const uint64_t now = state == State::Stuck || state == State::Unreachable ? held : 0;
    if (now != pooled) {
      g_pooledBytes.fetch_add(now - pooled, std::memory_order_relaxed);  // wraps back to the difference
      pooled = now;
    }
  }
  // Taking nothing now, past the pool: its oldest go, the latest stays.
  // Returns how many went. Under mu.
  size_t Trim() {
    size_t gone = 0;
    while (pooled > 0 && g_pooledBytes.load(std::memory_order_relaxed) > PoolBytes() && waiting.size() > 1) {
      ++discarded;
      ++unreachedLost;
      ++gone;
      Let(waiting.front());
      waiting.pop_front();
    }
    return gone;
  }
  void MoveOnly(Event e) {
    switch (e) {
      case Event::Queued:
        if (state == State::Idle) state = State::Sending;
        return;
      case Event::Emptied:
        if (state == State::Sending || state == State::Unreachable) state = State::Idle;
        silentSince = {};
        return;
      case Event::TimedOut:
        state = State::Stuck;
        return;
      case Event::HeldInVain:
        if (state == State::Sending) state = State::Stuck;
        return;
      case Event::CaughtUp:
        if (state == State::Stuck) state = waiting.empty() ? State::Idle : State::Sending;
        return;
      case Event::NotReached:
        state = State::Unreachable;
        return;
      case Event::Connected:
        if (state == State::Unreachable) state = State::Sending;
        silentSince = {};
        shareWaiting = false;
        return;
    }
  }
  // Its queue is at its bound: the count, or its share of the budget. Under mu.
  bool atLimit() const { return waiting.size() >= kMaxWaitingNotifications || held > share; }
  // It takes its notifications, and they are at the bound. Under mu.
  bool bounded() const { return state == State::Sending && atLimit(); }
  // It has been at its bound longer than the hold. Under mu.
  bool pastHold(Steady::time_point now, Steady::duration hold) const {
    return boundSince != Steady::time_point{} && now - boundSince >= hold;
  }
  // A poster is held back for it: at its bound, for the hold at most. Under mu.
  bool full(Steady::time_point now, Steady::duration hold) const { return bounded() && !pastHold(now, hold); }
  // Notes when it came to its bound, or left it. Under mu.
  void MarkBound() {
    if (!bounded()) {
      boundSince = {};
      behindLost = 0;
    } else if (boundSince == Steady::time_point{}) {
      boundSince = Steady::now();
    }
  }
  // Looks at its connection's unread bytes: it has read when they fell, or
  // are none after a send. A send that finished is no evidence (room in a
  // socket is not reading); a rise is a send. Under mu.
  void Look() {
    const int64_t now = proxy ? proxy->connection()->unreadBytes() : -1;
    if (now >= 0 && ((unread >= 0 && now < unread) || (now == 0 && sentSinceLook))) Read();
    unread = now;
    sentSinceLook = false;
  }
  void Read() {
    ++reads;
    lastRead = Steady::now();
    roomWait = {};
  }
  // An entry leaves (sent, failed or discarded): what it held is free. Under mu.
  void Let(const Waiting& w) {
    held -= std::min(held, w.cost);
    Repool();
  }
  // It has read every byte it was sent on its connection. Under mu; never
  // asked while a send is under way (it has not, and the send holds the
  // channel the answer needs).
  bool readAll() const { return !sending && proxy && proxy->connection()->peerHasReadAll(); }
  // Lets its connection go, the end sent after what it carried (by the
  // caller, on the one returned, after mu): the next connection is made once
  // the observer has read this one to its end. Under mu.
  std::shared_ptr<Proxy> EndConnection() {
    // What was part-way goes with it (its end is cut: the observer drops it).
    if (inFlight) {
      ++discarded;
      Let(*inFlight);
      inFlight.reset();
    }
    unread = -1;
    roomWait = {};
    if (!proxy) return nullptr;
    ending = std::move(proxy);
    return ending;
  }
  Steady::duration NextBackOff() {
    backOff = backOff == Steady::duration{} ? Steady::duration(kBusyFirstWait)
                                            : std::min<Steady::duration>(backOff * 2, kBusyMostWait);
    return backOff;
  }
  // The back-off for a connect that was late (its bridge silent, or its own
  // backlog full). While a poster is held for it, or its bridge has not
  // answered yet, it is tried again soon: a back-off grown meanwhile would
  // come after the hold's end, and it would lose its oldest although it has
  // been answering again for seconds. Under mu.
  Steady::duration HeldBackOff() {
    const Steady::duration wait = NextBackOff();
    if (state != State::Sending || (!bounded() && silentSince == Steady::time_point{})) return wait;
    return std::min<Steady::duration>(wait, kHeldBusyWait);
  }
  Steady::duration NextRoomWait() {
    roomWait = roomWait == Steady::duration{} ? Steady::duration(kRoomFirstWait)
                                              : std::min<Steady::duration>(roomWait * 2, kRoomMostWait);
    return roomWait;
  }
};

struct ObserverDeliveries {
  using Delivery = _ZEKRemoteObserverInfo::Delivery;
  using State = Delivery::State;
  using Event = Delivery::Event;
  struct Ready {
    std::shared_ptr<Delivery> delivery;
    Steady::time_point notBefore;
  };
  std::mutex mu;
  std::condition_variable done, wake;
  std::deque<Ready> ready;
  size_t threads = 0;
  size_t idle = 0;  // threads waiting for work, until kIdleThreadLife passes

  static ObserverDeliveries& All() {
    static auto* all = new ObserverDeliveries;  // threads may outlive the statics
    return *all;
  }
  // The delivery of one observer, shared by the records of all its
  // registrations (one per notification name): what is posted to it keeps its
  // order and goes over one connection. Its names are the ones the records
  // keep, one object per observer.
  static std::shared_ptr<Delivery> For(const StringPtr& observer, const StringPtr& host);
  static void Schedule(std::shared_ptr<Delivery> d, Steady::time_point notBefore = {});
  // `linger`: kept kIdleThreadLife for more work (not when run in place).
  static void Thread(bool linger);
  // One notification of `d`: sent, skipped, or put back after a busy bridge.
  static void Turn(const std::shared_ptr<Delivery>& d);
  // Pending: part of it waits in the connection for room.
  enum class Outcome { Delivered, Pending, Failed, Busy };
  static Outcome Send(Delivery& d, const Delivery::Waiting& w);
  // The rest of what is in flight on `proxy`: Delivered, Pending or Failed.
  static Outcome Flush(Delivery& d, const std::shared_ptr<Proxy>& proxy, const std::string& text);
  // Queues a notification for `r`'s observer (its entry costing `cost` of the
  // budget); true when a poster is to be held back for it.
  static bool Queue(_ZEKRemoteObserverInfo& r, StringPtr name, std::shared_ptr<const std::vector<std::byte>> encoded,
                    std::string selector,
                    uint64_t postStart, std::shared_ptr<const void> charge, uint64_t cost);
  // Holds the poster back while any of `records` is full, for the hold limit
  // at most; never for an observer in the poster's own process.
  static void HoldPoster(const std::vector<std::shared_ptr<_ZEKRemoteObserverInfo>>& records);
};

std::shared_ptr<ObserverDeliveries::Delivery> ObserverDeliveries::For(const StringPtr& observer,
                                                                      const StringPtr& host) {
  using Name = std::optional<std::u16string>;
  using Key = std::pair<Name, Name>;
  static std::mutex mu;
  static auto* deliveries = new std::map<Key, std::weak_ptr<Delivery>>();
  auto name = [](const StringPtr& s) { return s ? Name(s->text()) : Name(); };
  Key key{name(observer), name(host)};
  std::lock_guard lock(mu);
  auto& slot = (*deliveries)[key];
  if (auto d = slot.lock()) return d;
  // Ended observers' entries (their names with them) go once the table has
  // doubled since the last sweep: a sweep on every new observer made
  // registering n of them n².
  static std::size_t sweepAt = 64;
  if (deliveries->size() >= sweepAt) {
    std::erase_if(*deliveries, [](const auto& entry) { return entry.second.expired(); });
    sweepAt = std::max<std::size_t>(64, 2 * deliveries->size());
  }
  auto d = std::make_shared<Delivery>(host && !IsThisHost(host->utf8()), observer, host);
  (*deliveries)[key] = d;
  return d;
}

void ObserverDeliveries::Schedule(std::shared_ptr<Delivery> d, Steady::time_point notBefore) {
  auto& all = All();
  std::unique_lock lock(all.mu);
  all.ready.push_back({std::move(d), notBefore});
  all.wake.notify_one();
  // An idle thread takes it; else one more, up to the most.
  if (all.idle >= all.ready.size() || all.threads >= kMaxDeliveryThreads) return;
  try {
    std::thread(Thread, true).detach();
    ++all.threads;
  } catch (const std::system_error&) {
    if (all.threads > 0) return;
    // No thread to be had: sent here, as a post did before threads.
    ++all.threads;
    lock.unlock();
    Thread(false);
  }
}

void ObserverDeliveries::Thread(bool linger) {
  auto& all = All();
  std::unique_lock lock(all.mu);
  for (;;) {
    // The first observer in turn whose back-off, if any, is over.
    auto now = Steady::now();
    auto at = std::find_if(all.ready.begin(), all.ready.end(), [&](const Ready& r) { return r.notBefore <= now; });
    if (at == all.ready.end()) {
      if (all.ready.empty()) {
        all.done.notify_all();
        // Kept a moment for the next post: a thread made for each cost a
        // fan-out more than its sends.
        ++all.idle;
        bool woken = linger && all.wake.wait_for(lock, kIdleThreadLife, [&] { return !all.ready.empty(); });
        --all.idle;
        if (woken) continue;
        --all.threads;
        all.done.notify_all();
        return;
      }
      auto soonest = std::min_element(all.ready.begin(), all.ready.end(), [](const Ready& a, const Ready& b) {
                       return a.notBefore < b.notBefore;
                     })->notBefore;
      all.wake.wait_until(lock, soonest);
      continue;
    }
    std::shared_ptr<Delivery> d = std::move(at->delivery);
    all.ready.erase(at);
    lock.unlock();
    try {
      Turn(d);
    } catch (const std::bad_alloc&) {
      // Out of memory for this one: the others go on, and so does it later.
      FWARN(100, "Out of memory delivering a notification to \"%s\".", Utf8(d->observerName).c_str());
      std::lock_guard dl(d->mu);
      d->sending = false;
      d->scheduled = false;
    }
    d.reset();
    lock.lock();
  }
}

void ObserverDeliveries::Turn(const std::shared_ptr<Delivery>& d) {
  Delivery::Waiting w;
  std::shared_ptr<Proxy> flushing;  // the connection what is in flight is on
  std::string flushingName;
  Steady::time_point notBefore{};
  bool later = false, none = false;
  size_t gaveUp = 0;
  const int32_t timeout = ZEKRemoteNotificationCenter::messageTimeout();
  {
    std::lock_guard lock(d->mu);
    if (d->waiting.empty() && !d->inFlight) {
      d->scheduled = false;
      return;
    }
    ++d->turns;
    d->backingOff = false;
    d->Look();
    if (d->inFlight && !d->proxy) {  // its connection was let go by hand: it went with it
      ++d->discarded;
      d->Let(*d->inFlight);
      d->inFlight.reset();
    }
    if (d->inFlight) {
      // Ending a connection drops what is in flight on it: it has one.
      flushing = d->proxy;
      flushingName = Utf8(d->inFlight->name);
      d->sending = true;
    } else {
      if (d->state == State::Stuck && d->readAll()) d->Move(Event::CaughtUp);
      if (d->state == State::Stuck && d->proxy) {
        // It has not read what it was sent: more would only wait in its
        // socket. Looked at again after a back-off.
        later = d->backingOff = true;
        notBefore = Steady::now() + d->NextBackOff();
      } else {
        // Not reached for the time-out: what has waited that long goes
        // without another try each.
        while (d->state == State::Unreachable && timeout > 0 && !d->waiting.empty() &&
               Seconds(d->waiting.front().postStart) >= timeout) {
          ++gaveUp;
          ++d->discarded;
          d->Let(d->waiting.front());
          d->waiting.pop_front();
        }
        if (d->waiting.empty()) {
          none = true;
        } else {
          w = std::move(d->waiting.front());
          d->waiting.pop_front();
          d->sending = true;
        }
      }
    }
  }
  if (gaveUp)
    FWARN(100, "Gave up %d notifications to \"%s\" on host \"%s\": it could not be connected to for %d seconds.",
          static_cast<int>(gaveUp), Utf8(d->observerName).c_str(), Utf8(d->hostName).c_str(),
          static_cast<int>(timeout));
  bool again = true;
  std::shared_ptr<Proxy> ended;  // its end is sent after mu
  if (flushing) {
    Outcome outcome = Flush(*d, flushing, flushingName);
    std::lock_guard lock(d->mu);
    d->sending = false;
    if (d->proxy == flushing && d->inFlight) {  // else ended meanwhile, with it
      d->sentSinceLook = true;
      d->Look();
      if (outcome == Outcome::Delivered) {
        d->Read();  // a full socket has room again only once its reader read
        d->Let(*d->inFlight);
        d->inFlight.reset();
        ++d->taken;
        d->backOff = {};
      } else if (outcome == Outcome::Failed) {
        ended = d->EndConnection();
      } else if (timeout > 0 && Steady::now() - d->lastRead >= std::chrono::seconds(timeout)) {
        // It read nothing of it for the time-out: it takes nothing.
        FWARN(100, "Ignoring exception when posting %s notification to \"%s\" on host \"%s\". Exception = %s %s",
              flushingName.c_str(), Utf8(d->observerName).c_str(),
              Utf8(d->hostName).c_str(), kPortTimeoutException,
              ("Sending to \"" + Utf8(d->observerName) + "\" timed out").c_str());
        d->Move(Event::TimedOut);
        ended = d->EndConnection();
      } else {
        notBefore = Steady::now() + d->NextRoomWait();
      }
    }
  } else if (!later && !none) {
    Outcome outcome = Send(*d, w);
    std::lock_guard lock(d->mu);
    d->sending = false;
    // Discarded meanwhile (its queue dropped, its connection ended with it).
    const bool dropped = d->drops != w.drops;
    if (outcome == Outcome::Delivered || outcome == Outcome::Pending) {
      d->sentSinceLook = true;
      d->Look();
    }
    if (outcome == Outcome::Delivered) {
      ++d->taken;
      d->backOff = {};
      d->Let(w);
    } else if (outcome == Outcome::Pending && !dropped && d->proxy) {
      d->lastRead = Steady::now();  // the time-out counts from here
      d->roomWait = {};
      d->inFlight = std::move(w);
      notBefore = Steady::now() + d->NextRoomWait();
    } else if (outcome == Outcome::Busy && !dropped) {
      d->waiting.push_front(std::move(w));
      notBefore = Steady::now() + d->HeldBackOff();
      d->backingOff = true;
    } else {
      if (outcome == Outcome::Pending) ++d->discarded;
      d->Let(w);
    }
  }
  std::shared_ptr<Proxy> idle;
  {
    std::lock_guard lock(d->mu);
    const bool empty = d->waiting.empty() && !d->inFlight;
    if (empty) d->Move(Event::Emptied);
    d->MarkBound();
    again = !empty;
    if (!again) {
      d->scheduled = false;
      // Through a bridge a connection is a slot of its cap: let go when
      // idle, its end sent after what it carried.
      if (d->throughBridge) idle = d->EndConnection();
    }
  }
  if (ended) ended->connection()->finishSending();
  if (idle) idle->connection()->finishSending();
  if (!again) return;
  // Its turn is over: the next waits behind the other observers' turns.
  auto& all = All();
  std::lock_guard lock(all.mu);
  all.ready.push_back({d, notBefore});
  all.wake.notify_one();
}

ObserverDeliveries::Outcome ObserverDeliveries::Flush(Delivery& d, const std::shared_ptr<Proxy>& proxy,
                                                      const std::string& text) {
  try {
    return proxy->connection()->flushWithoutWaiting() ? Outcome::Delivered : Outcome::Pending;
  } catch (const Exception& e) {
    // Its process is gone, or the connection was ended meanwhile.
    FWARN(100, "Ignoring exception when posting %s notification to \"%s\" on host \"%s\". Exception = %s %s",
          text.c_str(), Utf8(d.observerName).c_str(), Utf8(d.hostName).c_str(), e.name().c_str(), e.reason().c_str());
    return Outcome::Failed;
  }
}

ObserverDeliveries::Outcome ObserverDeliveries::Send(Delivery& d, const Delivery::Waiting& w) {
  _ZEKRemoteObserverInfo& record = *w.record;
  std::string observer = Utf8(record.observerName()), host = Utf8(record.hostName());
  std::string text = Utf8(w.name);
  FTRACE(100, "(Observer Info: %X) Notifying observer \"%s\" of \"%s\".", Identity(&record), observer.c_str(),
         text.c_str());
  record.setIsBeingNotified(true);
  Outcome outcome = Outcome::Failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Another host is called only while the site's configuration lists it:
    // it may have been removed since its observer registered.
    bool connected;
    {
      std::lock_guard lock(d.mu);
      connected = d.proxy != nullptr;
    }
    const HostAnswer answer = d.throughBridge && !connected ? AllowedHost(d.hostName) : HostAnswer::Yes;
    if (answer == HostAnswer::No) {
      FWARN(100, "Gave up the %s notification to \"%s\" on host \"%s\": the host is not configured.", text.c_str(),
            observer.c_str(), host.c_str());
      break;
    }
    bool busy = false;
    std::shared_ptr<Proxy> proxy;
    if (answer == HostAnswer::CannotTell) {
      // Not a refusal: asked again after a back-off, as a bridge that does
      // not answer, and offered nothing meanwhile.
      FTRACE(101, "The site's configuration could not be read: the delivery to \"%s\" on host \"%s\" waits.",
             observer.c_str(), host.c_str());
      busy = true;
      std::lock_guard lock(d.mu);
      d.Move(Delivery::Event::NotReached);
    } else {
      proxy = record.proxyOrBusy(&busy);
    }
    if (busy) {
      // Not an attempt: the observer may take it once its bridge has a slot
      // free or answers, or it accepts, until the notification has waited
      // for the message time-out; while the bridge serves this process's
      // share, until one of this process's own connections has ended.
      int32_t timeout = ZEKRemoteNotificationCenter::messageTimeout();
      bool shareWaited;
      {
        std::lock_guard lock(d.mu);
        shareWaited = d.shareWaitAt != Steady::time_point{} &&
                      Steady::now() - d.shareWaitAt < std::chrono::seconds(std::max(timeout, 0));
      }
      if (timeout <= 0 || shareWaited || Seconds(w.postStart) < timeout) {
        outcome = Outcome::Busy;
        break;
      }
      FWARN(100, "Gave up the %s notification to \"%s\" on host \"%s\": it could not be connected to for %d seconds.",
            text.c_str(), observer.c_str(), host.c_str(), static_cast<int>(timeout));
      break;
    }
    if (!proxy) {
      FTRACE(101, "Unable to get proxy for observer \"%s\" of \"%s\"", observer.c_str(), text.c_str());
      continue;
    }
    bool timedOut = false;
    try {
      // Never waits for room: what the socket does not take now goes on
      // later turns, and this thread serves the other observers meanwhile.
      outcome = proxy->connection()->sendOnewayWithoutWaiting(w.selector, w.encoded) ? Outcome::Delivered
                                                                                            : Outcome::Pending;
    } catch (const Exception& e) {
      FWARN(100, "Ignoring exception when posting %s notification to \"%s\" on host \"%s\". Exception = %s %s",
            text.c_str(), observer.c_str(), host.c_str(), e.name().c_str(), e.reason().c_str());
      timedOut = e.name() == kPortTimeoutException;
    }
    FTRACE(103, "Seconds elapsed after [aProxy forwardInvocation:]: %.3f seconds", Seconds(w.postStart));
    if (outcome != Outcome::Failed) break;
    record.removeProxy();
    std::lock_guard lock(d.mu);
    if (d.drops != w.drops || timedOut) break;  // discarded meanwhile, or it takes nothing
  }
  record.setIsBeingNotified(false);
  return outcome;
}

void ObserverDeliveries::HoldPoster(const std::vector<std::shared_ptr<_ZEKRemoteObserverInfo>>& records) {
  // The poster's process: the peer being served, else this one.
  pid_t poster = Listener::servedPeerPid();
  if (poster == 0) poster = ::getpid();
  struct Held {
    std::shared_ptr<Delivery> d;
    uint64_t reads, turns;
  };
  std::vector<Held> held;
  for (auto& r : records) {
    auto& d = r->myDelivery;
    std::lock_guard lock(d->mu);
    // A process that posts what it observes may read only after its posts.
    if (d->pid == poster) continue;
    d->Look();
    held.push_back({d, d->reads, d->turns});
  }
  if (held.empty()) return;
  const auto limit = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(ZEKRemoteNotificationCenter::posterHoldSeconds()));
  const auto since = Steady::now();
  const auto until = since + limit;
  auto mayGoOn = [held = std::move(held), since, until, limit] {
    const auto now = Steady::now();
    const bool over = now >= until;
    for (auto& h : held) {
      std::unique_lock lock(h.d->mu);
      // Looked at while it waits its turn too: it reads at its own pace.
      h.d->Look();
      if (!h.d->bounded()) continue;
      // An observer holds posters for the hold at most, however many posts
      // come meanwhile: past it, it loses its oldest instead.
      if (!over && !h.d->pastHold(now, limit)) return false;
      // It read, even slowly: held at its pace, never judged stuck. Waiting
      // for a delivery thread is not held against it; waiting out a back-off
      // it caused (its last connection not read to its end), or for room in
      // its socket, is. One that cannot be reached is not full: it was
      // offered nothing; nor was one whose bridge has not answered yet, or
      // answered "wait" meanwhile (it served this process's share: the
      // observer waited for this process's own connections, not for itself).
      if (h.d->reads != h.reads || h.d->silentSince != Steady::time_point{} || h.d->shareWaiting ||
          h.d->shareWaitAt >= since ||
          (h.d->turns == h.turns && !h.d->sending && !h.d->backingOff && !h.d->inFlight))
        continue;
      h.d->Move(Event::HeldInVain);
      lock.unlock();
      FWARN(100, "Observer \"%s\" on host \"%s\" took nothing while a poster was held for it: it holds no poster "
                 "until it has read what it was sent.",
            Utf8(h.d->observerName).c_str(), Utf8(h.d->hostName).c_str());
    }
    return true;
  };
  // A poster served by this process's loop: its connection is not read
  // meanwhile, and everyone else is served. Else it is a caller of this
  // process, held here.
  if (Listener::holdServedConnection(mayGoOn)) return;
  while (!mayGoOn()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool ZEKRemoteNotificationCenter::finishDeliveries(double seconds) {
  auto& all = ObserverDeliveries::All();
  std::unique_lock lock(all.mu);
  return all.done.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return all.threads == all.idle && all.ready.empty(); });
}

bool _ZEKRemoteObserverInfo::deliver(std::shared_ptr<Notification> notification, std::string selector,
                                     uint64_t postStart) {
  return deliver(std::move(notification), std::move(selector), postStart, nullptr);
}

bool _ZEKRemoteObserverInfo::deliver(std::shared_ptr<Notification> notification, std::string selector,
                                     uint64_t postStart, std::shared_ptr<const void> charge) {
  StringPtr name = notification ? notification->name() : nullptr;
  auto encoded = Connection::EncodeArgument(notification);
  const uint64_t cost = encoded->size() + kQueueEntryCost;
  return ObserverDeliveries::Queue(*this, std::move(name), std::move(encoded), std::move(selector), postStart,
                                   std::move(charge),
                                   cost);
}

bool ObserverDeliveries::Queue(_ZEKRemoteObserverInfo& r, StringPtr name,
                               std::shared_ptr<const std::vector<std::byte>> encoded, std::string selector, uint64_t postStart, std::shared_ptr<const void> charge,
                               uint64_t cost) {
  auto& d = r.myDelivery;
  const uint64_t share = ZEKRemoteNotificationCenter::queuedBytesBudget() / kObserverBudgetShare;
  const auto hold = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(ZEKRemoteNotificationCenter::posterHoldSeconds()));
  size_t dropped = 0, behind = 0, pooledLost = 0;
  uint64_t behindSoFar = 0;
  bool schedule = false, full = false;
  int firstUnreached = 0;  // the oldest start going: 1 unreachable, 2 stuck
  std::shared_ptr<Proxy> stuck;
  {
    std::lock_guard lock(d->mu);
    d->share = share;
    const auto now = Steady::now();
    // It reads, but has been at its bound longer than the hold: it holds no
    // poster, and its oldest go rather than its queue growing.
    if (d->bounded() && d->pastHold(now, hold)) {
      while (d->atLimit() && !d->waiting.empty()) {
        ++behind;
        ++d->discarded;
        d->Let(d->waiting.front());
        d->waiting.pop_front();
      }
      d->behindLost += behind;
      behindSoFar = d->behindLost;
    }
    if (d->atLimit() && d->state == State::Stuck) {
      // Back, having read all it was sent: held for like any reading one.
      if (d->readAll()) d->Move(Event::CaughtUp);
    }
    if (d->atLimit() && d->state == State::Stuck && d->proxy) {
      // A new connection, and only what comes from now on.
      dropped = d->waiting.size() + (d->inFlight ? 1 : 0);
      d->discarded += d->waiting.size();
      for (auto& w : d->waiting) d->Let(w);
      d->waiting.clear();
      stuck = d->EndConnection();
      ++d->drops;
    }
    // Not reached yet, or stuck with its connection already ended and not
    // read to its end (a bridge between stopped, say): nothing goes to it
    // meanwhile, so the latest are kept, and what is posted once it reads
    // again is what it gets first.
    while ((d->state == State::Unreachable || (d->state == State::Stuck && !d->proxy)) && d->atLimit() &&
           !d->waiting.empty()) {
      if (d->unreachedLost++ == 0) firstUnreached = d->state == State::Unreachable ? 1 : 2;
      ++d->discarded;
      d->Let(d->waiting.front());
      d->waiting.pop_front();
    }
    auto self = std::static_pointer_cast<_ZEKRemoteObserverInfo>(r.self());
    d->waiting.push_back(
        {std::move(self), std::move(name), std::move(encoded), std::move(selector), postStart, d->drops,
         std::move(charge), cost});
    d->held += cost;
    d->Move(Event::Queued);
    d->Repool();
    d->pooledLost += d->Trim();
    d->MarkBound();
    pooledLost = std::exchange(d->pooledLost, 0);
    full = d->full(now, hold);
    schedule = !d->scheduled;
    d->scheduled = true;
  }
  // Ended, not only let go: the observer still reads what it holds, and
  // nothing more goes on that connection.
  if (stuck) stuck->connection()->finishSending();
  if (dropped)
    FWARN(100, "Dropped the connection to observer \"%s\" on host \"%s\": %d notifications were waiting for it.",
          Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str(), static_cast<int>(dropped));
  if (firstUnreached == 1)
    FWARN(100, "Observer \"%s\" on host \"%s\" cannot be reached: while it cannot, only the latest %d notifications "
               "wait for it.",
          Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str(), static_cast<int>(kMaxWaitingNotifications));
  else if (firstUnreached == 2)
    FWARN(100, "Observer \"%s\" on host \"%s\" has not read its ended connection: until it has, only the latest %d "
               "notifications wait for it.",
          Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str(), static_cast<int>(kMaxWaitingNotifications));
  if (behind && behindSoFar == behind)  // the first of its time behind
    FWARN(100, "Observer \"%s\" on host \"%s\" has been at its bound for longer than the hold: its oldest "
               "notifications are let go while it is.",
          Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str());
  if (behind)
    FTRACE(100, "Let go %d notifications to observer \"%s\" on host \"%s\" (%d since it came to its bound).",
           static_cast<int>(behind), Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str(),
           static_cast<int>(behindSoFar));
  if (pooledLost)
    FWARN(100, "Let go %d notifications to observer \"%s\" on host \"%s\": the observers that take nothing now "
               "hold all their pool of the budget.",
          static_cast<int>(pooledLost), Utf8(r.observerName()).c_str(), Utf8(r.hostName()).c_str());
  if (schedule) Schedule(d);
  return full;
}

// ---- _ZEKRemoteObserverInfo ----

_ZEKRemoteObserverInfo::_ZEKRemoteObserverInfo(const StringPtr& observerName, const StringPtr& hostName)
    : myDelivery(ObserverDeliveries::For(observerName, hostName)) {
  myObserverName = myDelivery->observerName;
  myHostName = myDelivery->hostName;
}

_ZEKRemoteObserverInfo::_ZEKRemoteObserverInfo(const StringPtr& observerName, const StringPtr& hostName, KeyOnly)
    : myObserverName(observerName), myHostName(hostName) {}

bool _ZEKRemoteObserverInfo::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const _ZEKRemoteObserverInfo*>(&other);
  return o != nullptr && IsEqual(myObserverName, o->myObserverName) && IsEqual(myHostName, o->myHostName);
}

uint32_t _ZEKRemoteObserverInfo::hash() const {
  return (myObserverName ? myObserverName->hash() : 0u) + (myHostName ? myHostName->hash() : 0u);
}

_ZEKRemoteObserverInfo::_ZEKRemoteObserverInfo(const _ZEKRemoteObserverInfo& from, Copying)
    : myObserverName(from.myObserverName), myHostName(from.myHostName), myDelivery(from.myDelivery) {}

Id _ZEKRemoteObserverInfo::copy() const {
  return std::shared_ptr<_ZEKRemoteObserverInfo>(new _ZEKRemoteObserverInfo(*this, Copying{}));
}

std::u16string _ZEKRemoteObserverInfo::description() const {
  return u"\"" + (myObserverName ? myObserverName->text() : u"(null)") + u" = " +
         (myHostName ? myHostName->text() : u"(null)") + u"\"";
}

void _ZEKRemoteObserverInfo::setProxy(std::shared_ptr<Proxy> proxy) {
  std::lock_guard lock(myDelivery->mu);
  myDelivery->proxy = std::move(proxy);
}

std::shared_ptr<Proxy> _ZEKRemoteObserverInfo::proxy() { return proxyOrBusy(nullptr); }

std::shared_ptr<Proxy> _ZEKRemoteObserverInfo::proxyOrBusy(bool* busy) {
  std::shared_ptr<Proxy> ending;
  {
    std::lock_guard lock(myDelivery->mu);
    if (myDelivery->proxy) {
      FTRACE(103, "Using saved proxy");
      return myDelivery->proxy;
    }
    ending = std::move(myDelivery->ending);
  }
  double timeout = static_cast<double>(ZEKRemoteNotificationCenter::messageTimeout());
  // What the last connection carried is read to its end before a new one
  // carries more: else the observer could serve the new one first. A
  // delivery thread waits for that as for a connect; an observer that has
  // not read it yet (stopped, or far behind a bridge) is looked at again
  // after a back-off, holding no thread meanwhile.
  if (ending && !ending->connection()->awaitPeerClose(timeout > 0 ? std::min(timeout, kConnectSeconds) : kConnectSeconds) &&
      busy) {
    std::lock_guard lock(myDelivery->mu);
    if (!myDelivery->ending && !myDelivery->proxy) myDelivery->ending = std::move(ending);
    *busy = true;
    return nullptr;
  }
  ending.reset();
  // Connected without the lock: the poster queues meanwhile.
  std::string observer = Utf8(myObserverName), host = Utf8(myHostName);
  FTRACE(103, "Creating new proxy to %s on host %s", observer.c_str(), host.c_str());
  std::shared_ptr<Proxy> made;
  try {
    // A delivery thread serves every observer: one that does not accept
    // holds it kConnectSeconds at most, and is tried again after a back-off.
    // Through a bridge too: one that does not answer is "busy", asked again
    // after a back-off, holding no thread meanwhile.
    auto c = Connection::connectionWithRegisteredName(myObserverName ? observer : "", myHostName ? host : "",
                                                      timeout > 0 ? std::min(timeout, kConnectSeconds) : kConnectSeconds);
    if (!c) {
      FERROR(200, "connectionWithRegisteredName", "Fendral", "Cannot connect to:'%s'", observer.c_str());
    } else {
      c->setReplyTimeout(timeout);
      // Its sends never wait for room: whether it reads is judged by what it
      // has read, on the delivery's turns, not by a send's deadline.
      c->setRequestTimeout(0);
      c->setIndependentConversationQueueing(true);
      made = std::make_shared<Proxy>(std::move(c));
    }
  } catch (const Exception& e) {
    if (busy && (e.name() == kBridgeBusyException || e.name() == kPortTimeoutException ||
                 e.name() == kNoResourcesException || e.name() == kBridgeWaitException)) {
      FTRACE(101, "%s: the delivery to \"%s\" waits.", e.reason().c_str(), observer.c_str());
      *busy = true;
      // Only a bridge between can be what is silent. An observer on this
      // host whose backlog is full is its own process not taking what it is
      // offered: held for and judged as one that does not read, else a
      // process busy a moment would lose what it is about to read. This
      // process short of descriptors offered it nothing: it is not judged.
      // A bridge that answers late (stopped or unscheduled a moment) is busy
      // as well: the observer keeps its bound, the poster held as for a slow
      // reader, and it cannot be reached only once its bridge has been silent
      // for the hold. One at its cap or refusing is not reached at once.
      // One that serves this process's share already answered: the observer
      // waits for this process's own connections, in the state it is in.
      if (myDelivery->throughBridge || e.name() == kNoResourcesException) {
        const auto hold = std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double>(ZEKRemoteNotificationCenter::posterHoldSeconds()));
        const auto now = Steady::now();
        std::lock_guard lock(myDelivery->mu);
        myDelivery->shareWaiting = e.name() == kBridgeWaitException;
        if (myDelivery->shareWaiting) {
          myDelivery->shareWaitAt = now;
          myDelivery->silentSince = {};
          return nullptr;
        }
        const bool late = myDelivery->throughBridge && e.name() == kPortTimeoutException;
        if (late && myDelivery->silentSince == Steady::time_point{}) myDelivery->silentSince = now;
        if (!late || now - myDelivery->silentSince >= hold) myDelivery->Move(Delivery::Event::NotReached);
      }
      return nullptr;
    }
    FWARN(100, "Failed to create a proxy: %s \"%s\" on host \"%s\".", e.name().c_str(), observer.c_str(), host.c_str());
  }
  uint64_t lost = 0;
  {
    std::lock_guard lock(myDelivery->mu);
    if (!myDelivery->proxy) {
      myDelivery->proxy = std::move(made);
      if (myDelivery->proxy) myDelivery->pid = myDelivery->proxy->connection()->peerPid();
    }
    if (myDelivery->proxy) {
      myDelivery->Move(Delivery::Event::Connected);
      lost = std::exchange(myDelivery->unreachedLost, 0);
    } else {
      myDelivery->shareWaiting = false;  // answered otherwise: it waits for the share no more
    }
    made = myDelivery->proxy;
  }
  if (lost)
    FWARN(100, "Observer \"%s\" on host \"%s\" is reached again: %d older notifications were let go meanwhile.",
          observer.c_str(), host.c_str(), static_cast<int>(lost));
  return made;
}

void _ZEKRemoteObserverInfo::removeProxy() {
  FTRACE(103, "Removing saved proxy for %s on %s", Utf8(myObserverName).c_str(), Utf8(myHostName).c_str());
  std::shared_ptr<Proxy> ended;
  {
    std::lock_guard lock(myDelivery->mu);
    ended = myDelivery->EndConnection();
  }
  // A send that failed (timed out, say) may have left what the observer has
  // still to read: the next connection waits for it as for any other.
  if (ended) ended->connection()->finishSending();
}

// ---- class operations ----

ZEKRemoteNotificationCenter::ZEKRemoteNotificationCenter(bool isGlobalServer) : myIsGlobalServer(isGlobalServer) {}

ZEKRemoteNotificationCenter::~ZEKRemoteNotificationCenter() { FTRACE(103, "dealloc"); }

void ZEKRemoteNotificationCenter::setMessageDelay(double seconds) {
  std::lock_guard lock(Process().mu);
  Process().delay = seconds;
}
void ZEKRemoteNotificationCenter::setMessageTimeout(int32_t seconds) {
  std::lock_guard lock(Process().mu);
  Process().timeout = seconds;
}
double ZEKRemoteNotificationCenter::messageDelay() {
  std::lock_guard lock(Process().mu);
  return Process().delay;
}
int32_t ZEKRemoteNotificationCenter::messageTimeout() {
  std::lock_guard lock(Process().mu);
  return Process().timeout;
}
void ZEKRemoteNotificationCenter::setPosterHoldSeconds(double seconds) {
  std::lock_guard lock(Process().mu);
  Process().hold = seconds > 0 ? std::min(seconds, kMaxPosterHoldSeconds) : kDefaultPosterHoldSeconds;
}
double ZEKRemoteNotificationCenter::posterHoldSeconds() {
  std::lock_guard lock(Process().mu);
  return Process().hold;
}
void ZEKRemoteNotificationCenter::setQueuedBytesBudget(uint64_t bytes) {
  std::lock_guard lock(Process().mu);
  Process().budget = bytes;
}
uint64_t ZEKRemoteNotificationCenter::queuedBytesBudget() {
  std::lock_guard lock(Process().mu);
  return Process().budget;
}
uint64_t ZEKRemoteNotificationCenter::queuedBytes() { return g_queuedBytes.load(std::memory_order_relaxed); }

std::shared_ptr<ZEKRemoteNotificationCenter> ZEKRemoteNotificationCenter::defaultNotificationCenter() {
  std::lock_guard lock(Process().mu);
  if (!Process().defaultCenter) Process().defaultCenter = std::make_shared<ZEKRemoteNotificationCenter>();
  return Process().defaultCenter;
}

void ZEKRemoteNotificationCenter::resetForTesting() {
  finishDeliveries(60);
  std::lock_guard lock(Process().mu);
  Process().delay = 0.3;
  Process().timeout = 180;
  Process().hold = kDefaultPosterHoldSeconds;
  Process().budget = kDefaultQueuedBytesBudget;
  Process().defaultCenter.reset();
  Process().globalName.reset();
  Process().globalHost.reset();
  Process().globalTag.reset();
}

StringPtr ZEKRemoteNotificationCenter::nameForCenterOnHostName(const std::string& host) {
  return Str(host + ":ZEKNotificationServer");
}

StringPtr ZEKRemoteNotificationCenter::nameForCurrentHost() { return nameForCenterOnHostName(HostName()); }

StringPtr ZEKRemoteNotificationCenter::globalName() {
  {
    std::lock_guard lock(Process().mu);
    if (Process().globalName) return Str(*Process().globalName);
  }
  char full[40] = {}, host[20] = {}, tag[20] = {};
  bool ok;
  {
    std::lock_guard configuration(ConfigurationLock());
    ok = pcf_init() == 0 && pcf_get_notifcation_server(full, sizeof full) == 0 &&
         pcf_get_host_name_from_server_name(full, host, sizeof host) == 0 &&
         pcf_get_process_tag_from_server_name(full, tag, sizeof tag) == 0;
    pcf_term();
  }
  if (!ok) return nullptr;
  std::lock_guard lock(Process().mu);
  Process().globalName = full;
  Process().globalHost = host;
  Process().globalTag = tag;
  return Str(full);
}

StringPtr ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(const std::string* host) {
  StringPtr global = globalName();
  if (host == nullptr) return global;
  if (global) {
    std::lock_guard lock(Process().mu);
    return Str(*host + ":" + *Process().globalTag);
  }
  return Str(*host + ":globalnotify");
}

std::shared_ptr<ZEKRemoteNotificationCenterProxy> ZEKRemoteNotificationCenter::locate(const std::string& name,
                                                                                       const std::string& host,
                                                                                       bool global) {
  uint64_t start = Start();
  FTRACE(100, "Attempting to locate remote notification center \"%s\" on host: %s", name.c_str(), host.c_str());
  std::shared_ptr<Proxy> proxy;
  try {
    proxy = RootProxyForConnectionWithRegisteredName(name, host);
  } catch (const Exception&) {
    proxy = nullptr;  // served by another user: not ours to talk to
  }
  if (!proxy) {
    FTRACE(102, "Unable to contact the remote notification server for host %s.", host.c_str());
    throw Exception("Missing Notification Server", "Unable to contact the remote notification server for host " + host);
  }
  proxy->setProtocolForProxy(CenterProtocol());
  if (global)
    FTRACE(103, "Getting proxy to global notification server completed in %.3f seconds", Seconds(start));
  else
    FTRACE(103, "Getting proxy to notification server completed in %.3f seconds", Seconds(start));
  return std::make_shared<ZEKRemoteNotificationCenterProxy>(std::move(proxy));
}

std::shared_ptr<ZEKRemoteNotificationCenterProxy> ZEKRemoteNotificationCenter::globalNotificationCenter() {
  globalName();
  std::string host;
  bool known;
  {
    std::lock_guard lock(Process().mu);
    known = Process().globalHost.has_value();
    if (known) host = *Process().globalHost;
  }
  if (!known) {
    // No global server configured: nothing to ask, as for a server that does not answer.
    FTRACE(100, "Attempting to locate remote notification center \"%s\" on host: %s", "(null)", "(null)");
    FTRACE(102, "Unable to contact the remote notification server for host %s.", "(null)");
    throw Exception("Missing Notification Server", "Unable to contact the remote notification server for host (null)");
  }
  return globalNotificationCenterForHostName(host);
}

std::shared_ptr<ZEKRemoteNotificationCenterProxy> ZEKRemoteNotificationCenter::globalNotificationCenterForHostName(
    const std::string& host) {
  StringPtr name = globalNameForCenterOnHostName(&host);
  return locate(Utf8(name), host, true);
}

std::shared_ptr<ZEKRemoteNotificationCenterProxy> ZEKRemoteNotificationCenter::notificationCenterForHostName(
    const std::string& host) {
  return locate(nameForCenterOnHostName(host)->utf8(), host, false);
}

std::shared_ptr<ZEKRemoteNotificationCenterProxy> ZEKRemoteNotificationCenter::notificationCenterForCurrentHost() {
  return notificationCenterForHostName(HostName());
}

// ---- registration ----

void ZEKRemoteNotificationCenter::doAddObserver(const StringPtr& observerName, const StringPtr& givenHost,
                                                const StringPtr& selector, const StringPtr& notificationName) {
  EmptyLine();
  const StringPtr hostName = HostOrNil(givenHost);
  // A host the configuration cannot judge now is admitted, as the loader
  // keeps it: a delivery asks again before calling it. Refused, the
  // registration would be lost for good (the call is one-way, and an
  // observer registers once).
  auto allowed = [](const StringPtr& host) {
    const HostAnswer answer = AllowedHost(host);
    if (answer != HostAnswer::CannotTell) return answer;
    FWARN(100, "Kept the registration of host \"%s\": the site's configuration could not be read to tell whether "
               "it is configured.", Utf8(host).c_str());
    return HostAnswer::Yes;
  };
  // One gate for a peer's registration and for notifydata.txt's entries.
  if (Refusal why = Admission(observerName, hostName, selector, notificationName, allowed); why != Refusal::None) {
    FWARN(100, "Ignoring call to doAddObserver:selector:name %s", RefusalText(why, selector, hostName).c_str());
    return;
  }
  // The table first: the cap counts what it holds.
  if (!myNotificationDictionary) {
    if (!loadPersistentState()) {
      FWARN(100, "Ignoring call to doAddObserver:selector:name: the server's registrations could not be read.");
      return;
    }
    if (!myNotificationDictionary) myNotificationDictionary = Dictionary::make();
  }
  // What peers register stays in the server for its life: one bound for all of it.
  if (myObserverCount >= kMaxRegistrations) {
    FWARN(100, "Ignoring call to doAddObserver:selector:name: the server holds %d registrations, its most.",
          static_cast<int>(kMaxRegistrations));
    return;
  }
  std::string observer = observerName->utf8(), name = notificationName->utf8();
  FTRACE(100, "Adding object with network name \"%s\" as observer of notification: %s", observer.c_str(), name.c_str());
  uint64_t start = Start();
  DictionaryPtr perName = As<Dictionary>(myNotificationDictionary->objectForKey(notificationName));
  size_t before = 0;
  if (!perName) {
    perName = Dictionary::make();
    myNotificationDictionary->setObject(perName, notificationName);
  } else {
    before = perName->count();
  }
  auto record = std::make_shared<_ZEKRemoteObserverInfo>(observerName, hostName);
  FTRACE(103, "Observer dictionary = %s", perName->descriptionUtf8().c_str());
  FTRACE(103, "Observer info = %s", record->descriptionUtf8().c_str());
  if (perName->objectForKey(record)) {
    FTRACE(103, "\"%s\" is already observer of \"%s\"; not adding it.", observer.c_str(), name.c_str());
    return;
  }
  // The global server keeps only what its file can carry to the next start:
  // a registration the file's reader would refuse is refused now, not
  // acknowledged and lost at the restart.
  const uint64_t bytes = SavedBytes(notificationName, observerName, hostName, selector);
  const uint64_t most = zek::FileCap(kMaxPropertyListFileBytes);
  if (!mySavedBytesKnown) countSavedBytes();
  if (myIsGlobalServer && (mySavedBytes > most || bytes > most - mySavedBytes)) {
    if (perName->count() == 0) myNotificationDictionary->removeObjectForKey(notificationName);
    FWARN(100, "Ignoring call to doAddObserver:selector:name: the server's registrations would take more than the "
               "%llu bytes its file may hold.", static_cast<unsigned long long>(most));
    return;
  }
  mySavedBytes += bytes;
  perName->setObject(selector, record);
  FTRACE(103, "aSelector is %s", selector->utf8().c_str());
  uint32_t added = static_cast<uint32_t>(perName->count() - before);
  myObserverCount += added;
  FTRACE(100, "Added %d observers (now %d total).", static_cast<int>(added), static_cast<int>(myObserverCount));
  if (myIsGlobalServer) {
    FTRACE(103, "Saving persistent state after adding a notification observer");
    savePersistentState();
  }
  FTRACE(103, "Add observer operation completed in %.3f seconds", Seconds(start));
}

void ZEKRemoteNotificationCenter::doRemoveObserver(const StringPtr& observerName, const StringPtr& givenHost) {
  EmptyLine();
  const StringPtr hostName = HostOrNil(givenHost);
  std::string observer = Utf8(observerName), host = Utf8(hostName);
  FTRACE(100, "Removing observer with network name \"%s\" on host \"%s\"", observer.c_str(), host.c_str());
  uint64_t start = Start();
  // A name that could not be added is nobody's: nothing to remove, nothing kept.
  if (!IsShortName(observerName) || !IsShortName(hostName)) return;
  auto record = std::make_shared<_ZEKRemoteObserverInfo>(observerName, hostName, _ZEKRemoteObserverInfo::KeyOnly{});
  if (!myNotificationDictionary && !loadPersistentState()) {
    FWARN(100, "Ignoring call to doRemoveObserver:hostName: the server's registrations could not be read.");
    return;
  }
  size_t before = 0, after = 0;
  if (myNotificationDictionary) {
    std::vector<Id> emptied;
    for (const Id& name : myNotificationDictionary->allKeys()) {
      auto perName = As<Dictionary>(myNotificationDictionary->objectForKey(name));
      before += perName->count();
      if (Id selector = perName->objectForKey(record))
        forgetSavedBytes(SavedBytes(name, observerName, hostName, selector));
      perName->removeObjectForKey(record);
      after += perName->count();
      if (perName->count() == 0) emptied.push_back(name);
    }
    for (auto& name : emptied) myNotificationDictionary->removeObjectForKey(name);
  }
  myObserverCount -= static_cast<uint32_t>(before - after);
  FTRACE(100, "Removed %d observers (%d remaining).", static_cast<int>(before - after), static_cast<int>(myObserverCount));
  if (myIsGlobalServer) {
    FTRACE(103, "Saving persistent state after removing all notification observers for observer %s on host %s",
           observer.c_str(), host.c_str());
    savePersistentState();
  }
  FTRACE(103, "Remove observer operation completed in %.3f seconds", Seconds(start));
}

void ZEKRemoteNotificationCenter::doRemoveObserver(const StringPtr& observerName, const StringPtr& hostName,
                                                   const StringPtr& notificationName) {
  EmptyLine();
  if (!notificationName) {
    FWARN(100, "Ignoring call to doRemoveObserver:hostName:notificationName: with nil notification name.");
    return;
  }
  std::string name = notificationName->utf8();
  if (!myNotificationDictionary && !loadPersistentState()) {
    FWARN(100, "Ignoring call to doRemoveObserver:hostName:notificationName: the server's registrations could not "
               "be read.");
    return;
  }
  if (!observerName && !hostName) {
    FTRACE(100, "Removing all observers of notification: %s", name.c_str());
    auto perName = myNotificationDictionary ? As<Dictionary>(myNotificationDictionary->objectForKey(notificationName))
                                            : nullptr;
    if (!perName) return;
    // The cap counts the entries the table holds: what goes is given back.
    perName->forEach([&](const Id& key, const Id& selector) {
      if (auto* r = dynamic_cast<const _ZEKRemoteObserverInfo*>(key.get()))
        forgetSavedBytes(SavedBytes(notificationName, r->observerName(), r->hostName(), selector));
    });
    myObserverCount -= std::min<uint32_t>(myObserverCount, static_cast<uint32_t>(perName->count()));
    myNotificationDictionary->removeObjectForKey(notificationName);
    return;
  }
  if (!observerName) {
    FWARN(100, "Ignoring call to doRemoveObserver:hostName:notificationName: with nil observer name.");
    return;
  }
  if (!hostName) {
    FWARN(100, "Ignoring call to doRemoveObserver:hostName:notificationName: with nil host name.");
    return;
  }
  uint64_t start = Start();
  FTRACE(100, "Removing object with name \"%s\" on host \"%s\" as observer of notification: %s",
         observerName->utf8().c_str(), hostName->utf8().c_str(), name.c_str());
  auto perName = myNotificationDictionary ? As<Dictionary>(myNotificationDictionary->objectForKey(notificationName))
                                          : nullptr;
  if (!perName || !IsShortName(observerName) || !IsShortName(hostName)) return;
  size_t before = perName->count();
  const StringPtr keyHost = HostOrNil(hostName);  // "" was registered as nil
  auto record = std::make_shared<_ZEKRemoteObserverInfo>(observerName, keyHost, _ZEKRemoteObserverInfo::KeyOnly{});
  if (Id selector = perName->objectForKey(record))
    forgetSavedBytes(SavedBytes(notificationName, observerName, keyHost, selector));
  perName->removeObjectForKey(record);
  size_t after = perName->count();
  if (after == 0) myNotificationDictionary->removeObjectForKey(notificationName);
  myObserverCount -= static_cast<uint32_t>(before - after);
  FTRACE(100, "Removed %d observers (%d remaining).", static_cast<int>(before - after), static_cast<int>(myObserverCount));
  if (myIsGlobalServer) {
    FTRACE(103, "Saving persistent state after removing a notification observer");
    savePersistentState();
  }
  FTRACE(103, "Remove observer for notification operation completed in %.3f seconds", Seconds(start));
}

// ---- posting ----

void ZEKRemoteNotificationCenter::doPostNotificationName(const StringPtr& name, const StringPtr& senderName,
                                                         const DictionaryPtr& userInfo) {
  EmptyLine();
  if (!name) {
    FWARN(100, "Ignoring call to doPostNotificationName:userInfo: with nil notification name.");
    return;
  }
  std::string text = name->utf8();
  if (tr_is_traced(100)) {
    // The content's text is many times its encoding (indented at every
    // level): made only for a trace line that is written, and cut there.
    std::string content = userInfo ? userInfo->descriptionUtf8() : "(null)";
    if (content.size() > kMaxTracedContentBytes) {
      size_t cut = kMaxTracedContentBytes;
      while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;  // a whole character
      content.resize(cut);
      content += "...";
    }
    FTRACE(100, "Posting \"%s\" notification (userInfo=%X), from: %s, content: %s", text.c_str(),
           Identity(userInfo.get()), Utf8(senderName).c_str(), content.c_str());
  }
  uint64_t start = Start();
  if (!myNotificationDictionary && !loadPersistentState()) {
    FWARN(100, "Ignoring call to doPostNotificationName:userInfo: the server's registrations could not be read.");
    return;
  }
  auto perName = myNotificationDictionary ? As<Dictionary>(myNotificationDictionary->objectForKey(name)) : nullptr;
  std::vector<Id> snapshot = perName ? perName->allKeys() : std::vector<Id>();
  if (snapshot.empty()) {
    FTRACE(100, "No registered observers for \"%s\" notification.", text.c_str());
    return;
  }
  FTRACE(100, "%d registered observers for \"%s\" notification.", static_cast<int>(snapshot.size()), text.c_str());
  FTRACE(103, "Seconds elapsed after getting registered observers: %.3f seconds", Seconds(start));
  // Encoded once: every observer's queue and connection shares these bytes
  // (a slow observer's socket keeps a reference to them, not a copy), so
  // they are charged once against the queues' budget, and each observer's
  // queue counts them whole against its own share.
  std::shared_ptr<const std::vector<std::byte>> encoded;
  try {
    encoded = Connection::EncodeArgument(Notification::make(name, senderName, userInfo));
  } catch (const Exception& e) {
    FWARN(100, "Refused the \"%s\" notification: %s %s", text.c_str(), e.name().c_str(), e.reason().c_str());
    return;
  }
  const uint64_t noteCost = encoded->size();
  auto charge = TakeCharge(noteCost + kQueueEntryCost * snapshot.size());
  if (!charge) {
    FWARN(100, "Refused the \"%s\" notification: the notifications waiting for observers would take more than %llu "
               "bytes.", text.c_str(), static_cast<unsigned long long>(queuedBytesBudget()));
    return;
  }
  std::vector<std::shared_ptr<_ZEKRemoteObserverInfo>> full;  // observers the poster is held back for
  for (const Id& key : snapshot) {
    auto record = As<_ZEKRemoteObserverInfo>(key);
    // The table may have changed under a delivery: the selector is read now.
    auto selector = As<String>(perName->objectForKey(record));
    if (!record || !selector) continue;
    std::string sel = selector->utf8();
    FTRACE(103, "Selector value of '%s' is %d", sel.c_str(), static_cast<int>(selector->hash()));
    FTRACE(103, "Seconds elapsed before creating invocation: %.3f seconds", Seconds(start));
    FTRACE(103, "Seconds elapsed after creating invocation: %.3f seconds", Seconds(start));
    double delay = messageDelay();
    if (delay > 0) {
      FTRACE(100, "Delaying %.4f seconds before sending notification...", delay);
      Sleep(static_cast<DWORD>(delay * 1000.0 + 0.5));
    }
    // Sent on a delivery thread: this loop serves everyone else meanwhile.
    if (ObserverDeliveries::Queue(*record, name, encoded, std::move(sel), start, charge, noteCost + kQueueEntryCost))
      full.push_back(record);
  }
  if (!full.empty()) ObserverDeliveries::HoldPoster(std::move(full));
  FTRACE(103, "Done notifying observers.");
  FTRACE(103, "Post notification operation completed in %.3f seconds", Seconds(start));
}

void ZEKRemoteNotificationCenter::doPostNotificationName(const StringPtr& name, const DictionaryPtr& userInfo) {
  FTRACE(103, "doPostNotificationName");
  doPostNotificationName(name, nullptr, userInfo);
}

void ZEKRemoteNotificationCenter::doPostNotification(const std::shared_ptr<Notification>& notification) {
  if (!notification) {
    doPostNotificationName(nullptr, nullptr, nullptr);
    return;
  }
  StringPtr sender = As<String>(notification->object());
  if (!sender && notification->object()) sender = String::make(notification->object()->description());
  doPostNotificationName(notification->name(), sender, notification->userInfo());
}

void ZEKRemoteNotificationCenter::doPostNotificationName(const StringPtr& name) {
  FTRACE(103, "doPostNotificationName");
  doPostNotificationName(name, DictionaryPtr());
}

// ---- persistence ----

std::string ZEKRemoteNotificationCenter::persistentStatePath() {
  const char* folder = ut_zek_path_with_name(ZEKSiteDataPathName);
  if (folder == nullptr || *folder == 0) return {};
  std::string path = folder;
  if (path.back() != '/') path += '/';
  return path + "notifydata.txt";
}

int32_t ZEKRemoteNotificationCenter::savePersistentState() {
  if (!myIsGlobalServer) return 0;
  if (!myNotificationDictionary) {
    FTRACE(103, "myNotificationDictionary is nil, no persistent state save");
    return 0;
  }
  uint64_t start = Start();
  FTRACE(103, "Saving persistent state");
  // The file's keys are the records' "observer = host" texts, written as strings.
  auto table = Dictionary::make();
  table->reserve(myNotificationDictionary->count());
  myNotificationDictionary->forEach([&](const Id& name, const Id& value) {
    auto perName = As<Dictionary>(value);
    auto stored = Dictionary::make();
    stored->reserve(perName->count());
    perName->forEach([&](const Id& key, const Id& selector) {
      auto* r = static_cast<const _ZEKRemoteObserverInfo*>(key.get());
      stored->adoptObject(selector, SavedKey(r->observerName(), r->hostName()));
    });
    table->setObject(stored, name);
  });
  std::string path = persistentStatePath();
  if (path.empty() || WritePropertyListFile(path, *table) != 0) {
    FERROR(201, "savePersistentState", "", "Failed to write the myNotificationDictionary to file %s",
           path.empty() ? "notifydata.txt" : path.c_str());
    return -1;
  }
  FTRACE(103, "Saved dictionary to file %s", path.c_str());
  FTRACE(103, "Save operation completed in %.3f seconds", Seconds(start));
  return 0;
}

void ZEKRemoteNotificationCenter::countSavedBytes() {
  uint64_t bytes = 0;
  if (myNotificationDictionary)
    myNotificationDictionary->forEach([&](const Id& name, const Id& value) {
      auto perName = As<Dictionary>(value);
      if (!perName) return;
      perName->forEach([&](const Id& key, const Id& selector) {
        if (auto* record = dynamic_cast<const _ZEKRemoteObserverInfo*>(key.get()))
          bytes += SavedBytes(name, record->observerName(), record->hostName(), selector);
      });
    });
  mySavedBytes = bytes;
  mySavedBytesKnown = true;
}

bool ZEKRemoteNotificationCenter::loadPersistentState() {
  if (!myIsGlobalServer) return true;
  std::string path = persistentStatePath();
  FTRACE(103, "Loading dictionary from file %s", path.c_str());
  uint64_t start = Start();
  auto table = Dictionary::make();
  uint32_t count = 0;
  // The configuration is asked once a host, not once an entry.
  // One whose answer cannot be had now (the configuration cannot be read) is
  // kept: the file still lists it, and a delivery asks again before calling.
  std::map<std::u16string, HostAnswer> hosts;
  auto allowed = [&hosts](const StringPtr& host) {
    if (!host) return AllowedHost(host);
    auto [at, fresh] = hosts.try_emplace(host->text(), HostAnswer::No);
    if (fresh) {
      at->second = AllowedHost(host);
      if (at->second == HostAnswer::CannotTell)
        FWARN(100, "Kept the registrations of host \"%s\": the site's configuration could not be read to tell "
                   "whether it is configured.", host->utf8().c_str());
    }
    return at->second == HostAnswer::CannotTell ? HostAnswer::Yes : at->second;
  };
  try {
    DictionaryPtr file;
    if (!path.empty()) {
      Id parsed = ReadPropertyListFile(path);
      file = parsed ? As<Dictionary>(parsed) : Dictionary::make();
      if (!file) throw Exception("NSParseErrorException", "not a dictionary");
    } else {
      file = Dictionary::make();
    }
    // Entries are taken through the gate a peer's registration goes through:
    // one that would be refused live (a host no longer configured, a
    // selector that does not take one argument) is dropped with a warning.
    file->forEach([&](const Id& name, const Id& value) {
      auto members = As<Dictionary>(value);
      if (!members) throw Exception("NSParseErrorException", "an entry is not a dictionary");
      if (members->count() == 0) return;  // names empty in the file are dropped
      auto notificationName = As<String>(name);
      auto perName = Dictionary::make();
      perName->reserve(members->count());
      members->forEach([&](const Id& key, const Id& selector) {
        auto text = As<String>(key);
        auto sel = As<String>(selector);
        size_t at = text ? text->text().find(u" = ") : std::u16string::npos;
        if (at == std::u16string::npos || !sel) throw Exception("NSParseErrorException", "a bad observer entry");
        std::u16string_view whole = text->text();
        auto observer = String::make(std::u16string(whole.substr(0, at)));
        std::u16string_view rest = whole.substr(at + 3);
        // "observer = " is a registration made with a nil host (or "").
        auto host = HostOrNil(String::make(std::u16string(rest.substr(0, rest.find(u" = ")))));
        if (Refusal why = Admission(observer, host, sel, notificationName, allowed); why != Refusal::None) {
          FWARN(100, "Dropped the registration \"%s\" of \"%s\" from %s: %s", text->utf8().c_str(),
                Utf8(notificationName).c_str(), path.c_str(), RefusalText(why, sel, host).c_str());
          return;
        }
        if (count >= kMaxRegistrations) {
          FWARN(100, "Dropped the registration \"%s\" of \"%s\" from %s: the server holds %d registrations, its most.",
                text->utf8().c_str(), Utf8(notificationName).c_str(), path.c_str(),
                static_cast<int>(kMaxRegistrations));
          return;
        }
        // A fresh record: no copy is needed to keep it as the key.
        perName->adoptObject(sel, std::make_shared<_ZEKRemoteObserverInfo>(observer, host));
        ++count;
      });
      if (perName->count() > 0) table->setObject(perName, name);
    });
  } catch (const Exception& e) {
    if (e.name() == kFileReadFailedException) {
      // The file is as it was: nothing is kept, nothing saved over it, and
      // it is read again at the next call.
      FERROR(201, "loadPersistentState", "", "Failed to read %s (%s); it is read again at the next call",
             path.c_str(), e.reason().c_str());
      return false;
    }
    FERROR(201, "loadPersistentState", "", "Failed to get the dictionary from the string");
    // Kept aside, so that the next save does not overwrite the registrations.
    if (!path.empty()) {
      std::string aside = path + ".bad-" + std::to_string(zek::CurrentClock().WallNs() / 1000000000);
      if (std::rename(path.c_str(), aside.c_str()) == 0)
        FERROR(201, "loadPersistentState", "", "Unreadable %s (%s) moved to %s", path.c_str(), e.reason().c_str(),
               aside.c_str());
    }
    return true;
  } catch (const std::bad_alloc&) {
    FERROR(201, "loadPersistentState", "", "No memory to read %s; it is read again at the next call", path.c_str());
    return false;
  }
  myNotificationDictionary = table;
  myObserverCount = count;
  mySavedBytes = 0;
  mySavedBytesKnown = false;
  FTRACE(103, "myObserverCount = %d", static_cast<int>(myObserverCount));
  FTRACE(103, "myNotificationDictionary = %s", myNotificationDictionary->descriptionUtf8().c_str());
  FTRACE(103, "Loading from file completed in %.3f seconds", Seconds(start));
  return true;
}

// ---- serving ----

void ZEKRemoteNotificationCenter::serveOn(Listener& listener) {
  auto me = std::static_pointer_cast<ZEKRemoteNotificationCenter>(self());
  auto str = [](const std::vector<Id>& a, size_t i) { return i < a.size() ? As<String>(a[i]) : nullptr; };
  auto dict = [](const std::vector<Id>& a, size_t i) { return i < a.size() ? As<Dictionary>(a[i]) : nullptr; };
  listener.addHandler(zek_notify::kAddObserver, [=](const std::vector<Id>& a) -> Id {
    me->doAddObserver(str(a, 0), str(a, 1), str(a, 2), str(a, 3));
    return nullptr;
  });
  listener.addHandler(zek_notify::kRemoveObserverEverywhere, [=](const std::vector<Id>& a) -> Id {
    me->doRemoveObserver(str(a, 0), str(a, 1));
    return nullptr;
  });
  listener.addHandler(zek_notify::kRemoveObserver, [=](const std::vector<Id>& a) -> Id {
    me->doRemoveObserver(str(a, 0), str(a, 1), str(a, 2));
    return nullptr;
  });
  listener.addHandler(zek_notify::kPostNameSenderInfo, [=](const std::vector<Id>& a) -> Id {
    me->doPostNotificationName(str(a, 0), str(a, 1), dict(a, 2));
    return nullptr;
  });
  listener.addHandler(zek_notify::kPostNameInfo, [=](const std::vector<Id>& a) -> Id {
    me->doPostNotificationName(str(a, 0), dict(a, 1));
    return nullptr;
  });
  listener.addHandler(zek_notify::kPostNotification, [=](const std::vector<Id>& a) -> Id {
    me->doPostNotification(a.empty() ? nullptr : As<Notification>(a[0]));
    return nullptr;
  });
  listener.addHandler(zek_notify::kPostName, [=](const std::vector<Id>& a) -> Id {
    me->doPostNotificationName(str(a, 0));
    return nullptr;
  });
}

// ---- the proxy ----

void ZEKRemoteNotificationCenterProxy::doAddObserver(const StringPtr& observerName, const StringPtr& hostName,
                                                     const StringPtr& selector, const StringPtr& notificationName) {
  proxy_->send(zek_notify::kAddObserver, {observerName, hostName, selector, notificationName});
}
void ZEKRemoteNotificationCenterProxy::doRemoveObserver(const StringPtr& observerName, const StringPtr& hostName) {
  proxy_->send(zek_notify::kRemoveObserverEverywhere, {observerName, hostName});
}
void ZEKRemoteNotificationCenterProxy::doRemoveObserver(const StringPtr& observerName, const StringPtr& hostName,
                                                        const StringPtr& notificationName) {
  proxy_->send(zek_notify::kRemoveObserver, {observerName, hostName, notificationName});
}
void ZEKRemoteNotificationCenterProxy::doPostNotificationName(const StringPtr& name, const StringPtr& senderName,
                                                              const DictionaryPtr& userInfo) {
  proxy_->send(zek_notify::kPostNameSenderInfo, {name, senderName, userInfo});
}
void ZEKRemoteNotificationCenterProxy::doPostNotificationName(const StringPtr& name, const DictionaryPtr& userInfo) {
  proxy_->send(zek_notify::kPostNameInfo, {name, userInfo});
}
void ZEKRemoteNotificationCenterProxy::doPostNotification(const std::shared_ptr<Notification>& notification) {
  proxy_->send(zek_notify::kPostNotification, {notification});
}
void ZEKRemoteNotificationCenterProxy::doPostNotificationName(const StringPtr& name) {
  proxy_->send(zek_notify::kPostName, {name});
}
