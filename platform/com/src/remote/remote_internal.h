#pragma once
// Inside the transport: connections, the objects each side holds for the other,
// and the codec that walks the generated tables.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <com/remoting.h>
#include <win32/clock.h>
#include <ipc/socket.h>
#include <ipc/wire.h>
#include <oleauto.h>

namespace zek::remote {

using ipc::WireReader;
using ipc::WireWriter;
using Frame = ipc::FrameBytes;  // a received frame

// Message kinds: the first byte of every frame.
enum class Msg : uint8_t {
  Call = 1,            // objectId, iid, slot, arguments
  Reply = 2,           // hr, error object, results
  Release = 3,         // objectId, count: references the sender gives back (no reply)
  QueryInterface = 4,  // objectId, iid -> hr
  GetClassObject = 5,  // clsid, iid -> hr, interface
  AddRef = 6,          // objectId, count -> hr: more references for the sender to hand on
};
struct MsgHeader {
  Msg kind;
  uint32_t callId;
  uint64_t causality;  // the chain of calls a call belongs to: nested calls are served by its waiting thread
};
inline constexpr size_t kHeaderSize = 1 + 4 + 8;

void PutHeader(WireWriter& w, const MsgHeader& h);
bool GetHeader(WireReader& r, MsgHeader* h);

class Connection;

// Marshals the elements of one call. Interface pointers go through the
// connection (null in fuzzing: interfaces are then refused).
struct Codec {
  Connection* conn = nullptr;
  HRESULT hr = S_OK;  // the first failure while writing
  unsigned depth = 0;  // nesting while writing, held to what a reader takes

  // One more level of nesting while writing; false (and hr set) past the limit.
  struct Nesting : ipc::NestingLevel {
    explicit Nesting(Codec& c) : NestingLevel(c.depth) {
      if (!*this && SUCCEEDED(c.hr)) c.hr = RPC_X_BAD_STUB_DATA_HR;
    }
  };

  void Put(WireWriter& w, const TypeDesc& t, const void* elem, const IID* iid);
  void PutArray(WireWriter& w, const TypeDesc& t, const void* elems, uint64_t n, const IID* iid);
  // Reads into zeroed storage; on failure what was read stays owned by the
  // storage, so Free cleans it.
  bool Get(WireReader& r, const TypeDesc& t, void* elem, const IID* iid);
  bool GetArray(WireReader& r, const TypeDesc& t, void* elems, uint64_t n, const IID* iid);
  // A task-memory block of n elements read from the wire (null for n == 0).
  bool GetAllocatedArray(WireReader& r, const TypeDesc& t, uint64_t n, const IID* iid, void** block);
};
// Releases what an element owns and empties it; an empty one is not written to.
void FreeElement(const TypeDesc& t, void* elem);
void FreeArray(const TypeDesc& t, void* elems, uint64_t n);
size_t MinWireSize(const TypeDesc& t);
// An integer element's value; a negative one reads as 0.
uint64_t ReadInteger(const void* p, const TypeDesc& t);

// Client side of a call: writes the [in] arguments, reads the [out] ones.
HRESULT PutInArguments(Codec& c, WireWriter& w, const MethodDesc& m, void** args);
// Zeroes [out]-only results so the caller never sees stale values.
void ClearOutArguments(const MethodDesc& m, void** args);
bool GetOutArguments(Codec& c, WireReader& r, const MethodDesc& m, void** args);

// Server side: storage for one call's arguments.
class StubFrame {
 public:
  explicit StubFrame(const MethodDesc& m);
  ~StubFrame();
  StubFrame(const StubFrame&) = delete;
  StubFrame& operator=(const StubFrame&) = delete;
  bool GetInArguments(Codec& c, WireReader& r);
  void PutOutArguments(Codec& c, WireWriter& w);
  void** args() { return args_.data(); }

