// Registered names, connections and served messages over the local transport.
#include <pdo/coder.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include <ipc/resolver.h>
#include <ipc/socket.h>
#include <win32/clock.h>
#include <win32/env.h>
#include <win32/text.h>

namespace zek::pdo {

namespace {

enum Kind : uint8_t { kOneway = 1, kRequest = 2, kReply = 3, kException = 4 };

std::mutex g_sinkMu;
std::function<void(const std::string&)> g_sink;

// Out of descriptors or kernel memory: over once some are given back.
bool IsExhaustion(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

int ToMs(double seconds) {
  if (!(seconds > 0)) return -1;
  double ms = seconds * 1000.0;
  return ms > 2.0e9 ? 2000000000 : std::max(1, static_cast<int>(ms));
}

struct Decoded {
  uint8_t kind = 0;
  uint32_t seq = 0;
  std::string message;
  std::vector<Id> arguments;
  Id result;
  std::string exceptionName, exceptionReason;
};

// Raises the coder's exception on bytes it cannot take.
Decoded DecodeFrame(const std::vector<std::byte>& bytes) {
  Decoder d(bytes);
  Decoded out;
  int32_t kind = d.decodeInt32();
  out.seq = static_cast<uint32_t>(d.decodeInt32());
  if (kind < kOneway || kind > kException) throw Exception("NSArchiverArchiveInconsistencyException", "Unknown frame kind");
  out.kind = static_cast<uint8_t>(kind);
  auto text = [&d]() -> std::string {
    auto s = As<String>(d.decodeObject());
    if (!s) throw Exception("NSArchiverArchiveInconsistencyException", "Expected a text");
    return s->utf8();
  };
  if (out.kind == kOneway || out.kind == kRequest) {
    out.message = text();
    int32_t n = d.decodeInt32();
    // Each argument takes at least its tag byte.
    if (n < 0 || static_cast<size_t>(n) > bytes.size()) throw Exception("NSArchiverArchiveInconsistencyException", "Bad argument count");
    d.charge(static_cast<uint64_t>(n) * sizeof(Id));
    out.arguments.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) out.arguments.push_back(d.decodeObject());
  } else if (out.kind == kReply) {
    out.result = d.decodeObject();
  } else {
    out.exceptionName = text();
    out.exceptionReason = text();
  }
  if (!d.atEnd()) throw Exception("NSArchiverArchiveInconsistencyException", "Bytes left after the frame");
  return out;
}

// What a connect given no bound of its own waits at most, here or through a
// bridge: nil past it.
constexpr int kUnboundedConnectCapMs = 10000;

// A connection to `name` on another host through that host's bridge (the
// program serving ZEK_IPC_TCP_PORT there): the socket, -1 when nothing answers
// or the name is not served there. Raises kConnectionRefusedException when the
// bridge refuses this host, kBridgeBusyException when it is at its cap,
// kBridgeWaitException when this host holds its share of it already. The
// look-up of the host's name, the connect and the handshake share one
// deadline, `waitMs` (> 0: a caller that serves others, which is told
// kPortTimeoutException past it, as for a local process that does not
// accept), else kUnboundedConnectCapMs and -1 past it.
int ConnectThroughBridge(const std::string& name, const std::string& host, int waitMs) {
  const std::optional<std::string> portText = zek::GetEnvironmentString("ZEK_IPC_TCP_PORT");
  const char* port = portText ? portText->c_str() : nullptr;
  if (!port || !*port || name.size() > 255) return -1;
  const bool bounded = waitMs > 0;
  const uint64_t due =
      CurrentClock().NowNs() + static_cast<uint64_t>(bounded ? waitMs : kUnboundedConnectCapMs) * 1000000u;
  auto leftMs = [due] {
    const uint64_t now = CurrentClock().NowNs();
    return now >= due ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 2000000000));
  };
  bool late = false;  // the deadline passed with no answer
  bool refused = false;  // nothing listens on the bridge's port (it restarts)
  bool exhausted = false;  // no descriptor or memory here for the socket
  // The host's name is looked up within the same deadline: one not known in
  // time is busy as a bridge that does not answer, and its answer, once it
  // comes, is kept for the next try.
  std::vector<ipc::ResolvedAddress> found;
  const int looked = ipc::ResolveWithin(host, port, std::max(leftMs(), 1), &found);
  if (looked == EAGAIN && bounded)
    throw Exception(kPortTimeoutException, "The address of " + host + " was not found in time");
  if (looked != 0) return -1;
  int fd = -1;
  for (auto a = found.begin(); a != found.end() && fd < 0; ++a) {
    fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      exhausted = exhausted || IsExhaustion(errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a->address), a->length);
    int err = rc != 0 ? errno : 0;
    if (rc != 0 && IsExhaustion(err)) exhausted = true;
    if (rc != 0 && err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      socklen_t len = sizeof err;
      const int ready = ::poll(&pfd, 1, leftMs());
      late = late || ready == 0;
      if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = ready == 0 ? ETIMEDOUT : EIO;
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0 && err == ECONNREFUSED) refused = true;
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (late && bounded)
      throw Exception(kPortTimeoutException, "The bridge on " + host + " did not answer in time");
    // A bridge being restarted (after a crash or an upgrade) refuses for a
    // moment: busy to a caller that serves others, asked again after a
    // back-off, as a silent one.
    if (refused && bounded)
      throw Exception(kBridgeBusyException, "The bridge on " + host + " refused the connection; try again later");
    // This process is short of descriptors a moment: the bridge was not tried.
    if (exhausted && bounded)
      throw Exception(kNoResourcesException, "No descriptor or memory to connect to the bridge on " + host);
    return -1;
  }
  int flags = 0;  // blocking from here on, as local sockets
  ::ioctl(fd, FIONBIO, &flags);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string hello;
  hello += static_cast<char>(name.size() >> 8);
  hello += static_cast<char>(name.size() & 0xff);
  hello += name;
  unsigned char answer = 1;
  pollfd pfd{fd, POLLIN, 0};
  // The hello goes into an empty socket: it never waits.
  const bool sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
  const int ready = sent ? ::poll(&pfd, 1, leftMs()) : -1;
  const bool ok = ready == 1 && ::recv(fd, &answer, 1, 0) == 1;
  if (ok && answer == 0) return fd;
  ::close(fd);
  if (ok && answer == 2)
    throw Exception(kConnectionRefusedException, "The bridge on " + host + " refused this host");
  if (ok && answer == 3)
    throw Exception(kBridgeBusyException,
                    "The bridge on " + host + " serves as many connections as its cap allows; try again later");
  if (ok && answer == 4)
    throw Exception(kBridgeWaitException, "The bridge on " + host +
                                              " serves this host's share of its connections; try again once one "
                                              "has ended");
  // A bridge that does not answer (stopped, or its host gone) is busy to a
  // caller that serves others: tried again after a back-off.
  if (ready == 0 && bounded)
    throw Exception(kPortTimeoutException, "The bridge on " + host + " did not answer in time");
  return -1;
}

