// ZekIpcBridge: lets processes on the site's other hosts reach names
// registered on this host. It listens on a TCP port (ZEK_IPC_TCP_PORT, on the
// loopback address unless --bind names another), takes from each connection
// the registered name it wants, connects to that name here and relays the bytes
// both ways until either side closes.
//
// The relayed connection is made as this program's user, so a bridge serves
// the names of the user who runs it, and only to that user on this host: a
// peer whose socket is on this host is served when it belongs to the bridge's
// own user (TCP carries no credentials; the socket's owner is looked up), a
// peer on another host when the server look-up's configuration lists that
// host. Any other peer is answered "refused" and closed; a connection past
// kMaxConnections is answered "busy" and closed. A relay whose two sides have
// both been silent for the idle time (--idle-timeout) is ended; one whose side
// reads nothing for 10 s is kept on only as one of a quarter of the
// connections.
//
// Handshake: the client sends the name's length (2 bytes, big-endian, 1 to 255)
// and the name, all within kHandshakeMs of its connection being taken on; the
// bridge answers one byte: 0 connected, 1 no such name (or it did not accept
// in time), 2 refused, 3 busy (at the cap: try again later).
//
// Ends at SIGTERM or SIGINT. Exit status: 1 for bad options; 2 when the port
// cannot be listened on.
#include "peer_host.h"

#include <druvelle/druvelle.h>
#include <ipc/resolver.h>
#include <ipc/socket.h>
#include <ipc/tcp_peer.h>
#include <win32/env.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

// The whole handshake, from the connection being taken to the answer: a peer
// that trickles its name holds a slot no longer than this.
constexpr int kHandshakeMs = 5000;
// Connections served at once (each holds a thread); more are answered "busy".
constexpr int kMaxConnections = 64;
// A relay silent both ways this long is ended (seconds; --idle-timeout).
constexpr int kDefaultIdleSeconds = 3600;
// Relays kept although one side takes nothing (a stopped process, or a peer
// that stopped reading): at most this many at once, so such sides never take
// more than a quarter of the connections.
constexpr int kMaxUnreadWaits = kMaxConnections / 4;

// Relays that have carried nothing since their handshake, past
// kSilentGraceMs: at most this many at once. A peer that makes connections
// and says nothing holds no more than these; every other silent one is ended,
// so one peer cannot keep every other peer answered "busy". A connection made
// to carry something carries it at once.
constexpr int kMaxSilentWaits = kMaxConnections / 4;

std::atomic<int> g_connections{0};
std::atomic<int> g_unreadWaits{0};
std::atomic<int> g_silentWaits{0};
int g_idleMs = kDefaultIdleSeconds * 1000;

using SteadyTime = std::chrono::steady_clock::time_point;

int MsUntil(SteadyTime due) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// `n` bytes, all of them by `due`.
bool ReadAll(int fd, void* p, size_t n, SteadyTime due) {
  auto* at = static_cast<char*>(p);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, MsUntil(due));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = ::recv(fd, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* at = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The loopback network (127.0.0.0/8, ::1): always this host.
bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return in6.s6_addr[12] == 127;
  }
  return false;
}

// An address of one of this host's interfaces: a peer coming from it is a
// local process, whatever the configuration says of this host's name.
bool IsAddressOfThisHost(const sockaddr_storage& a) {
  if (IsLoopback(a)) return true;
  sockaddr_storage plain = a;
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      std::memcpy(&in4.sin_addr, in6.s6_addr + 12, 4);
      plain = {};
      std::memcpy(&plain, &in4, sizeof in4);
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: taken as local, so refused unless its user is known
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != plain.ss_family) continue;
    if (plain.ss_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
              reinterpret_cast<const sockaddr_in&>(plain).sin_addr.s_addr;
    else
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr, sizeof(in6_addr)) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// The longest a connection's thread waits for the peer's name (its reverse
// record and the addresses it leads to): as long as a caller waits for the
// bridge's answer. A name not known by then is looked up on meanwhile, and
// the peer told the bridge is busy: it tries again after a back-off and finds
// the answer kept.
constexpr int kPeerNameMs = 500;

enum class Verdict { Allowed, Refused, Unknown };

