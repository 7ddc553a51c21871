// Unix sockets of one user: endpoint folder, listen/accept/connect with the
// peer's credentials checked, and length-prefixed frames.
#include <ipc/socket.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <poll.h>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/file.h>
#include <win32/filelock.h>

namespace zek::ipc {

namespace {

std::atomic<int64_t> g_ownUidOverride{-1};

// Descriptors never leak into programs we start.
constexpr int kSockFlags = SOCK_STREAM | SOCK_CLOEXEC;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::copy(path.begin(), path.end(), addr->sun_path);
  return true;
}

std::string ParentFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `<base>/<name>` where base is $XDG_RUNTIME_DIR, else the per-user temporary
// folder. A relative $XDG_RUNTIME_DIR is refused (EINVAL), never replaced: the
// program that set it meant a folder of its own, not the user's shared one.
int RuntimeSubfolder(const char* name, std::string* path) {
  std::string base = GetEnvironmentString("XDG_RUNTIME_DIR").value_or("");
  if (!base.empty() && base[0] != '/') return EINVAL;
  if (base.empty()) base = PerUserTempFolder();
  if (base.empty()) return EPERM;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  *path = (base == "/" ? std::string() : base) + "/" + name;
  return 0;
}

}  // namespace

uid_t OwnUid() {
  int64_t o = g_ownUidOverride.load();
  return o >= 0 ? static_cast<uid_t>(o) : ::geteuid();
}

void SetOwnUidForTesting(std::optional<uid_t> uid) { g_ownUidOverride = uid ? static_cast<int64_t>(*uid) : -1; }

namespace {
thread_local int t_failConnects = 0;
thread_local int t_failConnectError = 0;
// A failure FailConnectsForTesting asked for, else 0.
int InjectedConnectFailure() {
  if (t_failConnects <= 0) return 0;
  --t_failConnects;
  return t_failConnectError;
}
}  // namespace

namespace {
std::atomic<uint64_t> g_frameBudget{kDefaultFrameBudget};
std::atomic<uint64_t> g_frameBytesHeld{0};
std::atomic<ShedHook> g_shedHook{nullptr};
}  // namespace

void SetShedHook(ShedHook hook) { g_shedHook.store(hook); }

namespace {
bool TryTakeFrameBudget(uint64_t bytes) {
  const uint64_t budget = g_frameBudget.load(std::memory_order_relaxed);
  uint64_t held = g_frameBytesHeld.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || held > budget - bytes) return false;
  } while (!g_frameBytesHeld.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

// Every channel of the process, so that a taker short of room can find the
// frame whose peer stopped sending longest ago (looked through only then).
struct Channels {
  std::mutex mu;
  std::unordered_set<FrameChannel*> all;
};
Channels& TheChannels() {
  static auto* c = new Channels;
  return *c;
}
}  // namespace

namespace {
// A frame under way whose peer sent nothing for this long is stalled.
constexpr uint64_t kStalledNs = 1000000000;
}  // namespace