std::vector<std::byte> EncodeHead(uint8_t kind, uint32_t seq, Encoder& e) {
  e.encodeInt32(kind);
  e.encodeInt32(static_cast<int32_t>(seq));
  return {};
}


}  // namespace

void ReportTransportError(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(g_sinkMu);
    sink = g_sink;
  }
  if (sink)
    sink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

void SetTransportErrorSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_sinkMu);
  g_sink = std::move(sink);
}

struct Connection::Channel {
  explicit Channel(int fd) : frames(ipc::Socket(fd), ipc::FramePolicy{kMaxMessageBytes}) {}
  ipc::FrameChannel frames;
};

Connection::Connection(int fd, std::string name) : channel_(std::make_unique<Channel>(fd)), name_(std::move(name)) {
  channel_->frames.SetSendTimeout(ToMs(requestTimeout_));
  channel_->frames.MakeFinishable();
}
Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::connectionWithRegisteredName(const std::string& name, const std::string& host,
                                                                    double connectSeconds) {
  if (name.empty()) return nullptr;
  if (!host.empty() && !IsThisHost(host)) {
    // Other hosts through their bridge, when one is configured.
    int fd = ConnectThroughBridge(name, host, connectSeconds > 0 ? ToMs(connectSeconds) : 0);
    return fd < 0 ? nullptr : std::make_shared<Connection>(fd, name);
  }
  // A caller that serves others tries again later when this process is out
  // of descriptors (checking the folder takes one too): the peer is not gone.
  const bool bounded = connectSeconds > 0;
  auto exhausted = [&](int e) {
    if (bounded && IsExhaustion(e))
      throw Exception(kNoResourcesException, "No descriptor or memory to connect to \"" + name + "\"");
  };
  std::string folder;
  if (int e = ipc::NameFolder(&folder); e != 0) {
    exhausted(e);
    return nullptr;
  }
  ipc::Socket s;
  pid_t pid = 0;
  // A process that stopped accepting (ctrl-Z, a debugger) keeps its socket:
  // once its queue is full a connect to it would wait as long as it stays
  // stopped. A caller without a bound of its own gets the bridge's.
  int e = ipc::ConnectWithin(ipc::NamePath(folder, name), bounded ? ToMs(connectSeconds) : kUnboundedConnectCapMs, &s,
                             &pid);
  exhausted(e);
  if (e == EPERM)
    throw Exception(kConnectionRefusedException, "The process serving \"" + name + "\" runs as another user");
  if (e == ETIMEDOUT && bounded)
    throw Exception(kPortTimeoutException, "The process serving \"" + name + "\" did not accept in time");
  if (e != 0) return nullptr;
  auto c = std::make_shared<Connection>(s.Release(), name);
  c->peerPid_ = pid;
  return c;
}