// The bridge's own user on this host, or a host of the configuration (by the
// peer's registered name). `why` says why not.
Verdict PeerAllowed(int fd, const sockaddr_storage& peer, socklen_t length, std::string* who, std::string* why) {
  char address[NI_MAXHOST] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, address, sizeof address, nullptr, 0, NI_NUMERICHOST);
  *who = address;
  // A peer whose socket is on this host is a local process whatever address it
  // came from: only the bridge's own user may relay as that user.
  uid_t uid = 0;
  const int lookup = zek::ipc::LocalTcpPeerUid(fd, &uid);
  if (lookup == 0) {
    if (uid == ::geteuid()) return Verdict::Allowed;
    *why = "user " + std::to_string(uid) + " is not this bridge's user";
    return Verdict::Refused;
  }
  if (IsAddressOfThisHost(peer)) {
    // Its socket is no longer there to be looked at: it gave up (a connect
    // not answered in its time) and went.
    *why = lookup == ENOENT || lookup == ENOTCONN
               ? std::string("the peer closed its connection before it was looked at")
               : "the local peer's user cannot be known (" + std::string(std::strerror(lookup)) + ")";
    return Verdict::Refused;
  }
  const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerNameMs);
  *why = "its name was not found in time";
  std::string host;
  // Answers within their time only: one past it (kept while its new look-up
  // is late, which a peer can make it) may speak of a record since changed.
  int e = zek::ipc::NameOfAddressWithin(reinterpret_cast<const sockaddr*>(&peer), length, MsUntil(due), &host, false);
  if (e == EAGAIN) return Verdict::Unknown;
  *why = "not a configured host";
  if (e != 0) return Verdict::Refused;
  *who = host + " (" + address + ")";
  // The name must lead back to the peer's address (a reverse record alone can
  // be made to say anything), and be the site's.
  zek::bridge::HostCheck check = zek::bridge::LeadsTo(host, address, MsUntil(due));
  if (check == zek::bridge::HostCheck::Yes) check = zek::bridge::ConfiguredHost(host, address, MsUntil(due));
  if (check == zek::bridge::HostCheck::NotKnownYet) {
    *why = "its name was not found in time";
    return Verdict::Unknown;
  }
  // Busy, not refused: the peer asks again after a back-off.
  if (check == zek::bridge::HostCheck::CannotTell) {
    *why = "the site's configuration could not be read";
    return Verdict::Unknown;
  }
  return check == zek::bridge::HostCheck::Yes ? Verdict::Allowed : Verdict::Refused;
}

constexpr int kEndingMs = 10000;
// A relay that has carried nothing this long since its handshake is kept on
// only as one of the kMaxSilentWaits.
constexpr int kSilentGraceMs = 10000;
// A side that has read nothing of what waits for it for this long holds its
// relay only as one of the kMaxUnreadWaits.
constexpr int kStalledMs = 10000;
// How often a send that finds no room looks at what its side has read: a
// stream socket wakes a blocked sender only once most of it has been read.
constexpr int kProgressLookMs = 1000;
// The most passed to this host's process in one send. What a Unix socket
// holds for its reader goes in one kernel buffer per send, and what the
// reader takes shows only once it has emptied a whole one: small ones let a
// slow reader's progress show.
constexpr size_t kLocalPieceBytes = 3072;

// One of `Most` relays kept on a count, held from Take() on until it is let go.
template <std::atomic<int>& Count, int Most>
struct KeptRelay {
  bool held = false;
  bool Take() {
    if (held) return true;
    int n = Count.load();
    while (n < Most && !Count.compare_exchange_weak(n, n + 1)) {
    }
    return held = n < Most;
  }
  void Let() {
    if (held) --Count;
    held = false;
  }
  KeptRelay() = default;
  KeptRelay(const KeptRelay&) = delete;
  KeptRelay& operator=(const KeptRelay&) = delete;
  ~KeptRelay() { Let(); }
};
using UnreadWait = KeptRelay<g_unreadWaits, kMaxUnreadWaits>;
using SilentWait = KeptRelay<g_silentWaits, kMaxSilentWaits>;