 private:
  void* Cell(size_t bytes);
  // An array parameter's room: the elements the caller asked for, and how many
  // of them came in (the rest start zeroed and hold nothing to free).
  struct Room {
    uint64_t size = 0;
    uint64_t received = 0;
  };
  const MethodDesc& m_;
  std::vector<void*> args_;
  std::vector<void*> elems_;  // per parameter: the element storage Ptr/Array/OutAlloc point at
  std::vector<Room> rooms_;
  bool read_ = false;  // every [in] argument read: the method may be called and fill its [out] ones
  struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<void, FreeBlock>> blocks_;
};

// The value of a size/length reference among a call's arguments; false for a
// negative value or a null pointer.
bool ReadCount(const MethodDesc& m, void** args, ParamRef ref, uint64_t* value);

// A pool of threads that serve incoming calls; it grows while all are busy, up
// to kMaxPoolThreads (work waits past that). False when no thread runs and
// none could be started: the work was not taken.
bool RunOnPool(std::function<void()> work);
// The same for the calls CallInOrder queues: threads of their own, so peers
// that do not answer them hold no thread that serves calls.
bool RunOnCallPool(std::function<void()> work);


// ---- Connections ---------------------------------------------------------

// A proxy for one object of the peer: the identity (its IUnknown) and one
// generated proxy per interface asked for.
class ProxyManager final : public IUnknown, public ProxyLink {
 public:
  ProxyManager(std::shared_ptr<Connection> conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  HRESULT Call(const InterfaceDesc& itf, unsigned slot, void** args) override;

  uint64_t id() const { return id_; }
  Connection* connection() const { return conn_.get(); }

 private:
  friend class Connection;
  ~ProxyManager();
  // Guarded by the connection's lock.
  struct Facelet {
    IID iid;
    IUnknown* proxy;
    const InterfaceDesc* desc;
  };
  IUnknown* FindFacelet(REFIID riid);
  IUnknown* AddFacelet(const InterfaceDesc* desc);

  std::shared_ptr<Connection> conn_;
  uint64_t id_;
  ULONG refs_ = 1;         // guarded by the connection's lock
  uint32_t wireRefs_ = 0;  // references the peer gave us: returned at the end
  std::vector<Facelet> facelets_;
};

// The private IID through which a proxy shows its manager.
inline constexpr IID IID_ZekProxyManager = MakeGuid("{5E0B1C3A-7F52-4D0E-9C61-2A0D8E4F7B10}");

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(ipc::Socket socket, std::string key);
  ~Connection();
  // Puts the connection into the process's reactor, starting its first
  // thread when none runs: E_OUTOFMEMORY when none can be started or the
  // connection cannot be watched.
  HRESULT Start();
  bool alive() const;
  // The peer's process id (0 when the kernel cannot tell), as the kernel told
  // it when the connection was made.
  pid_t PeerProcessId() const { return peerPid_; }
  // An id of this connection, never reused in the process's life.
  uint64_t id() const { return id_; }
  // What the waits on this peer are counted under: its process, or the
  // connection alone when the kernel did not tell the process.
  uint64_t PeerKey() const;
  const std::string& key() const { return key_; }

  // A call to the peer, serving calls of the same chain while it waits. On a
  // connection a client made to this process, the reply must come by the
  // call deadline, else the client is dropped.
  HRESULT Invoke(std::span<const std::byte> request, uint32_t callId, Frame* reply);
  // Queues a call for CallInOrder (CallInOrderSheddable with `sheddable`);
  // RPC_E_DISCONNECTED once closed.
  HRESULT Queue(std::function<HRESULT()> call, bool sheddable = false);
  HRESULT Watch(const void* key, std::function<void()> gone);
  void Unwatch(const void* key);
  uint32_t NextCallId();
  uint64_t CurrentCausality();

  // Interface pointers on the wire.
  HRESULT MarshalInterface(WireWriter& w, IUnknown* p, REFIID iid);
  bool UnmarshalInterface(WireReader& r, REFIID iid, void** ppv);

  // A message of the transport's own whose reply starts with an HRESULT: the
  // HRESULT, and `results` placed after it.
  HRESULT Request(Msg kind, const std::function<void(WireWriter&)>& body, Frame* reply, WireReader* results);
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  HRESULT RemoteQueryInterface(uint64_t id, REFIID iid);
  void ReleaseProxy(ProxyManager* mgr);
  // Hands a received frame's memory back for the next one to arrive.
  void Recycle(Frame&& frame);
  std::mutex& mutex() { return mu_; }

  size_t ExportCount();

 private:
  struct Export {
    IUnknown* identity;
    uint32_t wireRefs;
    std::vector<std::pair<IID, IUnknown*>> itfs;
  };
  struct Waiter {
    uint32_t callId;
    uint64_t causality;
    std::condition_variable cv;
    std::deque<Frame> inbox;  // calls of the same chain to serve
    bool done = false;
    bool parked = false;  // waiting on cv, ready to take over the reading
    bool handed = false;  // the read side was handed to it while parked: its own now
    Frame reply;
  };