void Connection::setRequestTimeout(double seconds) {
  std::lock_guard lock(mu_);
  requestTimeout_ = seconds;
  channel_->frames.SetSendTimeout(ToMs(seconds));
}
void Connection::setReplyTimeout(double seconds) {
  std::lock_guard lock(mu_);
  replyTimeout_ = seconds;
}

void Connection::invalidate() {
  valid_ = false;
  channel_->frames.Shutdown();
}

void Connection::finishSending() {
  // Not under mu_: a send blocked on a peer that does not read holds it, and
  // is woken here.
  valid_ = false;
  channel_->frames.FinishSending();
}

bool Connection::awaitPeerClose(double seconds) {
  const uint64_t due = CurrentClock().NowNs() + static_cast<uint64_t>(std::max(seconds, 0.0) * 1e9);
  char unread[4096];
  bool lastLook = false;  // past the wait, one look without waiting
  for (;;) {
    const uint64_t now = CurrentClock().NowNs();
    if (now >= due) {
      if (lastLook) return false;
      lastLook = true;
    }
    pollfd p{channel_->frames.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, now >= due ? 0 : static_cast<int>(std::min<uint64_t>((due - now) / 1000000 + 1, 1000000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc == 0 ? false : true;
    ssize_t n = ::recv(channel_->frames.fd(), unread, sizeof unread, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;  // closed (or broken): all is read
  }
}

bool Connection::peerHasReadAll() const {
  if (!valid_ || channel_->frames.SendPending()) return false;
  return channel_->frames.UnreadBytes() == 0;
}

void Connection::sendFrame(uint8_t kind, uint32_t seq, const std::string& message, const std::vector<Id>& arguments) {
  if (!valid_) throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
  Encoder e;
  EncodeHead(kind, seq, e);
  e.encodeObject(String::fromUtf8(message));
  e.encodeInt32(static_cast<int32_t>(arguments.size()));
  for (auto& a : arguments) e.encodeObject(a);
  if (e.bytes().size() > channel_->frames.limit())
    throw Exception("NSInvalidArgumentException", "Message too large to send");
  auto lost = [this] {
    valid_ = false;
    throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
  };
  // One deadline for the call. Its frame begins only once nothing waits ahead
  // of it and the socket has room: one that found none in time fails this
  // call alone, the stream whole for every other proxy on the connection.
  const int timeoutMs = ToMs(requestTimeout_);
  const uint64_t due = timeoutMs < 0 ? Clock::kNoDeadline : CurrentClock().NowNs() + uint64_t(timeoutMs) * 1000000u;
  auto waitForRoom = [&] {
    const uint64_t now = CurrentClock().NowNs();
    if (now >= due) return false;
    // A Unix socket raises POLLOUT late (once most of it is read): looked at
    // again soon.
    pollfd pfd{channel_->frames.fd(), POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(due == Clock::kNoDeadline ? 20 : std::min<uint64_t>((due - now + 999999) / 1000000, 20)));
    return true;
  };
  for (;;) {
    const auto st = channel_->frames.Flush();  // what an earlier frame left waiting
    if (st == ipc::FrameStatus::TimedOut) {
      valid_ = false;  // that frame went part-way
      throw Exception(kPortTimeoutException, "Sending to \"" + name_ + "\" timed out");
    }
    if (st != ipc::FrameStatus::Ok && st != ipc::FrameStatus::Pending) lost();
    // Room, or an error the send below reports.
    pollfd pfd{channel_->frames.fd(), POLLOUT, 0};
    if (st == ipc::FrameStatus::Ok && ::poll(&pfd, 1, 0) > 0) break;
    if (!valid_) lost();  // finished meanwhile
    if (!waitForRoom()) throw Exception(kPortTimeoutException, "Sending to \"" + name_ + "\" timed out");
  }
  auto st = channel_->frames.SendWithoutWaiting(e.bytes());
  while (st == ipc::FrameStatus::Pending) {
    if (!waitForRoom()) {
      // Cut part-way: the stream cannot carry another frame.
      valid_ = false;
      channel_->frames.FinishSending();
      throw Exception(kPortTimeoutException, "Sending to \"" + name_ + "\" timed out");
    }
    st = channel_->frames.Flush();
  }
  switch (st) {
    case ipc::FrameStatus::Ok: return;
    case ipc::FrameStatus::TimedOut:
      valid_ = false;  // the frame went part-way
      throw Exception(kPortTimeoutException, "Sending to \"" + name_ + "\" timed out");
    case ipc::FrameStatus::TooLarge: throw Exception("NSInvalidArgumentException", "Message too large to send");
    default: lost();
  }
}

void Connection::sendOneway(const std::string& message, const std::vector<Id>& arguments) {
  std::lock_guard lock(mu_);
  sendFrame(kOneway, ++seq_, message, arguments);
}

namespace {
// A send that did not go: the connection is no longer usable.
[[noreturn]] void RaiseSendFailure(ipc::FrameStatus st, const std::string& name) {
  if (st == ipc::FrameStatus::TimedOut) throw Exception(kPortTimeoutException, "Sending to \"" + name + "\" timed out");
  throw Exception(kConnectionLostException, "Connection to \"" + name + "\" was lost");
}
}  // namespace

bool Connection::sendOnewayWithoutWaiting(const std::string& message, const std::vector<Id>& arguments) {
  std::lock_guard lock(mu_);
  if (!valid_) throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
  Encoder e;
  EncodeHead(kOneway, ++seq_, e);
  e.encodeObject(String::fromUtf8(message));
  e.encodeInt32(static_cast<int32_t>(arguments.size()));
  for (auto& a : arguments) e.encodeObject(a);
  switch (auto st = channel_->frames.SendWithoutWaiting(e.bytes())) {
    case ipc::FrameStatus::Ok: return true;
    case ipc::FrameStatus::Pending: return false;
    case ipc::FrameStatus::TooLarge: throw Exception("NSInvalidArgumentException", "Message too large to send");
    default: valid_ = false; RaiseSendFailure(st, name_);
  }
}

std::shared_ptr<const std::vector<std::byte>> Connection::EncodeArgument(const Id& argument) {
  Encoder e;
  e.encodeObject(argument);
  return std::make_shared<const std::vector<std::byte>>(std::move(e.bytes()));
}

bool Connection::sendOnewayWithoutWaiting(const std::string& message,
                                          std::shared_ptr<const std::vector<std::byte>> argument) {
  std::lock_guard lock(mu_);
  if (!valid_) throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
  Encoder e;
  EncodeHead(kOneway, ++seq_, e);
  e.encodeObject(String::fromUtf8(message));
  e.encodeInt32(1);
  switch (auto st = channel_->frames.SendSharedWithoutWaiting(e.bytes(), std::move(argument))) {
    case ipc::FrameStatus::Ok: return true;
    case ipc::FrameStatus::Pending: return false;
    case ipc::FrameStatus::TooLarge: throw Exception("NSInvalidArgumentException", "Message too large to send");
    default: valid_ = false; RaiseSendFailure(st, name_);
  }
}

bool Connection::flushWithoutWaiting() {
  switch (auto st = channel_->frames.Flush()) {
    case ipc::FrameStatus::Ok: return true;
    case ipc::FrameStatus::Pending: return false;
    default: valid_ = false; RaiseSendFailure(st, name_);
  }
}

int64_t Connection::unreadBytes() const { return channel_->frames.UnreadBytes(); }

Id Connection::sendRequest(const std::string& message, const std::vector<Id>& arguments) {
  std::lock_guard lock(mu_);
  uint32_t seq = ++seq_;
  sendFrame(kRequest, seq, message, arguments);
  // One deadline for the reply, however many other frames come before it.
  const int waitMs = ToMs(replyTimeout_);
  const uint64_t due = waitMs < 0 ? Clock::kNoDeadline : CurrentClock().NowNs() + uint64_t(waitMs) * 1000000u;
  for (;;) {
    std::vector<std::byte> bytes;
    int leftMs = -1;
    if (due != Clock::kNoDeadline) {
      const uint64_t now = CurrentClock().NowNs();
      leftMs = now >= due ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 2000000000));
    }
    auto st = leftMs == 0 ? ipc::FrameStatus::TimedOut : channel_->frames.Receive(&bytes, leftMs);
    if (st == ipc::FrameStatus::TimedOut) {
      // The deadline fails this request only: a reply that comes late is
      // skipped by its sequence number. Only a frame cut at its own deadline
      // leaves the stream unreadable, and the connection with it.
      if (channel_->frames.IsBroken()) valid_ = false;
      throw Exception(kPortTimeoutException, "No reply from \"" + name_ + "\" in time");
    }
    if (st != ipc::FrameStatus::Ok) {
      valid_ = false;
      throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
    }
    Decoded f;
    try {
      f = DecodeFrame(bytes);
    } catch (const Exception& x) {
      valid_ = false;
      channel_->frames.Shutdown();
      ReportTransportError("Bad frame from \"" + name_ + "\": " + x.reason() + "; connection closed.");
      throw Exception(kConnectionLostException, "Connection to \"" + name_ + "\" was lost");
    }
    if (f.seq != seq || (f.kind != kReply && f.kind != kException)) continue;  // not ours
    if (f.kind == kException) throw Exception(f.exceptionName, f.exceptionReason);
    return f.result;
  }
}

Id Proxy::send(const std::string& message, std::vector<Id> arguments) {
  if (protocol_ && protocol_->oneway.count(message)) {
    connection_->sendOneway(message, arguments);
    return nullptr;
  }
  return connection_->sendRequest(message, arguments);
}

std::shared_ptr<Proxy> RootProxyForConnectionWithRegisteredName(const std::string& name, const std::string& host) {
  auto c = Connection::connectionWithRegisteredName(name, host);
  return c ? std::make_shared<Proxy>(std::move(c)) : nullptr;
}

namespace {
// What the frames under way of every served connection hold, process-wide,
// and of it each peer process's part.
struct UnderWay {
  std::mutex mu;
  uint64_t total = 0;
  std::unordered_map<pid_t, uint64_t> byPeer;
};
UnderWay& FramesUnderWay() {
  static auto* u = new UnderWay;  // listeners may end while the process does
  return *u;
}
std::atomic<uint64_t> g_frameBytesBudget{0};  // 0: Listener::kMaxFrameBytesUnderWay
std::atomic<uint64_t> g_frameBytesPeerShare{0};  // 0: the budget / kFrameBytesUnderWayShares
uint64_t FrameBytesBudget() {
  const uint64_t b = g_frameBytesBudget.load(std::memory_order_relaxed);
  return b != 0 ? b : Listener::kMaxFrameBytesUnderWay;
}
uint64_t FrameBytesPeerShare() {
  const uint64_t s = g_frameBytesPeerShare.load(std::memory_order_relaxed);
  return s != 0 ? s : FrameBytesBudget() / Listener::kFrameBytesUnderWayShares;
}
}  // namespace

void Listener::SetFrameBytesUnderWayForTesting(uint64_t bytes, uint64_t perPeer) {
  g_frameBytesBudget = bytes;
  g_frameBytesPeerShare = perPeer;
}

struct Listener::Served {
  Served(int fd, pid_t pid, int deadlineMs) : frames(ipc::Socket(fd), ipc::FramePolicy{kMaxMessageBytes, deadlineMs}), pid(pid) {}
  ~Served() { Count(0); }
  // Counts what its frame under way holds now. Past: growing, it took the
  // process's frames under way past their bound (Process), or its peer
  // process's past its share (Peer).
  enum class Room { Within, Process, Peer };
  Room Charge() { return Count(inbound.size()); }
  Room Count(uint64_t now) {
    if (now == charged) return Room::Within;
    UnderWay& u = FramesUnderWay();
    std::lock_guard lock(u.mu);
    auto at = u.byPeer.try_emplace(pid, 0).first;
    u.total = u.total - charged + now;
    at->second = at->second - charged + now;
    const bool grew = now > charged;
    charged = now;
    const Room room = !grew                                 ? Room::Within
                      : at->second > FrameBytesPeerShare() ? Room::Peer
                      : u.total > FrameBytesBudget()       ? Room::Process
                                                           : Room::Within;
    if (at->second == 0) u.byPeer.erase(at);
    return room;
  }
  ipc::FrameChannel frames;
  std::vector<std::byte> inbound;  // the frame under way
  uint64_t charged = 0;  // what inbound holds, as counted in FramesUnderWay()
  uint64_t watched = Clock::kNoDeadline;  // the frame deadline a perform is armed for
  pid_t pid;
  int source = 0;  // watching for input
  int writer = 0;  // watching for room for a reply that waits
  // While a reply waits: its unread bytes when last looked at (-1: unknown),
  // the next look's delay, and whether a look is armed.
  int64_t unread = -1;
  double lookDelay = 0;
  bool looking = false;
  bool serving = false;  // a handler runs for it
  bool held = false;     // not read until its handler's condition holds
};

namespace {
// The connection whose handler runs on this thread (innermost first).
struct Serving {
  Listener* listener;
  std::weak_ptr<Listener::Served> served;
  Serving* outer;
};
thread_local Serving* t_serving = nullptr;
}  // namespace

pid_t Listener::servedPeerPid() {
  auto served = t_serving ? t_serving->served.lock() : nullptr;
  return served ? served->pid : 0;
}

bool Listener::holdServedConnection(std::function<bool()> mayGoOn) {
  Serving* at = t_serving;
  if (!at) return false;
  auto served = at->served.lock();
  if (!served) return true;  // gone: nothing more of it is read anyway
  served->held = true;
  at->listener->checkHeld(served, std::move(mayGoOn));
  return true;
}

void Listener::checkHeld(std::weak_ptr<Served> weakServed, std::function<bool()> mayGoOn) {
  std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(self());
  RunLoop::current().performAfterDelay(nullptr, "", kHeldConnectionCheckSeconds,
                                       [weak, weakServed, mayGoOn = std::move(mayGoOn)] {
    auto me = weak.lock();
    auto served = weakServed.lock();
    if (!me || !served || std::find(me->served_.begin(), me->served_.end(), served) == me->served_.end()) return;
    if (served->serving || !mayGoOn()) {
      me->checkHeld(served, mayGoOn);
      return;
    }
    served->held = false;
    if (served->source == 0 && served->writer == 0) me->watchInput(served.get());
  });
}

Listener::Listener(std::string name, std::string path, int fd) : name_(std::move(name)), path_(std::move(path)), fd_(fd) {}

std::shared_ptr<Listener> Listener::registerName(const std::string& name, int* error) {
  int dummy;
  int& err = error ? *error : dummy;
  err = 0;
  if (name.empty()) {
    err = EINVAL;
    return nullptr;
  }
  std::string folder;
  if ((err = ipc::NameFolder(&folder)) != 0) return nullptr;
  std::string path = ipc::NamePath(folder, name);
  ipc::Socket s;
  if ((err = ipc::Listen(path, &s)) != 0) return nullptr;
  auto l = std::make_shared<Listener>(name, path, s.Release());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) l->inode_ = st.st_ino;
  std::weak_ptr<Listener> weak = l;
  l->source_ = RunLoop::current().addSource(l->fd_, [weak] {
    if (auto self = weak.lock()) self->acceptOne();
  });
  return l;
}

Listener::~Listener() { invalidate(); }

void Listener::invalidate() {
  if (fd_ < 0) return;
  RunLoop::current().removeSource(source_);
  for (auto& s : served_) {
    RunLoop::current().removeSource(s->source);
    RunLoop::current().removeSource(s->writer);
  }
  served_.clear();
  // Only our own socket is removed: another process may have taken the name.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

void Listener::addHandler(const std::string& message, Handler handler) { handlers_[message] = std::move(handler); }

void Listener::setExceptionHandler(std::function<void(const std::string&, const Exception&)> handler) {
  onException_ = std::move(handler);
}

size_t Listener::connectionCount() const { return served_.size(); }

void Listener::acceptOne() {
  ipc::Socket s;
  pid_t pid = 0;
  ipc::Socket listener(fd_);
  int e = ipc::Accept(listener, &s, &pid);
  listener.Release();
  if (e == EPERM) {
    ReportTransportError("Refused a connection to \"" + name_ + "\" from a process of another user.");
    return;
  }
  if (e != 0 && ipc::ClassifyAcceptFailure(e) == ipc::AcceptFailure::Pause) {
    // Out of descriptors or memory: the listener stays readable, so it is left
    // unwatched for a moment rather than tried again at once (the loop would
    // spin until descriptors are back).
    RunLoop::current().removeSource(source_);
    source_ = 0;
    std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(self());
    RunLoop::current().performAfterDelay(nullptr, "", ipc::kAcceptPauseMs / 1000.0, [weak] {
      auto me = weak.lock();
      if (!me || me->fd_ < 0 || me->source_ != 0) return;
      me->source_ = RunLoop::current().addSource(me->fd_, [weak] {
        if (auto again = weak.lock()) again->acceptOne();
      });
    });
    return;
  }
  if (e != 0) return;
  auto served = std::make_unique<Served>(s.Release(), pid, timeoutMs_);
  served->frames.SetSendTimeout(timeoutMs_);
  watchInput(served.get());
  served_.push_back(std::move(served));
}

void Listener::watchInput(Served* served) {
  std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(self());
  served->source = RunLoop::current().addSource(served->frames.fd(), [weak, served] {
    if (auto me = weak.lock()) me->serveOne(served);
  });
}

void Listener::awaitRoom(Served* served) {
  // Its next request is left unread until the reply is out, so at most one
  // reply waits per connection and replies keep their order.
  RunLoop& loop = RunLoop::current();
  loop.removeSource(served->source);
  served->source = 0;
  std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(self());
  served->writer = loop.addWritableSource(served->frames.fd(), [weak, served] {
    if (auto me = weak.lock()) me->flushOne(served);
  });
  // POLLOUT comes only once most of the socket is read: the reply is also
  // looked at a short while apart, so a peer reading at its own pace is seen
  // reading and sent to at that pace.
  served->unread = served->frames.UnreadBytes();
  served->lookDelay = 0;
  if (!served->looking) lookAtRoom(served);
}

void Listener::lookAtRoom(Served* served) {
  constexpr double kFirstLook = 0.01, kMostLook = 0.2;  // seconds; doubled while it reads nothing
  served->looking = true;
  served->lookDelay = served->lookDelay == 0 ? kFirstLook : std::min(served->lookDelay * 2, kMostLook);
  std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(self());
  std::weak_ptr<Served> weakServed;
  for (auto& s : served_)
    if (s.get() == served) weakServed = s;
  RunLoop::current().performAfterDelay(nullptr, "", served->lookDelay, [weak, weakServed] {
    auto me = weak.lock();
    auto s = weakServed.lock();
    if (!me || !s || std::find(me->served_.begin(), me->served_.end(), s) == me->served_.end()) return;
    s->looking = false;
    if (s->writer == 0) return;  // the reply went
    me->flushOne(s.get());
    if (s->writer != 0 && std::find(me->served_.begin(), me->served_.end(), s) != me->served_.end())
      me->lookAtRoom(s.get());
  });
}

void Listener::flushOne(Served* served) {
  // It read since the last look: the reply's deadline runs from now. Room
  // in its socket is no evidence on its own (it comes only once most is read).
  const int64_t before = served->frames.UnreadBytes();
  if (before >= 0 && served->unread >= 0 && before < served->unread) {
    served->frames.RenewSendDeadline();
    served->lookDelay = 0;
  }
  auto st = served->frames.Flush();
  served->unread = served->frames.UnreadBytes();
  if (st == ipc::FrameStatus::Pending) return;
  if (st != ipc::FrameStatus::Ok) {
    if (st == ipc::FrameStatus::TimedOut)
      ReportTransportError("Connection to \"" + name_ + "\" from process " + std::to_string(served->pid) +
                           " did not take its reply in time; connection closed.");
    drop(served);
    return;
  }
  RunLoop::current().removeSource(served->writer);
  served->writer = 0;
  if (!served->held) watchInput(served);
}

void Listener::drop(Served* served) {
  RunLoop::current().removeSource(served->source);
  RunLoop::current().removeSource(served->writer);
  std::erase_if(served_, [&](const std::shared_ptr<Served>& s) { return s.get() == served; });
}

void Listener::dropBroken(Served* served, ipc::FrameStatus st) {
  ReportTransportError(std::string("Connection to \"") + name_ + "\" from process " + std::to_string(served->pid) +
                       (st == ipc::FrameStatus::TooLarge  ? " announced a frame over the limit"
                        : st == ipc::FrameStatus::TimedOut ? " stopped in the middle of a frame"
                                                           : " failed") +
                       "; connection closed.");
  drop(served);
}

void Listener::dropLate() {
  uint64_t now = CurrentClock().NowNs();
  std::vector<Served*> late, stuck;
  for (auto& s : served_) {
    if (s->frames.FrameDeadlineNs() <= now)
      late.push_back(s.get());
    else if (s->writer != 0 && s->frames.SendDeadlineNs() <= now)
      stuck.push_back(s.get());
  }
  for (Served* s : late) dropBroken(s, ipc::FrameStatus::TimedOut);
  // A last try: the reply goes now, or the peer is dropped as timed out.
  for (Served* s : stuck)
    if (std::any_of(served_.begin(), served_.end(), [s](const auto& x) { return x.get() == s; })) flushOne(s);
}

void Listener::serveOne(Served* served) {
  // Keeps this listener alive while a handler runs (it may let go of it).
  auto keep = self();
  auto at = std::find_if(served_.begin(), served_.end(), [&](const auto& s) { return s.get() == served; });
  if (at == served_.end()) return;
  // And the connection: the handler may stop this listener, or turn the loop
  // so that a nested pass drops connections.
  std::shared_ptr<Served> hold = *at;
  auto isServed = [&] { return std::find(served_.begin(), served_.end(), hold) != served_.end(); };
  // Only what has arrived is taken: the loop serves every peer, and a frame
  // that comes slowly is finished on later passes or dropped at its deadline.
  auto st = served->frames.TryReceive(&served->inbound);
  if (st == ipc::FrameStatus::Pending) {
    if (const auto room = served->Charge(); room != Served::Room::Within) {
      ReportTransportError("Connection to \"" + name_ + "\" from process " + std::to_string(served->pid) + ": the frames " +
                           (room == Served::Room::Peer ? "under way from that process would hold more than " +
                                                             std::to_string(FrameBytesPeerShare())
                                                       : "under way in this process would hold more than " +
                                                             std::to_string(FrameBytesBudget())) +
                           " bytes; connection closed.");
      drop(served);
      return;
    }
  }
  if (st == ipc::FrameStatus::Pending) {
    uint64_t due = served->frames.FrameDeadlineNs();
    if (due != Clock::kNoDeadline && due != served->watched) {
      served->watched = due;
      uint64_t now = CurrentClock().NowNs();
      std::weak_ptr<Listener> weak = std::static_pointer_cast<Listener>(keep);
      // A millisecond past the deadline: the seconds round, and a check made a
      // moment early would find nothing late and never be made again.
      RunLoop::current().performAfterDelay(nullptr, "", (due > now ? double(due - now) / 1e9 : 0) + 0.001, [weak] {
        if (auto me = weak.lock()) me->dropLate();
      });
    }
    return;
  }
  if (st == ipc::FrameStatus::Closed) {
    drop(served);
    return;
  }
  if (st != ipc::FrameStatus::Ok) {
    dropBroken(served, st);
    return;
  }
  std::vector<std::byte> bytes = std::move(served->inbound);
  served->inbound.clear();
  served->Charge();  // whole: no longer under way
  Decoded f;
  try {
    f = DecodeFrame(bytes);
  } catch (const Exception& x) {
    ReportTransportError("Bad frame on \"" + name_ + "\" from process " + std::to_string(served->pid) + ": " +
                         x.reason() + "; connection closed.");
    drop(served);
    return;
  } catch (const std::bad_alloc&) {
    ReportTransportError("No memory for a frame on \"" + name_ + "\" from process " + std::to_string(served->pid) +
                         "; connection closed.");
    drop(served);
    return;
  }
  if (f.kind != kOneway && f.kind != kRequest) {
    ReportTransportError("Unexpected reply on \"" + name_ + "\"; connection closed.");
    drop(served);
    return;
  }
  auto reply = [&](uint8_t kind, auto&& fill) {
    if (!isServed()) return;  // dropped, or the listener stopped, meanwhile
    Encoder e;
    EncodeHead(kind, f.seq, e);
    fill(e);
    // Never waits: a peer that does not read holds up its own connection, not
    // the loop every other client of this name is served on.
    auto st = served->frames.SendWithoutWaiting(e.bytes());
    if (st == ipc::FrameStatus::Pending)
      awaitRoom(served);
    else if (st != ipc::FrameStatus::Ok)
      drop(served);
  };
  auto it = handlers_.find(f.message);
  if (it == handlers_.end()) {
    std::string reason = "\"" + name_ + "\" does not answer " + f.message;
    if (f.kind == kRequest)
      reply(kException, [&](Encoder& e) {
        e.encodeObject(String::fromUtf8(kUnknownMessageException));
        e.encodeObject(String::fromUtf8(reason));
      });
    else
      ReportTransportError("Refused message: " + reason + ".");
    return;
  }
  Handler handler = it->second;
  // While the handler runs, a pass it makes of the loop does not serve this
  // connection (it would read the next frame or drop the connection under us);
  // it is watched again after the reply, if it is still served then (and
  // once the reply is out, when it waits for room).
  RunLoop::current().removeSource(served->source);
  served->source = 0;
  auto watchAgain = [&] {
    hold->serving = false;
    if (isServed() && served->writer == 0 && !hold->held) watchInput(served);
  };
  struct AtExit {
    decltype(watchAgain)& f;
    ~AtExit() { f(); }
  } atExit{watchAgain};
  hold->serving = true;
  Serving serving{this, hold, t_serving};
  t_serving = &serving;
  struct Restore {
    Serving* outer;
    ~Restore() { t_serving = outer; }
  } restore{serving.outer};
  try {
    try {
      Id result = handler(f.arguments);
      if (f.kind == kRequest) reply(kReply, [&](Encoder& e) { e.encodeObject(result); });
    } catch (const std::bad_alloc&) {
      // One message out of memory; the loop serves everyone else on.
      throw Exception(kOutOfMemoryException, "Out of memory while serving " + f.message);
    }
  } catch (const Exception& x) {
    if (f.kind == kRequest) {
      reply(kException, [&](Encoder& e) {
        e.encodeObject(String::fromUtf8(x.name()));
        e.encodeObject(String::fromUtf8(x.reason()));
      });
    } else if (onException_) {
      onException_(f.message, x);
    } else {
      ReportTransportError("Exception while serving " + f.message + ": " + x.name() + " " + x.reason());
    }
  }
}

}  // namespace zek::pdo
