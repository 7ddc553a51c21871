#pragma once
// Local transport between processes of one user: Unix sockets in a per-user
// folder that only that user can enter, every peer checked with SO_PEERCRED,
// and length-prefixed frames. Nothing here listens on a network address.
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ipc/wire.h>

struct msghdr;

namespace zek::ipc {

// A frame larger than this is refused (and the connection should be closed).
inline constexpr uint32_t kDefaultFrameLimit = 256u << 20;
// How long a frame may take from its first byte to its last, however its bytes
// trickle in: a peer that starts a frame and stops holds nothing for longer.
inline constexpr int kDefaultFrameDeadlineMs = 10000;

// What peers' frames may make this process hold at once, all its channels
// together: the bytes of frames under way (a frame's room is taken from it as
// its bytes arrive, and given back once it is whole or broken), and whatever
// a receiver keeps of whole frames waiting to be served (TakeFrameBudget), so
// however many peers send large frames at once, what they cost is bounded for
// the process, not per peer. Past it, those that hold room and send nothing
// pay, not whoever comes next: the frame under way whose peer sent its last
// bytes longest ago is broken (TooLarge, its peer dropped) and its room goes
// to the taker; only a taker that finds no other frame under way is refused.
// Peers that begin frames and stop cannot so have a well-behaved peer's frame
// refused, nor one that a peer is sending at its pace.
inline constexpr uint64_t kDefaultFrameBudget = uint64_t{1} << 30;
// True when `bytes` fit in the budget beside what is held, if need be after
// breaking frames under way as said; they are then held until given back.
bool TakeFrameBudget(uint64_t bytes);
// Told the tag (FrameChannel::SetShedTag) of each channel the budget breaks
// for another frame, so that its owner lets go of what it queued even when
// nothing reads the channel. Called under the budget's own lock: it may take
// no lock but a leaf one of its own, and must not block.
using ShedHook = void (*)(uint64_t tag);
void SetShedHook(ShedHook hook);
void GiveFrameBudget(uint64_t bytes);
// Bytes held now.
uint64_t FrameBudgetHeld();
// Test seam: another budget (0 restores the default).
void SetFrameBudgetForTesting(uint64_t bytes);

// The one rule every serving stack holds its peers to: a frame larger than
// `limit` is refused, one not whole `deadlineMs` after its first byte times out
// (-1: no deadline), and either way the peer is dropped.
struct FramePolicy {
  uint32_t limit = kDefaultFrameLimit;
  int deadlineMs = kDefaultFrameDeadlineMs;
};

// The endpoint folder: `$XDG_RUNTIME_DIR/zek` when that variable names a folder,
// else `zek` in the platform's per-user temporary folder. Made with mode 0700
// when missing; an existing one must be a real folder owned by the user with no
// group or other access. Returns 0 and the folder (no trailing '/'), or EINVAL
// for a relative $XDG_RUNTIME_DIR (refused, not replaced by another folder),
// ELOOP for a link, ENOTDIR, EPERM (another owner), EACCES (group or other
// access), ENAMETOOLONG for a folder too long for a socket's name in it, or the
// errno of the failed call.
int EndpointFolder(std::string* folder);
// The same check for any folder: created 0700 when missing, refused otherwise.
int CheckPrivateFolder(const std::string& path);

// The folder of names registered on this host by the kits' transport:
// `$ZEK_IPC_DIR`, else `$XDG_RUNTIME_DIR/zek-ipc`, else `zek-ipc` in the per-user
// temporary folder; checked as CheckPrivateFolder does (a relative
// $XDG_RUNTIME_DIR refused as EndpointFolder refuses it). 0 or an errno value.
int NameFolder(std::string* folder);
// The socket path of a registered name in `folder`: the name becomes one file
// name (bytes outside letters, digits, `.`, `_`, `-`, `:` are written %XX).
std::string NamePath(const std::string& folder, std::string_view name);

// The user peers and folders must belong to: the effective uid. Test seam: a
// test that runs as one user pretends to be another with SetOwnUidForTesting
// (nullopt restores the real one).
uid_t OwnUid();
void SetOwnUidForTesting(std::optional<uid_t> uid);

// A socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// Binds and listens at `path`, whose folder must pass CheckPrivateFolder. A
// socket left at the path by a process that ended is replaced; anything else
// there is refused (EEXIST). Returns 0 or an errno value.
int Listen(const std::string& path, Socket* listener);
// Removes the socket at `path`, one of OwnUid()'s, when nobody listens there
// any more (a connection asked without waiting is refused). Under the same
// lock as Listen in that folder, so a socket another process is making live
// is never taken for a dead one. 0 when removed; ENOENT when nothing is
// there, EEXIST for what is no socket, EPERM for another user's, EADDRINUSE
// when it answers or cannot be told dead.
int RemoveDeadSocket(const std::string& path);
// Runs `step` holding the lock Listen and RemoveDeadSocket take in `folder`,
// so that what several processes change in the folder is one step each.
// Bounded as theirs: a holder stopped past the wait, or a folder that cannot
// be opened to lock it (out of descriptors for a moment), lets the step run
// unlocked, and the step reports its own failure. Returns step's value.
int UnderFolderLock(const std::string& folder, const std::function<int()>& step);
// Accepts one connection and checks its peer; a peer of another user is closed
// at once and EPERM returned. `peerPid` may be null.
int Accept(const Socket& listener, Socket* connection, pid_t* peerPid = nullptr);
// What a loop serving a listener does after Accept (or accept) failed: Retry
// at once (a refused or vanished peer, a signal), Pause for kAcceptPauseMs and
// go on (out of descriptors, buffers or memory: transient, and the listener
// stays readable, so trying again at once would spin), or Stop (the listener
// itself is gone).
enum class AcceptFailure { Retry, Pause, Stop };
AcceptFailure ClassifyAcceptFailure(int error);
inline constexpr int kAcceptPauseMs = 100;
// Connects to `path` and checks that the listening side runs as the same user
// (EPERM otherwise). Returns 0 or an errno value (ENOENT, ECONNREFUSED, ...).
int Connect(const std::string& path, Socket* connection, pid_t* peerPid = nullptr);
// The same, for a thread that serves others: a listener that never accepts (a
// frozen process whose backlog is full) holds it `timeoutMs` at most, then
// ETIMEDOUT. 0 or less waits as Connect does.
int ConnectWithin(const std::string& path, int timeoutMs, Socket* connection, pid_t* peerPid = nullptr);
// Test seam: the next `count` connects of the calling thread fail with `error`
// before a socket is made, as a process out of descriptors or memory sees.
void FailConnectsForTesting(int count, int error);
// True when the peer of a connected socket runs as OwnUid().
bool PeerIsSameUser(int fd, pid_t* peerPid = nullptr);

// Pending: a frame is under way (or none has begun) and more bytes must come.
enum class FrameStatus { Ok, Closed, TooLarge, Error, TimedOut, Pending };

// Leaves the elements a vector grows by uninitialised: room the next read
// fills at once needs no zeroing first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// A received frame's bytes, for receivers that take large frames often.
using FrameBytes = std::vector<std::byte, UninitializedAllocator<std::byte>>;

// One connection's frames: a 4-byte little-endian length, then the payload.
// Sending is safe from several threads; one thread at a time receives. A frame
// is assembled across calls, so a server can take what has arrived and go on
// with other peers; its deadline runs from its first byte (on the installed
// clock, <win32/clock.h>).
class FrameChannel {
 public:
  explicit FrameChannel(Socket socket, FramePolicy policy = {});
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;
  // Whole frames only. A frame the peer does not take within the send
  // time-out (the policy's deadline unless SetSendTimeout says otherwise),
  // counted from when the socket first has no room for it, gives TimedOut.
  // A send that fails (or times out) leaves the channel broken: later sends
  // give Closed.
  FrameStatus Send(std::span<const std::byte> payload);
  // The frame of a writer, its borrowed bytes gathered from where they lie.
  FrameStatus Send(const WireWriter& frame);
  // For a loop that serves many peers: sends what the socket takes of the
  // frame now and keeps the rest (behind what already waits) for Flush. Ok:
  // it went whole; Pending: bytes wait. What waits has the send time-out,
  // counted from when the socket first had no room for it, and holds room of
  // the frame budget, counted to the peer: TimedOut (channel broken) at once
  // when there is none. A blocking Send sends what waits first.
  FrameStatus SendWithoutWaiting(std::span<const std::byte> payload);
  FrameStatus SendWithoutWaiting(const WireWriter& frame);
  // The frame `head` then `body`, as SendWithoutWaiting: what the socket does
  // not take of `body` is kept by reference, not copied, so one encoding sent
  // to many peers is held once however many of them are slow.
  FrameStatus SendSharedWithoutWaiting(std::span<const std::byte> head,
                                       std::shared_ptr<const std::vector<std::byte>> body);
  // Sends what the socket takes of what waits, without waiting: Ok once
  // nothing waits, Pending while bytes do, TimedOut (channel broken) once
  // they are past the send time-out.
  FrameStatus Flush();
  bool SendPending() const;
  // When what waits must be taken whole; Clock::kNoDeadline if nothing waits.
  uint64_t SendDeadlineNs() const;
  // The peer was seen reading: what waits has the whole send time-out again,
  // from now (a slow reader is given time by what it reads, not once).
  void RenewSendDeadline();
  // Bytes sent that the peer has not read yet (through a bridge: that the
  // bridge has not taken), as the kernel counts them (SIOCOUTQ); -1 when it
  // cannot tell. Their falling is the evidence that the peer reads: a Unix
  // socket raises POLLOUT only once most of what it holds is read.
  int64_t UnreadBytes() const;
  // Reads the next frame into `payload`, waiting up to `waitMs` (-1 for ever)
  // for it to begin and then up to the frame's deadline for the rest. Memory
  // grows with the bytes that actually arrive, so a peer announcing a large
  // frame and sending little costs little. TooLarge: the announced length
  // exceeds the limit; TimedOut: no frame began in time, or the one under way
  // missed its deadline. Anything but Ok leaves the channel broken.
  FrameStatus Receive(std::vector<std::byte>* payload, int waitMs = -1);
  // The same into uninitialised room, reserved once for the announced length
  // (address space only: pages are taken as the bytes arrive).
  FrameStatus Receive(FrameBytes* payload, int waitMs = -1);
  // Takes what has arrived without waiting: Ok with a whole frame, Pending
  // while more must come (pass the same `payload` again), TimedOut once the
  // frame under way has passed its deadline.
  FrameStatus TryReceive(std::vector<std::byte>* payload);
  FrameStatus TryReceive(FrameBytes* payload);
  // When the frame under way must be whole (nanoseconds on the installed
  // clock's scale); Clock::kNoDeadline while none is under way.
  uint64_t FrameDeadlineNs() const;
  // How long a frame may wait for the peer to take it (a peer that does not
  // read) before the send gives TimedOut; 0 or -1 waits for ever.
  void SetSendTimeout(int timeoutMs);
  // Whether a receive has failed or cut a frame (see Broken): a frame that
  // merely did not begin within the caller's wait leaves the stream whole.
  bool IsBroken() const { return broken_; }
  // Wakes a blocked Receive (it returns Closed) and refuses further sends.
  void Shutdown();
  // Ends this side's sending only: the peer reads what was sent, then the
  // end, and its own end can still be seen here. A send waiting for room is
  // woken (Closed, perhaps part-way through a frame) when the channel was
  // made finishable before it began (its sends that wait then take one more
  // descriptor); later sends and flushes give Closed, and what waited for
  // room is dropped.
  void MakeFinishable() { finishable_ = true; }
  void FinishSending();
  // Room for `bytes` of this peer's whole frames that wait in a receiver's
  // queue, from the frame budget: counted to the peer's process, as its
  // frames under way are (other frames may be broken for it, as for a step
  // of its own); false when there is none. Given back with GiveQueued.
  bool TakeQueued(uint64_t bytes);
  void GiveQueued(uint64_t bytes);
  // Whether the budget broke this channel for another frame: nothing more is
  // read from it, and its owner should let go of what it queued.
  bool IsShed() const { return shed_.load(); }
  // The owner's name for this channel, given to the ShedHook (0: none).
  void SetShedTag(uint64_t tag) { shedTag_.store(tag); }
  uint32_t limit() const { return policy_.limit; }
  const FramePolicy& policy() const { return policy_; }
  int fd() const { return socket_.fd(); }