// Bytes passed to `fd` that its reader has not taken yet; -1 when unknown.
int Unread(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// Passes `n` bytes on to `to`. Its progress is what it reads (its unread
// bytes falling, or room for a send), not a wake-up for room, which comes
// only once most of what waits has been read. A side that has read nothing
// for kStalledMs holds the relay on, up to the idle time, only as one of the
// kMaxUnreadWaits, whether or not the other side has ended: a client that
// filled the pipe and gave up shows no end, its end waiting behind what the
// relay has not read from it.
bool Pass(int to, const char* at, size_t n, size_t piece, UnreadWait& unreadWait, const std::string& who) {
  SteadyTime since{};  // since when `to` has read nothing
  int unread = -1;
  while (n > 0) {
    ssize_t sent = ::send(to, at, std::min(n, piece), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      at += sent;
      n -= static_cast<size_t>(sent);
      if (since != SteadyTime{}) unreadWait.Let();  // it read: room again
      since = {};
      continue;
    }
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const SteadyTime now = std::chrono::steady_clock::now();
    const int left = Unread(to);
    if (since == SteadyTime{}) {
      since = now;
    } else if (left >= 0 && left < unread) {  // it read some
      since = now;
      unreadWait.Let();
    }
    unread = left;
    const int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
    if (waited >= g_idleMs) return false;
    if (waited >= std::min(g_idleMs, kStalledMs) && !unreadWait.Take()) {
      tr_trace(__FILE__, __LINE__, 101, "Ended the relay of %s: a side read nothing for %d s, and %d such relays are "
               "kept.", who.c_str(), waited / 1000, kMaxUnreadWaits);
      return false;
    }
    pollfd out{to, POLLOUT, 0};
    if (::poll(&out, 1, std::min(kProgressLookMs, g_idleMs - waited)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void Relay(int a, int b, const std::string& who) {
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // A side's end is passed on to the other, whose replies still flow: a
  // sender that waits for the end to come back knows the far side has read
  // all it sent, so a connection made after this one cannot overtake it.
  // Once one side has ended, the other has kEndingMs of silence, not the idle
  // time, to finish: a process that never closes holds no slot for an hour.
  // While it has not read what was passed to it (stopped, say), the relay
  // stays for up to the idle time, one of kMaxUnreadWaits at most: ended
  // sooner, a connection made after it could reach that process beside what
  // it has still to read.
  UnreadWait unreadWait;
  // Until it carries something, it is one of the kMaxSilentWaits past
  // kSilentGraceMs, or ended.
  SilentWait silentWait;
  bool carried = false;
  int open = 2;
  int unreadWaitMs = 0;
  while (open > 0) {
    int waitMs = open == 2 ? g_idleMs : std::min(g_idleMs, kEndingMs);
    if (!carried && !silentWait.held) waitMs = std::min(waitMs, kSilentGraceMs);
    int rc = ::poll(fds, 2, waitMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && !carried && !silentWait.held && waitMs < g_idleMs) {
      if (silentWait.Take()) continue;
      tr_trace(__FILE__, __LINE__, 101,
               "Ended the relay of %s: it carried nothing for %d s, and %d such relays are kept already.",
               who.c_str(), kSilentGraceMs / 1000, kMaxSilentWaits);
      return;
    }
    if (rc == 0 && open == 1 && (unreadWaitMs += waitMs) < g_idleMs) {
      const int still = fds[0].fd >= 0 ? fds[0].fd : fds[1].fd;
      if (Unread(still) > 0 && unreadWait.Take()) continue;
    }
    if (rc == 0) {
      tr_trace(__FILE__, __LINE__, 101, "Ended the relay of %s: silent for %d s.", who.c_str(),
               (open == 2 ? g_idleMs : std::min(g_idleMs, kEndingMs)) / 1000);
      return;
    }
    if (rc < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (!carried) {
        carried = true;
        silentWait.Let();
      }
      if (got == 0) {
        ::shutdown(i == 0 ? b : a, SHUT_WR);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (!Pass(i == 0 ? b : a, buffer, static_cast<size_t>(got), i == 0 ? kLocalPieceBytes : sizeof buffer,
                unreadWait, who))
        return;
    }
  }
}

constexpr unsigned char kRefused = 2;
constexpr unsigned char kBusy = 3;

// Answers a connection that is not served and closes it. What the peer sent
// is read away first: closing with it unread would reset the connection, and
// the reset could reach the peer before the answer does. No more than an
// honest handshake is read: a peer that streams bytes must not keep this
// (at the cap, the accepting thread) reading.
void Decline(int fd, unsigned char answer) {
  WriteAll(fd, &answer, 1);
  ::shutdown(fd, SHUT_WR);
  char unread[2 + 255];
  size_t got = 0;
  while (got < sizeof unread) {
    ssize_t n = ::recv(fd, unread, sizeof unread - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
}

void Serve(int fd, sockaddr_storage peer, socklen_t length) {
  struct Counted {
    ~Counted() { --g_connections; }
  } counted;
  zek::ipc::Socket tcp(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string who, why;
  const Verdict verdict = PeerAllowed(fd, peer, length, &who, &why);
  if (verdict == Verdict::Unknown) {
    tr_trace(__FILE__, __LINE__, 101, "Answered busy to a connection from %s: %s.", who.c_str(), why.c_str());
    Decline(fd, kBusy);
    return;
  }
  if (verdict == Verdict::Refused) {
    tr_warning(__FILE__, __LINE__, 100, "Refused a connection from %s: %s.", who.c_str(), why.c_str());
    Decline(fd, kRefused);
    return;
  }
  const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  auto late = [&] {
    if (MsUntil(due) == 0)
      tr_warning(__FILE__, __LINE__, 100, "Dropped a connection from %s: its handshake was not whole within %d ms.",
                 who.c_str(), kHandshakeMs);
  };
  unsigned char head[2];
  if (!ReadAll(fd, head, 2, due)) return late();
  size_t n = static_cast<size_t>(head[0]) << 8 | head[1];
  if (n == 0 || n > 255) return;
  std::string name(n, '\0');
  if (!ReadAll(fd, name.data(), n, due)) return late();
  std::string folder;
  zek::ipc::Socket local;
  int e = zek::ipc::NameFolder(&folder);
  // A local process that does not accept holds this thread no longer than
  // the handshake's deadline either.
  if (e == 0) e = zek::ipc::ConnectWithin(zek::ipc::NamePath(folder, name), std::max(MsUntil(due), 1), &local);
  unsigned char answer = e == 0 ? 0 : e == EPERM ? 2 : 1;
  if (!WriteAll(fd, &answer, 1) || e != 0) return;
  tr_trace(__FILE__, __LINE__, 101, "Relaying %s to \"%s\".", who.c_str(), name.c_str());
  Relay(fd, local.fd(), who);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lets processes on the site's configured hosts reach the names registered on this host\n"
               "by the kits' programs (notification servers, observers, back-end servers)."};
  const std::optional<std::string> env = zek::GetEnvironmentString("ZEK_IPC_TCP_PORT");
  int port = env ? std::atoi(env->c_str()) : 0;
  std::string bind = "127.0.0.1";
  int idleSeconds = kDefaultIdleSeconds;
  app.add_option("-p,--port", port, "TCP port (default: ZEK_IPC_TCP_PORT)")->check(CLI::Range(1, 65535));
  app.add_option("-b,--bind", bind, "address listened on")->capture_default_str();
  app.add_option("-i,--idle-timeout", idleSeconds, "seconds after which a relay silent both ways is ended")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "ZekIpcBridge: no port: give --port or set ZEK_IPC_TCP_PORT.\n");
    return 1;
  }
  g_idleMs = idleSeconds * 1000;
  cf_init();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    std::fprintf(stderr, "ZekIpcBridge: cannot use the address %s.\n", bind.c_str());
    return 2;
  }
  zek::ipc::Socket listener(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!listener.valid() || ::bind(listener.fd(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(listener.fd(), 64) != 0) {
    std::fprintf(stderr, "ZekIpcBridge: cannot listen on %s port %d: %s\n", bind.c_str(), port, std::strerror(errno));
    ::freeaddrinfo(found);
    return 2;
  }
  ::freeaddrinfo(found);
  std::fprintf(stderr, "ZekIpcBridge: listening on %s port %d\n", bind.c_str(), port);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      const zek::ipc::AcceptFailure what = zek::ipc::ClassifyAcceptFailure(e);
      if (what == zek::ipc::AcceptFailure::Retry) continue;
      if (what == zek::ipc::AcceptFailure::Pause) {  // out of descriptors or memory for now
        ::usleep(zek::ipc::kAcceptPauseMs * 1000);
        continue;
      }
      std::fprintf(stderr, "ZekIpcBridge: accept failed: %s\n", std::strerror(e));
      return 2;
    }
    // Past the cap a connection is answered at once, so silent peers cannot
    // hold a thread each.
    if (g_connections.load() >= kMaxConnections) {
      tr_warning(__FILE__, __LINE__, 100, "Refused a connection: %d connections are served already.", kMaxConnections);
      Decline(fd, kBusy);
      ::close(fd);
      continue;
    }
    ++g_connections;
    try {
      std::thread(Serve, fd, peer, length).detach();
    } catch (const std::system_error&) {  // no thread to be had
      --g_connections;
      Decline(fd, kBusy);
      ::close(fd);
    }
  }
}