  // Reading: one thread at a time owns the socket's read side (`reading_`). A
  // caller waiting for its reply reads for itself, so the reply wakes it
  // directly; while no caller waits, the socket is armed in the process's
  // reactor, whose idle thread reads the next frame and serves a call there
  // (no hand-off to another thread).
  friend void ReactorThread();
  void OnReadable();
  // The frame half-read by the reactor missed its deadline: the peer is dropped.
  void OnFrameDeadline();
  // The frame budget broke its channel for another peer's frame.
  void OnShed();
  // With the lock held and the read side owned: reads on in the frame under
  // way (waiting for it, or taking only what has arrived) and routes a whole
  // one (a reply to its waiter, a call of a waiting chain to that waiter's
  // inbox). A call for no waiting chain is left in `toServe`. Broken: the read
  // side stays owned and Closed() must follow.
  enum class Read { Frame, Pending, Broken };
  // With `wait`, a frame that is not whole after `waitMs` (-1: never) is
  // Broken too, or, without `lateBreaks`, Pending (the channel as it was, a
  // frame under way kept for the next reader); one under way on a connection
  // whose frames have a deadline is read on until that deadline.
  // A late reply to an abandoned call is left in `toServe`.
  Read ReadFrame(std::unique_lock<std::mutex>& lock, Waiter* me, bool wait, Frame* toServe, bool* serve,
                 int waitMs = -1, bool lateBreaks = true);
  // Gives up the read side: to a parked waiter, else to the reactor.
  void ReleaseReading();
  // Arms the connection in the reactor, unless a reply to the peer is on its
  // way out: no more of the peer's calls are taken until its replies go, so a
  // peer that does not read them holds the thread sending one (until it is
  // dropped at that reply's deadline) and none more.
  void Arm();
  void Disarm();
  // Sends a frame the way replies go: what the socket has no room for waits
  // in the channel, and one thread at a time waits for the peer to take it.
  // Every frame a serving thread sends goes this way (replies, releases,
  // requests), so none waits behind another's blocked send. While a `reply`
  // goes, no more of the peer's calls are taken (then it arms what Arm
  // left); while a request or a release goes, the peer is read on: it may
  // be sending a frame of its own, and would read this one only once that
  // one is read.
  template <class F>
  ipc::FrameStatus SendFrame(const F& frame, bool reply);
  // What a reply sent ends with: arms what Arm left while it was sent.
  void FrameSent();
  // A client program's own request: sent whatever it waits for room, unless
  // `beginBy` passes before any of it went (then Pending, nothing sent).
  ipc::FrameStatus SendOwnRequest(std::span<const std::byte> request, uint64_t beginBy);
  // References given back to the peer. From a thread that serves peers, or
  // on a connection a client made to this process, it goes as a reply does
  // (a peer that does not take it is dropped); from a client program's own
  // thread it is left to go whenever the server takes it (a stopped server
  // takes it later), and the thread goes on.
  void SendRelease(uint64_t id, uint32_t count);
  // Sends what waits in the channel whatever it waits for room, renewing its
  // deadline meanwhile; the one thread that does so holds flushingReplies_.
  void FlushWithoutDeadline();
  // Makes the queued calls in order, on a thread of the call pool.
  void MakeQueuedCalls();
  // A frame the peer did not take in time (or at all): the peer is dropped.
  void SendFailed(ipc::FrameStatus st);
  // A call whose caller stopped waiting at its own deadline (CallsDueBy)
  // while the peer may still answer: the call fails, the connection stays,
  // and the late reply gives back the references it carries. With the lock
  // held.
  void Abandon(std::span<const std::byte> request, uint32_t callId);
  void ServeLateReply(WireReader& r, const MsgHeader& h);
  void Serve(Frame& frame);
  // True when it sent the reply itself (large results are sent from where
  // they lie, before the call's results are freed).
  bool ServeCall(WireReader& r, const MsgHeader& h, WireWriter& out);
  void SendReply(const MsgHeader& h, WireWriter& out);
  // A reply that carries only a failure.
  void SendFailure(const MsgHeader& h, HRESULT hr);
  // Hands a call to the pool; one that no thread can take fails to its caller.
  // Past kMaxPeerCallsInService of the peer's calls in service, it waits in
  // the backlog for one of them to end.
  void ServeOnPool(Frame&& frame);
  void StartOnPool(Frame&& frame);  // counted in inService_ already
  // A call of the peer served by a reactor or pool thread has ended: the next
  // of the backlog takes its place, or the connection is armed again.
  void ServiceDone();
  void ServeQueryInterface(WireReader& r, WireWriter& out);
  void ServeGetClassObject(WireReader& r, WireWriter& out);
  void ServeRelease(WireReader& r);
  void ServeAddRef(WireReader& r, WireWriter& out);
  // Gives up `count` of the references the peer holds on an export.
  void DropExportRefs(uint64_t id, uint32_t count);
  // One of the proxy's references to pass back to its owner inside a message.
  HRESULT TakeWireRef(ProxyManager* mgr);
  IUnknown* ExportedInterface(uint64_t id, REFIID iid);  // AddRef'ed, or null
  void Closed();