FrameChannel::Drop FrameChannel::DropStalestHolder(const FrameChannel* taker, uint64_t bytes) {
  auto& c = TheChannels();
  std::lock_guard lock(c.mu);  // a registered channel is not destroyed meanwhile
  // Each peer process's part of the room: the budget split evenly among the
  // processes holding some (the taker's among them). A process past its share
  // pays first: its own frame goes when it asks for more, and another's only
  // when none is past its share. So one process streaming frames on many
  // connections never breaks another's frame sent at its pace.
  std::unordered_map<uint64_t, uint64_t> byPeer;
  for (const FrameChannel* ch : c.all)
    if (const uint64_t held = ch->charged_.load(std::memory_order_relaxed) + ch->queued_.load(std::memory_order_relaxed) +
                              ch->unsentCharged_.load(std::memory_order_relaxed))
      byPeer[ch->PeerKey()] += held;
  if (taker) byPeer[taker->PeerKey()] += bytes;
  const uint64_t share = g_frameBudget.load(std::memory_order_relaxed) / std::max<size_t>(1, byPeer.size());
  const bool takerPastShare = taker && byPeer[taker->PeerKey()] > share;
  bool othersPastShare = false;
  for (const auto& [peer, held] : byPeer)
    othersPastShare = othersPastShare || (held > share && !(taker && peer == taker->PeerKey()));
  // A frame whose peer has sent nothing for a while (stopped part-way) goes
  // first, whatever its process's share: the shares keep frames sent at their
  // pace, not room that nobody fills.
  // Stalled: no bytes read of it for a while and none waiting in its socket
  // (a frame the reader has not come back to, its bytes coming, is not).
  const uint64_t now = CurrentClock().NowNs();
  const auto stalled = [&](const FrameChannel* ch) {
    const uint64_t at = ch->progressNs_.load(std::memory_order_relaxed);
    if (at == 0 || now <= at || now - at < kStalledNs) return false;
    int waiting = 0;
    return ::ioctl(ch->socket_.fd(), FIONREAD, &waiting) == 0 && waiting == 0;
  };
  const auto stalestOf = [&](auto&& may) {
    FrameChannel* stalest = nullptr;
    uint64_t oldest = 0;
    uint64_t most = 0;
    for (FrameChannel* ch : c.all) {
      if (ch == taker) continue;
      const uint64_t held = ch->charged_.load(std::memory_order_relaxed);
      if (!may(ch, held)) continue;
      // One being read right now (no wait yet) has just had bytes: the
      // freshest, yet still a holder; a taker is refused only when nobody
      // else holds room. Among those alike, the one holding most goes.
      uint64_t at = ch->progressNs_.load(std::memory_order_relaxed);
      if (at == 0) at = UINT64_MAX;
      if (stalest == nullptr || at < oldest || (at == oldest && held > most)) {
        oldest = at;
        most = held;
        stalest = ch;
      }
    }
    return stalest;
  };
  FrameChannel* stalest = stalestOf([&](const FrameChannel* ch, uint64_t held) { return held > 0 && stalled(ch); });
  // A process past its share pays with whatever room it holds: its frames
  // under way, else its calls waiting in a queue or the copies of what it
  // left unread (its connection is broken for them, as its send deadline
  // would).
  const auto holds = [](const FrameChannel* ch, uint64_t held) {
    return held > 0 || (!ch->shed_.load(std::memory_order_relaxed) &&
                        (ch->queued_.load(std::memory_order_relaxed) > 0 ||
                         ch->unsentCharged_.load(std::memory_order_relaxed) > 0));
  };
  if (stalest == nullptr)
    stalest = stalestOf([&](const FrameChannel* ch, uint64_t held) {
      if (takerPastShare) return held > 0 && ch->PeerKey() == taker->PeerKey();
      if (othersPastShare) return byPeer[ch->PeerKey()] > share && holds(ch, held);
      return held > 0;
    });
  if (stalest == nullptr) return Drop::None;
  // The frame under way is the reader's, which breaks it at its next step:
  // its room is given back now. The copy of what the peer left unread goes
  // now too unless a sender holds it (that send then fails on the shut
  // socket and lets it go). What waits in the owner's queues stays counted
  // until the owner lets go of it: counted free while still held, it would
  // let the same peer fill the budget again and again.
  const uint64_t was = stalest->charged_.exchange(0);
  if (was > 0) stalest->dropped_.store(true);
  GiveFrameBudget(was);
  if (std::unique_lock send(stalest->sendMu_, std::try_to_lock); send) {
    stalest->sendBroken_ = true;
    stalest->ClearUnsentLocked();
  }
  stalest->shed_.store(true);
  // Wakes whoever waits on it; its reader then breaks the frame, and its
  // owner lets go of what it queued (told so, whether or not it reads).
  ::shutdown(stalest->socket_.fd(), SHUT_RDWR);
  if (const ShedHook hook = g_shedHook.load(); hook != nullptr)
    if (const uint64_t tag = stalest->shedTag_.load()) hook(tag);
  return stalest->queued_.load() > 0 || stalest->unsentCharged_.load() > 0 ? Drop::Coming : Drop::Freed;
}

bool FrameChannel::TakeRoom(uint64_t bytes, const FrameChannel* taker) {
  // A drop gives back a MiB or so; a few suffice unless others take it first.
  constexpr int kMaxDrops = 16;
  // Room a drop leaves with an owner comes back once that owner's reader sees
  // the socket shut (a reactor thread kept idle for it, or its waiter) and
  // lets go of what it queued: a moment. Waited for, in all, no longer than
  // this before more is dropped or the taker refused.
  constexpr auto kComingWait = std::chrono::seconds(1);
  auto waitLeft = std::chrono::steady_clock::duration(kComingWait);
  for (int i = 0; i < kMaxDrops; ++i) {
    if (TryTakeFrameBudget(bytes)) return true;
    const Drop d = DropStalestHolder(taker, bytes);
    if (d == Drop::None) return false;
    if (d == Drop::Coming) {
      const auto from = std::chrono::steady_clock::now();
      for (;;) {
        if (TryTakeFrameBudget(bytes)) return true;
        const auto waited = std::chrono::steady_clock::now() - from;
        if (waited >= waitLeft) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(waitLeft - waited, std::chrono::milliseconds(1)));
      }
      waitLeft = std::chrono::steady_clock::duration::zero();
    }
  }
  return TryTakeFrameBudget(bytes);
}

bool TakeFrameBudget(uint64_t bytes) { return FrameChannel::TakeRoom(bytes, nullptr); }

bool FrameChannel::TakeQueued(uint64_t bytes) {
  if (!TakeRoom(bytes, this)) return false;
  queued_.fetch_add(bytes);
  return true;
}

void FrameChannel::GiveQueued(uint64_t bytes) {
  // What is still counted: a taker may have broken this channel and given
  // its queue's room back already.
  uint64_t held = queued_.load();
  uint64_t give = 0;
  do {
    give = std::min(held, bytes);
  } while (!queued_.compare_exchange_weak(held, held - give));
  GiveFrameBudget(give);
}