 private:
  template <class Bytes>
  FrameStatus Continue(Bytes* payload, bool waitForStart);
  template <class Bytes>
  FrameStatus ReceiveInto(Bytes* payload, int waitMs);
  FrameStatus Broken(FrameStatus why);
  FrameStatus SendWhole(iovec* iov, size_t count, unsigned char (&header)[4], size_t n);
  // Sends msg's bytes (advancing it): with `wait`, polls for room until the
  // send deadline `*due` (set when the socket first has no room), else gives
  // Pending when there is none. Called under sendMu_.
  FrameStatus SendSome(msghdr* msg, bool wait, uint64_t* due);
  FrameStatus SendOrKeep(msghdr* msg);
  // What waits for room; called under sendMu_.
  FrameStatus FlushLocked(bool wait);
  // More bytes must come: Pending, or TimedOut past the frame's deadline.
  FrameStatus Waiting();
  Socket socket_;
  FramePolicy policy_;
  mutable std::mutex sendMu_;
  std::atomic<int> sendTimeoutMs_;
  bool sendBroken_ = false;  // guarded by sendMu_
  bool broken_ = false;  // the receiving side; see IsBroken
  // Set by FinishSending; a send waiting for room also polls wakeFd_ (an
  // eventfd made by the first send that has to wait, guarded by wakeMu_).
  std::atomic<bool> finishable_{false};
  std::atomic<bool> finished_{false};
  std::mutex wakeMu_;
  int wakeFd_ = -1;
  int WakeFd();
  // Bytes of frames sent without waiting that the socket has not taken yet,
  // from unsentAt_, and their send deadline (guarded by sendMu_).
  std::vector<std::byte> unsent_;
  size_t unsentAt_ = 0;
  uint64_t unsentDue_ = 0;
  // After unsent_: the rest of a shared body, from sharedAt_.
  std::shared_ptr<const std::vector<std::byte>> shared_;
  size_t sharedAt_ = 0;
  bool HasUnsentLocked() const { return !unsent_.empty() || shared_ != nullptr; }
  // The copy in unsent_ holds room of the frame budget, counted to the peer
  // (unsentCharged_): a peer that does not read keeps no memory outside it.
  // False, and the sending side broken, when `bytes` more find no room.
  bool ChargeUnsentLocked(size_t bytes);
  std::atomic<uint64_t> unsentCharged_{0};
  void ClearUnsentLocked();
  // Copies what waits of shared_ into unsent_ (something goes after it).
  void CopySharedLocked();
  // Where each frame that waits ends, counted in the bytes kept to wait
  // since nothing waited (keptBytes_), against those of them sent
  // (sentKept_): each frame has the send time-out of its own (guarded by
  // sendMu_).
  std::deque<uint64_t> frameEnds_;
  uint64_t keptBytes_ = 0;
  uint64_t sentKept_ = 0;
  // `bytes` more of a frame, its last, were kept to wait.
  void KeptFrameLocked(size_t bytes);
  // The frame under way (receiving thread only).
  unsigned char header_[4] = {};
  size_t headerGot_ = 0;
  uint32_t announced_ = 0;
  size_t got_ = 0;
  uint64_t startNs_ = 0;
  bool stamped_ = false;  // startNs_ holds the frame's start
  // The frame under way's room, taken from the process's frame budget; a
  // taker that finds no room may take it away (and set dropped_) from
  // another thread.
  std::atomic<uint64_t> charged_{0};
  std::atomic<bool> dropped_{false};  // broken for the budget: the frame under way is refused
  std::atomic<uint64_t> queued_{0};   // room of whole frames waiting in a queue (TakeQueued)
  // Broken for the budget while its owner still holds what it queued (or a
  // sender still holds its unsent copy): that room stays counted until they
  // let it go, and is not looked to again.
  std::atomic<bool> shed_{false};
  std::atomic<uint64_t> shedTag_{0};
  // When the frame under way last had bytes and then waited for more (0:
  // none yet, it is being read now).
  std::atomic<uint64_t> progressNs_{0};
  void GiveBackCharge();
  // Room for `bytes` more of the taker's frame (null: of a receiver's queue),
  // breaking frames under way of others if need be.
  static bool TakeRoom(uint64_t bytes, const FrameChannel* taker);
  // Breaks the frame under way, other than the taker's, whose peer sent its
  // last bytes longest ago (one being read right now counts as the latest):
  // one stalled for a second first, whatever its process; else of the peer
  // processes past their share of the budget first (only the taker's own
  // when the taker's is, `bytes` more counted). None when there is none;
  // Coming when what it held comes back only once its owner lets go of it.
  enum class Drop { None, Freed, Coming };
  static Drop DropStalestHolder(const FrameChannel* taker, uint64_t bytes);
  // The peer process the kernel names (SO_PEERCRED, taken when made), or
  // this channel alone where it names none.
  pid_t peerPid_ = 0;
  uint64_t PeerKey() const {
    return peerPid_ > 0 ? static_cast<uint64_t>(peerPid_) : (uint64_t{1} << 63) | reinterpret_cast<uintptr_t>(this);
  }
  friend bool TakeFrameBudget(uint64_t bytes);
};

}  // namespace zek::ipc