  ipc::FrameChannel channel_;
  std::string key_;
  const uint64_t id_;
  pid_t peerPid_ = 0;
  mutable std::mutex mu_;
  bool dead_ = false;
  bool reading_ = false;
  bool armed_ = false;     // waiting in the reactor for the next frame
  std::atomic<int> sendingReplies_{0};     // replies on their way out
  std::atomic<bool> flushingReplies_{false};  // a thread waits for the peer to take replies
  std::atomic<bool> armDeferred_{false};   // Arm left for SendReplyFrame; written under mu_
  uint64_t reactorId_ = 0;  // 0 until started
  Frame inbound_;           // the frame under way, owned with the read side
  uint64_t notedDeadline_ = 0;  // its deadline, as noted in the reactor
  Frame spare_;             // memory of a consumed frame, for the next one
  size_t spareCounted_ = 0;    // what spare_ counts among the frames all connections keep
  size_t inboundCounted_ = 0;  // the same for a spare taken into inbound_, until its frame is whole
  std::unordered_map<uint64_t, Export> exports_;
  std::unordered_map<IUnknown*, uint64_t> exportByIdentity_;
  uint64_t nextExportId_ = 1;
  std::unordered_map<uint64_t, ProxyManager*> imports_;
  std::vector<Waiter*> waiters_;
  struct Abandoned {
    uint32_t callId;
    Msg kind;
    uint64_t id;  // AddRef: the object
    uint32_t count;  // AddRef: the references asked for
    IID iid;      // GetClassObject: the interface asked for
  };
  std::deque<Abandoned> abandoned_;  // the oldest first; guarded by mu_
  std::atomic<uint32_t> nextCallId_{1};
  struct Watcher {
    const void* key;
    size_t count;
    std::function<void()> gone;
  };
  std::vector<Watcher> watchers_;  // run once Closed
  // The peer's calls served by reactor or pool threads (or on their way to
  // the pool), those waiting for one of them to end, and whether Arm was left
  // for that; guarded by mu_.
  size_t inService_ = 0;
  std::deque<Frame> backlog_;
  size_t backlogBytes_ = 0;
  // Calls waiting in the inboxes of this connection's waiters. With the
  // backlog they share one bound, and the process's frame budget (else the
  // peer is dropped); guarded by mu_.
  size_t inboxFrames_ = 0;
  size_t inboxBytes_ = 0;
  // Room for one more frame of `bytes` there: taken from the process's frame
  // budget (given back as it leaves), else false and the peer is dropped.
  bool TakeQueueRoom(size_t bytes);
  void TakeFromInbox(const Frame& f);
  bool armAfterService_ = false;
  struct QueuedCall {
    std::function<HRESULT()> call;
    bool sheddable;
  };
  std::deque<QueuedCall> queued_;  // CallInOrder's calls
  size_t sheddableQueued_ = 0;     // of them, those that may be shed
  bool calling_ = false;  // a thread of the call pool makes them
  uint64_t queuedProgressNs_ = 0;  // when the peer last answered one of them (or the queue started)
};

// Calls the current thread makes while one is in scope wait for their
// replies until `dueNs` (CurrentClock) at most; then the call fails (with
// RPC_E_DISCONNECTED), and only that call: the connection, and the calls and
// objects others have on it, stay (a reply that comes later is dropped, and
// the references it carries given back). Where the call deadline holds
// besides (a thread serving peers, a call into a client), the peer is dropped
// as that deadline drops it. Scopes nest: the earliest deadline holds.
class CallsDueBy {
 public:
  explicit CallsDueBy(uint64_t dueNs);
  ~CallsDueBy();
  CallsDueBy(const CallsDueBy&) = delete;
  CallsDueBy& operator=(const CallsDueBy&) = delete;

 private:
  uint64_t saved_;
};

// How long a connect waits for a listener that takes no connection (a
// stopped process whose backlog is full): the transport's frame deadline.
int ConnectTimeoutMs();

// Connections of this process, by peer socket path ("" for accepted ones).
// A new one is connected within `timeoutMs` (at least 1 ms), else
// `*timedOut` (may be null) is set. RPC_S_SERVER_UNAVAILABLE only when nobody
// listens at `path`; a failure that proves nothing about the peer (out of
// descriptors or memory) is E_OUTOFMEMORY or CO_E_SERVER_EXEC_FAILURE.
std::shared_ptr<Connection> ConnectTo(const std::string& path, HRESULT* hr, int timeoutMs, bool* timedOut = nullptr);
void Track(const std::shared_ptr<Connection>& conn);
void Untrack(Connection* conn);

// Writes the error object a failed call left on this thread; reads one back
// and sets it on the calling thread.
void WriteErrorInfo(WireWriter& w);
bool ReadErrorInfo(WireReader& r);

// Bytes the connections of this process keep between frames for their next
// one (outside the frame budget, bounded in all).
size_t KeptFrameBytes();

}  // namespace zek::remote