void GiveFrameBudget(uint64_t bytes) { g_frameBytesHeld.fetch_sub(bytes, std::memory_order_relaxed); }

uint64_t FrameBudgetHeld() { return g_frameBytesHeld.load(std::memory_order_relaxed); }

void SetFrameBudgetForTesting(uint64_t bytes) { g_frameBudget = bytes != 0 ? bytes : kDefaultFrameBudget; }

void FailConnectsForTesting(int count, int error) {
  t_failConnects = count;
  t_failConnectError = error;
}

int CheckPrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return ENOENT;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int fd = OpenFolderNoFollow(path);
  if (fd < 0) return -fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (st.st_uid != OwnUid())
    err = EPERM;
  else if ((st.st_mode & 077) != 0)
    err = EACCES;
  ::close(fd);
  return err;
}

int EndpointFolder(std::string* folder) {
  std::string path;
  if (int e = RuntimeSubfolder("zek", &path)) return e;
  // A folder too long for the sockets made in it ("<pid>.sock") fails here, at
  // once and for every side, rather than at a server's listen that its
  // client can only wait for.
  constexpr size_t kLongestSocketName = sizeof "4294967295.sock" - 1;
  if (path.size() + 1 + kLongestSocketName >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
  // Given also when it cannot be used: the caller's message names it.
  *folder = path;
  return CheckPrivateFolder(path);
}

int NameFolder(std::string* folder) {
  std::string path;
  if (auto dir = GetEnvironmentString("ZEK_IPC_DIR"); dir && !dir->empty()) {
    path = *dir;
  } else if (int e = RuntimeSubfolder("zek-ipc", &path)) {
    return e;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (int e = CheckPrivateFolder(path)) return e;
  *folder = path;
  return 0;
}

std::string NamePath(const std::string& folder, std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = folder + "/";
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-' || c == ':';
    // A leading dot would make "." and ".." names.
    if (plain && !(c == '.' && out.size() == folder.size() + 1)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PeerIsSameUser(int fd, pid_t* peerPid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (peerPid) *peerPid = cred.pid;
  return cred.uid == OwnUid();
}

namespace {

constexpr int kListenersLockWaitMs = 2000;

// Binding, probing a socket found at a name, taking its place and listening
// are one step for every process in the folder: otherwise a probe that met a
// dead socket (or one bound and not yet listening) could remove the one
// another process has just made live there, and both would believe they hold
// the name.

class ListenersLock {
 public:
  explicit ListenersLock(const std::string& folder) : fd_(OpenFolderNoFollow(folder)) {
    if (fd_ < 0) {
      error_ = -fd_;
      return;
    }
    // Bounded: a process stopped while it holds the lock (ctrl-Z, a debugger)
    // must not hold every server of the user from starting. Past the wait the
    // step goes on unlocked, as it did before the lock existed.
    const int e = LockExclusiveWithin(fd_, kListenersLockWaitMs);
    if (e != 0 && e != ETIMEDOUT) error_ = e;
  }
  ~ListenersLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListenersLock(const ListenersLock&) = delete;
  ListenersLock& operator=(const ListenersLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// With the folder's lock held: removes the socket at `path` when nobody
// listens there (0, or ENOENT when there is none); EEXIST when what stands
// there is no socket, EADDRINUSE when it answers or cannot be told dead.
int RemoveUnansweredLocked(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return EEXIST;
  // Asked without waiting: a listener that never accepts (its queue full)
  // answers EAGAIN, which proves it alive, rather than holding this probe.
  Socket probe(::socket(AF_UNIX, kSockFlags | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return errno;
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return EADDRINUSE;
  // Only a refusal proves that nobody listens there any more; a probe cut
  // short (a signal while a busy listener's queue is full) proves nothing.
  if (errno == ENOENT) return ENOENT;
  if (errno != ECONNREFUSED) return EADDRINUSE;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

int Listen(const std::string& path, Socket* listener) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  if (int e = CheckPrivateFolder(ParentFolder(path))) return e;
  ListenersLock lock(ParentFolder(path));
  if (lock.error()) return lock.error();
  Socket s(::socket(AF_UNIX, kSockFlags, 0));
  if (!s.valid()) return errno;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) return errno;
    // Someone's socket is there: take its place only when nobody answers.
    const int e = RemoveUnansweredLocked(path, addr);
    if (e != 0 && e != ENOENT) return e;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  }
  if (::listen(s.fd(), 64) != 0) return errno;
  *listener = std::move(s);
  return 0;
}

int RemoveDeadSocket(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  ListenersLock lock(ParentFolder(path));
  if (lock.error()) return lock.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (st.st_uid != OwnUid()) return EPERM;
  return RemoveUnansweredLocked(path, addr);
}

int UnderFolderLock(const std::string& folder, const std::function<int()>& step) {
  ListenersLock lock(folder);  // best effort: see the declaration
  return step();
}

int Accept(const Socket& listener, Socket* connection, pid_t* peerPid) {
  int fd;
  do fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  Socket s(fd);
  if (!PeerIsSameUser(s.fd(), peerPid)) return EPERM;
  *connection = std::move(s);
  return 0;
}

AcceptFailure ClassifyAcceptFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::Pause;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT: return AcceptFailure::Stop;
    // EPERM (a peer refused), EINTR, EAGAIN, ECONNABORTED, and the network
    // errors a TCP accept passes on from the connection it was taking.
    default: return AcceptFailure::Retry;
  }
}

int Connect(const std::string& path, Socket* connection, pid_t* peerPid) {
  if (int e = InjectedConnectFailure()) return e;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  Socket s(::socket(AF_UNIX, kSockFlags, 0));
  if (!s.valid()) return errno;
  int rc;
  do rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  if (!PeerIsSameUser(s.fd(), peerPid)) return EPERM;
  *connection = std::move(s);
  return 0;
}

int ConnectWithin(const std::string& path, int timeoutMs, Socket* connection, pid_t* peerPid) {
  if (timeoutMs <= 0) return Connect(path, connection, peerPid);
  if (int e = InjectedConnectFailure()) return e;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ENAMETOOLONG;
  Socket s(::socket(AF_UNIX, kSockFlags, 0));
  if (!s.valid()) return errno;
  // A Unix connect waits for room in the listener's backlog for as long as
  // the send time-out says; EAGAIN once it has passed.
  const uint64_t due = CurrentClock().NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
  int rc;
  for (;;) {
    const uint64_t now = CurrentClock().NowNs();
    if (now >= due) return ETIMEDOUT;
    const uint64_t leftUs = std::max<uint64_t>((due - now) / 1000, 1);
    timeval wait{static_cast<time_t>(leftUs / 1000000), static_cast<suseconds_t>(leftUs % 1000000)};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || errno != EINTR) break;
  }
  if (rc != 0) return errno == EAGAIN ? ETIMEDOUT : errno;
  const timeval none{0, 0};  // frames set their own send deadlines
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (!PeerIsSameUser(s.fd(), peerPid)) return EPERM;
  *connection = std::move(s);
  return 0;
}

FrameStatus FrameChannel::SendSome(msghdr* msg, bool wait, uint64_t* due) {
  const int fd = socket_.fd();
  while (msg->msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        sendBroken_ = true;
        return errno == EPIPE || errno == ECONNRESET ? FrameStatus::Closed : FrameStatus::Error;
      }
      const int timeoutMs = sendTimeoutMs_.load(std::memory_order_relaxed);
      const uint64_t now = CurrentClock().NowNs();
      if (*due == 0) *due = timeoutMs < 0 ? Clock::kNoDeadline : now + static_cast<uint64_t>(timeoutMs) * 1000000u;
      if (now >= *due) {
        sendBroken_ = true;  // the frame may have gone part-way
        return FrameStatus::TimedOut;
      }
      if (!wait) return FrameStatus::Pending;
      // A short poll, then try again: a Unix socket raises POLLOUT only once
      // most of what it holds is read, while a frame fits as soon as the peer
      // has read about as much; a peer reading at its own pace is sent to at
      // that pace, not judged by a wake that may not come before the deadline.
      constexpr uint64_t kRoomPollMs = 20;
      int ms = static_cast<int>(
          *due == Clock::kNoDeadline ? kRoomPollMs : std::min<uint64_t>((*due - now + 999999) / 1000000, kRoomPollMs));
      // Made before finished_ is read: FinishSending sets finished_ first and
      // then wakes the descriptor it finds.
      const int wake = WakeFd();
      if (finished_.load()) {
        sendBroken_ = true;
        return FrameStatus::Closed;
      }
      pollfd pfd[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      ::poll(pfd, wake >= 0 ? 2 : 1, ms);
      if (finished_.load()) {
        sendBroken_ = true;
        return FrameStatus::Closed;
      }
      continue;
    }
    auto left = static_cast<size_t>(sent);
    while (msg->msg_iovlen > 0 && left >= msg->msg_iov[0].iov_len) {
      left -= msg->msg_iov[0].iov_len;
      ++msg->msg_iov;
      --msg->msg_iovlen;
    }
    if (msg->msg_iovlen > 0) {
      msg->msg_iov[0].iov_base = static_cast<char*>(msg->msg_iov[0].iov_base) + left;
      msg->msg_iov[0].iov_len -= left;
    }
  }
  return FrameStatus::Ok;
}

bool FrameChannel::ChargeUnsentLocked(size_t bytes) {
  if (TakeRoom(bytes, this)) {
    unsentCharged_.fetch_add(bytes);
    return true;
  }
  // No room for what this peer leaves unread: as a peer past its send
  // deadline, it is dropped (the frame may have gone part-way).
  sendBroken_ = true;
  ClearUnsentLocked();
  ::shutdown(socket_.fd(), SHUT_RDWR);
  return false;
}

void FrameChannel::ClearUnsentLocked() {
  frameEnds_.clear();
  keptBytes_ = sentKept_ = 0;
  unsent_.clear();
  unsent_.shrink_to_fit();  // a large reply's copy is not kept for the life of the connection
  if (const uint64_t n = unsentCharged_.exchange(0)) GiveFrameBudget(n);
  unsentAt_ = 0;
  shared_.reset();
  sharedAt_ = 0;
  unsentDue_ = 0;
}

void FrameChannel::KeptFrameLocked(size_t bytes) {
  keptBytes_ += bytes;
  frameEnds_.push_back(keptBytes_);
}

void FrameChannel::CopySharedLocked() {
  if (!shared_) return;
  // Charged with what goes after it (ChargeUnsentLocked, by the caller).
  unsent_.insert(unsent_.end(), shared_->begin() + static_cast<std::ptrdiff_t>(sharedAt_), shared_->end());
  shared_.reset();
  sharedAt_ = 0;
}

FrameStatus FrameChannel::FlushLocked(bool wait) {
  // A frame at a time: each has the send time-out from when the socket first
  // has no room for it, so a peer that takes frame after frame, at its pace,
  // is not dropped for the frames that keep coming behind them.
  while (HasUnsentLocked()) {
    size_t room = frameEnds_.empty() ? SIZE_MAX : static_cast<size_t>(frameEnds_.front() - sentKept_);
    iovec iov[2];
    size_t n = 0;
    const size_t copied = unsent_.size() - unsentAt_;
    size_t before = 0;
    if (copied > 0) {
      const size_t take = std::min(copied, room);
      iov[n++] = {unsent_.data() + unsentAt_, take};
      before += take;
      room -= take;
    }
    if (room > 0 && shared_ && sharedAt_ < shared_->size()) {
      const size_t take = std::min(shared_->size() - sharedAt_, room);
      iov[n++] = {const_cast<std::byte*>(shared_->data()) + sharedAt_, take};
      before += take;
    }
    if (n == 0) break;  // nothing left to send
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    FrameStatus st = SendSome(&msg, wait, &unsentDue_);
    size_t left = 0;
    for (size_t i = 0; i < msg.msg_iovlen; ++i) left += msg.msg_iov[i].iov_len;
    const size_t sent = before - left;
    if (sent < copied) {
      unsentAt_ += sent;
      // What the peer has taken is let go once it is half the copy, with its
      // room: a queue that never empties holds what waits, not all it held.
      if (unsentAt_ >= unsent_.size() / 2) {
        unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(unsentAt_));
        if (unsent_.capacity() > 2 * unsent_.size()) unsent_.shrink_to_fit();
        uint64_t charged = unsentCharged_.load();
        uint64_t give = 0;
        do {
          give = std::min<uint64_t>(charged, unsentAt_);
        } while (!unsentCharged_.compare_exchange_weak(charged, charged - give));
        GiveFrameBudget(give);
        unsentAt_ = 0;
      }
    } else {
      unsent_.clear();
      unsent_.shrink_to_fit();
      if (const uint64_t k = unsentCharged_.exchange(0)) GiveFrameBudget(k);
      unsentAt_ = 0;
      sharedAt_ += sent - copied;
      if (shared_ && sharedAt_ >= shared_->size()) {
        shared_.reset();
        sharedAt_ = 0;
      }
    }
    sentKept_ += sent;
    bool whole = false;
    while (!frameEnds_.empty() && frameEnds_.front() <= sentKept_) {
      frameEnds_.pop_front();
      whole = true;
    }
    if (whole) unsentDue_ = 0;  // the next one's time starts when the socket next has no room for it
    if (st != FrameStatus::Ok || sendBroken_) {
      if (sendBroken_) ClearUnsentLocked();
      return st;
    }
  }
  ClearUnsentLocked();
  return FrameStatus::Ok;
}

namespace {
// A frame's length, little-endian, in the four bytes before its body.
void PutFrameLength(unsigned char (&header)[4], size_t n) {
  for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(n >> (8 * i));
}
}  // namespace

// Sends iov[0..count) whole; iov[0] is the frame's length, filled in here.
FrameStatus FrameChannel::SendWhole(iovec* iov, size_t count, unsigned char (&header)[4], size_t n) {
  PutFrameLength(header, n);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  std::lock_guard lock(sendMu_);
  if (sendBroken_) return FrameStatus::Closed;
  if (FrameStatus st = FlushLocked(true); st != FrameStatus::Ok) return st;
  // Set once the socket has had no room for the frame: its deadline runs
  // from then, however slowly the peer takes it.
  uint64_t due = 0;
  return SendSome(&msg, true, &due);
}

FrameStatus FrameChannel::SendWithoutWaiting(std::span<const std::byte> payload) {
  if (payload.size() > policy_.limit) return FrameStatus::TooLarge;
  const size_t n = payload.size();
  unsigned char header[4];
  PutFrameLength(header, n);
  iovec iov[2] = {{header, sizeof header}, {const_cast<std::byte*>(payload.data()), n}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  return SendOrKeep(&msg);
}

namespace {
// The pieces of a writer's frame after its length `header`, its borrowed
// bytes gathered from where they lie; returns the frame's length.
size_t GatherFrame(const WireWriter& frame, unsigned char (&header)[4], std::vector<iovec>& iov) {
  const std::vector<std::byte>& inline_ = frame.bytes();
  iov.reserve(2 + 2 * frame.borrowed().size());
  iov.push_back({header, sizeof header});
  size_t total = 0;
  size_t from = 0;
  auto add = [&](const std::byte* p, size_t n) {
    if (n == 0) return;
    iov.push_back({const_cast<std::byte*>(p), n});
    total += n;
  };
  for (const WireWriter::Borrowed& b : frame.borrowed()) {
    add(inline_.data() + from, b.at - from);
    add(b.p, b.n);
    from = b.at;
  }
  add(inline_.data() + from, inline_.size() - from);
  return total;
}
}  // namespace

FrameStatus FrameChannel::SendWithoutWaiting(const WireWriter& frame) {
  if (frame.borrowed().empty()) return SendWithoutWaiting(std::span<const std::byte>(frame.bytes()));
  unsigned char header[4];
  std::vector<iovec> iov;
  const size_t total = GatherFrame(frame, header, iov);
  if (total > policy_.limit) return FrameStatus::TooLarge;
  PutFrameLength(header, total);
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  return SendOrKeep(&msg);
}

// Sends what the socket takes of `msg` now; what it does not take waits
// (behind what already waits) for Flush.
FrameStatus FrameChannel::SendOrKeep(msghdr* msgp) {
  msghdr& msg = *msgp;
  std::lock_guard lock(sendMu_);
  if (sendBroken_) return FrameStatus::Closed;
  auto keep = [&] {
    size_t frame = 0;  // what is left of it
    for (size_t i = 0; i < msg.msg_iovlen; ++i) frame += msg.msg_iov[i].iov_len;
    if (!ChargeUnsentLocked(frame + (shared_ ? shared_->size() - sharedAt_ : 0))) return false;
    CopySharedLocked();  // this frame goes after it
    for (size_t i = 0; i < msg.msg_iovlen; ++i) {
      auto* p = static_cast<const std::byte*>(msg.msg_iov[i].iov_base);
      unsent_.insert(unsent_.end(), p, p + msg.msg_iov[i].iov_len);
    }
    KeptFrameLocked(frame);
    return true;
  };
  // Behind what already waits, to keep the frames in order.
  if (HasUnsentLocked()) {
    if (!keep()) return FrameStatus::TimedOut;
    return FlushLocked(false);
  }
  FrameStatus st = SendSome(&msg, false, &unsentDue_);
  if (st != FrameStatus::Pending) {
    unsentDue_ = 0;
    return st;
  }
  if (!keep()) return FrameStatus::TimedOut;
  return st;
}

FrameStatus FrameChannel::SendSharedWithoutWaiting(std::span<const std::byte> head,
                                                   std::shared_ptr<const std::vector<std::byte>> body) {
  const size_t n = head.size() + body->size();
  if (n > policy_.limit) return FrameStatus::TooLarge;
  unsigned char header[4];
  PutFrameLength(header, n);
  iovec iov[3] = {{header, sizeof header},
                  {const_cast<std::byte*>(head.data()), head.size()},
                  {const_cast<std::byte*>(body->data()), body->size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 3;
  std::lock_guard lock(sendMu_);
  if (sendBroken_) return FrameStatus::Closed;
  if (HasUnsentLocked()) {
    // Behind what already waits (a caller that did not flush first): copied.
    if (FrameStatus st = FlushLocked(false); st != FrameStatus::Pending && st != FrameStatus::Ok) return st;
  }
  const bool behind = HasUnsentLocked();
  FrameStatus st = behind ? FrameStatus::Pending : SendSome(&msg, false, &unsentDue_);
  if (st != FrameStatus::Pending) {
    unsentDue_ = 0;
    return st;
  }
  // What is copied: all of it behind what waits, else what the socket did
  // not take of the header and head (the body is kept by reference).
  size_t copies = behind && shared_ ? shared_->size() - sharedAt_ : 0;
  for (size_t i = 0; i < msg.msg_iovlen; ++i) {
    auto* p = static_cast<const std::byte*>(msg.msg_iov[i].iov_base);
    if (!behind && body->size() > 0 && p >= body->data() && p < body->data() + body->size()) break;
    copies += msg.msg_iov[i].iov_len;
  }
  if (!ChargeUnsentLocked(copies)) return FrameStatus::TimedOut;
  if (behind) CopySharedLocked();
  size_t frame = 0;  // what is left of it, copied or kept by reference
  for (size_t i = 0; i < msg.msg_iovlen; ++i) frame += msg.msg_iov[i].iov_len;
  KeptFrameLocked(frame);
  const std::byte* const first = body->data();
  for (size_t i = 0; i < msg.msg_iovlen; ++i) {
    auto* p = static_cast<const std::byte*>(msg.msg_iov[i].iov_base);
    const size_t len = msg.msg_iov[i].iov_len;
    if (!behind && body->size() > 0 && p >= first && p < first + body->size()) {
      // The rest of the body, by reference: it is last.
      sharedAt_ = static_cast<size_t>(p - first);
      shared_ = body;
      break;
    }
    unsent_.insert(unsent_.end(), p, p + len);
  }
  return st;
}

FrameStatus FrameChannel::Flush() {
  std::lock_guard lock(sendMu_);
  if (sendBroken_ || finished_.load()) return FrameStatus::Closed;
  return FlushLocked(false);
}

bool FrameChannel::SendPending() const {
  std::lock_guard lock(sendMu_);
  return HasUnsentLocked();
}

uint64_t FrameChannel::SendDeadlineNs() const {
  std::lock_guard lock(sendMu_);
  return !HasUnsentLocked() || unsentDue_ == 0 ? Clock::kNoDeadline : unsentDue_;
}

void FrameChannel::RenewSendDeadline() {
  std::lock_guard lock(sendMu_);
  if (!HasUnsentLocked() || unsentDue_ == 0) return;  // set when the socket next has no room
  const int timeoutMs = sendTimeoutMs_.load(std::memory_order_relaxed);
  unsentDue_ = timeoutMs < 0 ? Clock::kNoDeadline : CurrentClock().NowNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
}

int64_t FrameChannel::UnreadBytes() const {
  int queued = 0;
  return ::ioctl(socket_.fd(), SIOCOUTQ, &queued) == 0 && queued >= 0 ? queued : -1;
}

FrameStatus FrameChannel::Send(std::span<const std::byte> payload) {
  if (payload.size() > policy_.limit) return FrameStatus::TooLarge;
  unsigned char header[4];
  iovec iov[2] = {{header, sizeof header}, {const_cast<std::byte*>(payload.data()), payload.size()}};
  return SendWhole(iov, 2, header, payload.size());
}


FrameStatus FrameChannel::Send(const WireWriter& frame) {
  if (frame.borrowed().empty()) return Send(std::span<const std::byte>(frame.bytes()));
  unsigned char header[4];
  std::vector<iovec> iov;
  const size_t total = GatherFrame(frame, header, iov);
  if (total > policy_.limit) return FrameStatus::TooLarge;
  return SendWhole(iov.data(), iov.size(), header, total);
}

namespace {
// One read of what has arrived: the bytes read, 0 when the peer closed, -1 on
// an error, -2 when nothing is there (without waiting).
ssize_t ReadSome(int fd, void* p, size_t n, bool wait) {
  for (;;) {
    ssize_t got = ::recv(fd, p, n, wait ? 0 : MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return errno == ECONNRESET ? 0 : -1;
  }
}
}  // namespace

void FrameChannel::SetSendTimeout(int timeoutMs) { sendTimeoutMs_ = timeoutMs > 0 ? timeoutMs : -1; }

void FrameChannel::GiveBackCharge() {
  if (const uint64_t n = charged_.exchange(0)) GiveFrameBudget(n);
}

FrameChannel::FrameChannel(Socket socket, FramePolicy policy)
    : socket_(std::move(socket)), policy_(policy), sendTimeoutMs_(policy.deadlineMs > 0 ? policy.deadlineMs : -1) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) peerPid_ = cred.pid;
  auto& c = TheChannels();
  std::lock_guard lock(c.mu);
  c.all.insert(this);
}

FrameStatus FrameChannel::Broken(FrameStatus why) {
  GiveBackCharge();
  progressNs_.store(0, std::memory_order_relaxed);
  broken_ = true;
  headerGot_ = 0;
  got_ = 0;
  stamped_ = false;
  return why;
}

uint64_t FrameChannel::FrameDeadlineNs() const {
  if (!stamped_ || policy_.deadlineMs < 0) return Clock::kNoDeadline;
  return startNs_ + static_cast<uint64_t>(policy_.deadlineMs) * 1000000u;
}

FrameStatus FrameChannel::Waiting() {
  if (headerGot_ == 0) return FrameStatus::Pending;  // no frame under way
  // A frame is under way: its clock starts when its bytes first run short,
  // within the call that read its first byte (a frame that comes whole at
  // once never reads the clock).
  if (!stamped_) {
    startNs_ = CurrentClock().NowNs();
    stamped_ = true;
    return FrameStatus::Pending;
  }
  uint64_t due = FrameDeadlineNs();
  return due != Clock::kNoDeadline && CurrentClock().NowNs() >= due ? Broken(FrameStatus::TimedOut)
                                                                   : FrameStatus::Pending;
}

template <class Bytes>
FrameStatus FrameChannel::Continue(Bytes* payload, bool waitForStart) {
  // Broken for the budget: what the peer sent before is not read either.
  if (shed_.load(std::memory_order_relaxed)) return Broken(FrameStatus::TooLarge);
  int fd = socket_.fd();
  while (headerGot_ < sizeof header_) {
    ssize_t got = ReadSome(fd, header_ + headerGot_, sizeof header_ - headerGot_, waitForStart && headerGot_ == 0);
    if (got == -2) return Waiting();
    if (got <= 0) return Broken(got == 0 ? FrameStatus::Closed : FrameStatus::Error);
    headerGot_ += static_cast<size_t>(got);
    if (headerGot_ < sizeof header_) continue;
    announced_ = header_[0] | (header_[1] << 8) | (header_[2] << 16) | (static_cast<uint32_t>(header_[3]) << 24);
    if (announced_ > policy_.limit) return Broken(FrameStatus::TooLarge);
    payload->clear();
    got_ = 0;
    // Uninitialised room costs no memory until written: taken whole, so it is
    // never copied while it grows.
    if constexpr (!std::is_same_v<Bytes, std::vector<std::byte>>) payload->reserve(announced_);
  }
  // Room grows in steps as bytes come, so an announced length costs nothing
  // until it is sent.
  constexpr size_t kStep = 1u << 20;
  const size_t gotBefore = got_;  // bytes came this time: the peer is sending
  while (got_ < announced_) {
    if (payload->size() == got_) {
      // A MiB more came since it last waited: it is being sent now.
      if (progressNs_.load(std::memory_order_relaxed) != 0)
        progressNs_.store(CurrentClock().NowNs(), std::memory_order_relaxed);
      // Its room was taken for another frame: it takes none again (that
      // would break a third frame for room this one never uses).
      if (dropped_.load(std::memory_order_relaxed)) return Broken(FrameStatus::TooLarge);
      // The room is the process's as much as this peer's: held to what all
      // frames under way may take together.
      const size_t step = std::min<size_t>(kStep, announced_ - got_);
      if (!TakeRoom(step, this)) return Broken(FrameStatus::TooLarge);
      charged_.fetch_add(step);
      payload->resize(got_ + step);
    }
    // Its room was taken for another frame: this one is refused.
    if (dropped_.load(std::memory_order_relaxed)) return Broken(FrameStatus::TooLarge);
    ssize_t got = ReadSome(fd, payload->data() + got_, payload->size() - got_, false);
    if (got == -2) {
      if (got_ > gotBefore || gotBefore == 0) progressNs_.store(CurrentClock().NowNs(), std::memory_order_relaxed);
      return Waiting();
    }
    if (got <= 0) return Broken(got == 0 ? FrameStatus::Closed : FrameStatus::Error);
    got_ += static_cast<size_t>(got);
  }
  GiveBackCharge();  // whole: the receiver's now
  progressNs_.store(0, std::memory_order_relaxed);
  headerGot_ = 0;
  got_ = 0;
  stamped_ = false;
  return FrameStatus::Ok;
}

template <class Bytes>
FrameStatus FrameChannel::ReceiveInto(Bytes* payload, int waitMs) {
  for (;;) {
    FrameStatus st = Continue(payload, waitMs < 0);
    if (st != FrameStatus::Pending) return st;
    // Before a frame begins the caller's wait holds; once one has begun, its deadline.
    int ms = waitMs;
    if (headerGot_ > 0) {
      uint64_t due = FrameDeadlineNs();
      if (due == Clock::kNoDeadline) {
        ms = -1;
      } else {
        uint64_t now = CurrentClock().NowNs();
        ms = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 60000));
      }
    }
    pollfd pfd{socket_.fd(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, ms);
    if (rc < 0 && errno != EINTR) return Broken(FrameStatus::Error);
    if (rc == 0 && headerGot_ == 0) return FrameStatus::TimedOut;  // nothing began in time
  }
}

FrameStatus FrameChannel::Receive(std::vector<std::byte>* payload, int waitMs) { return ReceiveInto(payload, waitMs); }
FrameStatus FrameChannel::Receive(FrameBytes* payload, int waitMs) { return ReceiveInto(payload, waitMs); }
FrameStatus FrameChannel::TryReceive(std::vector<std::byte>* payload) { return Continue(payload, false); }
FrameStatus FrameChannel::TryReceive(FrameBytes* payload) { return Continue(payload, false); }

void FrameChannel::Shutdown() { ::shutdown(socket_.fd(), SHUT_RDWR); }

FrameChannel::~FrameChannel() {
  {
    auto& c = TheChannels();
    std::lock_guard lock(c.mu);
    c.all.erase(this);
  }
  GiveBackCharge();
  if (const uint64_t n = unsentCharged_.exchange(0)) GiveFrameBudget(n);
  if (const uint64_t n = queued_.exchange(0)) GiveFrameBudget(n);  // an owner gone without letting go
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int FrameChannel::WakeFd() {
  if (!finishable_) return -1;
  std::lock_guard lock(wakeMu_);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // -1: waits out its poll
  return wakeFd_;
}

void FrameChannel::FinishSending() {
  finished_.store(true);
  ::shutdown(socket_.fd(), SHUT_WR);
  {
    std::lock_guard lock(wakeMu_);
    if (wakeFd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
  }
  // What waited to be sent never will be: its copy is let go now, not when
  // the channel is. A send waiting for room holds the lock, and lets it go
  // itself once woken.
  std::unique_lock send(sendMu_, std::try_to_lock);
  if (send) ClearUnsentLocked();
}

}  // namespace zek::ipc
